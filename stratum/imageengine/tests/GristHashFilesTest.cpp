// The hash header and hash files of the hash-file format, read back by an
// outside python reader, and the accessor's cache, background storers and
// their reported failures.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "strx/GristHashAccessor.h"
#include "strx/GristHashFiles.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/HostPaths.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace strx;
using basq::CURI;
using basq::P;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

using strxtest::fileURI;
using strxtest::localFS;
namespace {

// The path is built from the current directory, so the test binary has to be started from the
// folder that holds imageengine/; from elsewhere python3 gets the path of a script that is not
// there.
std::string tool() { return (std::filesystem::current_path() / "imageengine/tests/tools/gristhash.py").string(); }
// The args go to the shell as they stand, so a caller quotes its own paths with shellQuote. The
// tool's output comes back with its final newline, which the comparisons below include in what
// they expect.
std::string py(const std::string& args) {
  return strxtest::mustRunTool("python3 " + strxtest::shellQuote(tool()) + " " + args);
}

// Byte i is seed * 31 + i + 1, cut to eight bits, so neighbouring seeds give different hashes:
// seed 0 gives 1 to 16 and seed 1 gives 32 to 47. No seed used here gives an all-zero record,
// which stands for a gap in a hash file.
Bytes hashOf(int seed, int size = 16) {
  Bytes h(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) h[size_t(i)] = static_cast<unsigned char>(seed * 31 + i + 1);
  return h;
}
// Lower-case hex, two digits a byte, the form in which the python reader prints a record, so the
// two strings compare directly.
std::string hexOf(const Bytes& b) {
  std::ostringstream s;
  for (unsigned char c : b) s << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return s.str();
}

// Counts stores of hash files and fails those the test picks.
class CHashStoreFileSystem : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  // The count goes up before the refusal is decided, so refused attempts are counted too. A
  // refusal is not thrown from here; it comes back as a background operation that carries the
  // error, with the listener passed on to it.
  P<basq::IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input, bool overwrite,
                                         basq::IDoneListener* listener) override {
    ++stores;
    if (failProblem >= 0)
      return new basq::CErrorBackgroundOp(
          basq::CFileSystemError(basq::CFileSystemError::Problem(failProblem), "store refused: " + uri.getName()),
          listener);
    return CForwardingFileSystem::backgroundStore(uri, size, input, overwrite, listener);
  }
  // Requests are counted whether or not they succeed, so a folder that fails for want of its
  // parent and is asked for again counts twice.
  P<basq::IBackgroundOp> backgroundCreateFolder(const CURI& uri, int32_t mode, basq::IDoneListener* l) override {
    ++folders;
    return CForwardingFileSystem::backgroundCreateFolder(uri, mode, l);
  }
  P<basq::IIOStream> createStream(const CURI& uri, basq::IIOStream::Access access,
                                  basq::TFlags<basq::IIOStream::Flags> flags) override {
    ++opens;
    return CForwardingFileSystem::createStream(uri, access, flags);
  }
  // Atomic because the counted calls can come from background work while the test's thread reads
  // the numbers.
  std::atomic<int> stores{0}, folders{0}, opens{0};
  // A negative value lets stores through; 0 and above is cast to a CFileSystemError::Problem. It
  // is a plain int, so the tests set it before the stores start or after a flush has returned.
  int failProblem = -1;
};

// Gives a test an empty folder base/vol as its disk folder. No hashes folder is made below it, so
// the first store of a hash file finds its parents missing.
struct GristHashes : ::testing::Test {
  strxtest::TempDir root;
  CURI disk() { return fileURI(root.file("base/vol")); }
  void SetUp() override { std::filesystem::create_directories(root.file("base/vol")); }
};

}  // namespace

TEST_F(GristHashes, TheHeaderKeepsItsFieldsAndAnOutsideReaderReadsThem) {
  CGristDiskHashHeader h;
  // The default digest has 16-byte hashes. The header derives the size from m_digestName, so
  // naming sha1 turns it into 20 further down without a size being set.
  EXPECT_EQ(16, h.getHashSize());
  h.m_secondFormatNumber = 7;
  h.m_hashesPerFile = 300;
  h.m_fanOut = 16;
  h.m_levels = 2;
  h.m_digestName = "sha1";
  h.store(localFS(), disk());
  // The reader prints the fields as JSON sorted by key. Version 1 comes from the header's default,
  // as the test sets the other five fields itself.
  EXPECT_EQ(
      "{\"digest\": \"sha1\", \"fanOut\": 16, \"hashesPerFile\": 300, \"levels\": 2, \"second\": 7, \"version\": 1}\n",
      py("header " + strxtest::shellQuote(root.file("base/vol/hashHeader.gristinfo"))));
  CGristDiskHashHeader back;
  back.load(localFS(), disk());
  EXPECT_EQ(1, back.m_version);
  EXPECT_EQ(7, back.m_secondFormatNumber);
  EXPECT_EQ("sha1", back.m_digestName.toUTF8());
  EXPECT_EQ(300, back.m_hashesPerFile);
  EXPECT_EQ(16, back.m_fanOut);
  EXPECT_EQ(2, back.m_levels);
  EXPECT_EQ(20, back.getHashSize());
}

// A case changes at most one field of a default header and sends it through toBytes and parse.
// toBytes writes unusable values without complaint, so the refusal comes from parse, the side that
// meets headers from disk.
TEST_F(GristHashes, HeadersThatCannotBeUsedAreRefused) {
  struct Case {
    const char* what;
    std::function<void(CGristDiskHashHeader&)> change;
    const char* message;  // null: accepted
  };
  // The hashesPerFile limit is on the buffer of one hash file: with 16-byte hashes, 64 MiB / 16 =
  // 4,194,304 records are accepted and 4,194,305 are not. An older version passes, a newer one
  // does not. A fan-out of 1 is accepted, 0 and negative ones are refused.
  const Case cases[] = {
      {"version 1", [](CGristDiskHashHeader&) {}, nullptr},
      {"version 0", [](CGristDiskHashHeader& h) { h.m_version = 0; }, nullptr},
      {"version 2", [](CGristDiskHashHeader& h) { h.m_version = 2; },
       "gristdisk hash data requires newer version of software to read."},
      {"fan-out 0", [](CGristDiskHashHeader& h) { h.m_fanOut = 0; }, "gristdisk hash header holds an unusable fanOut."},
      {"fan-out -5", [](CGristDiskHashHeader& h) { h.m_fanOut = -5; }, "gristdisk hash header holds an unusable fanOut."},
      {"levels 0", [](CGristDiskHashHeader& h) { h.m_levels = 0; }, "gristdisk hash header holds an unusable levels."},
      {"levels 64", [](CGristDiskHashHeader& h) { h.m_levels = 64; }, "gristdisk hash header holds an unusable levels."},
      {"fan-out 1", [](CGristDiskHashHeader& h) { h.m_fanOut = 1; }, nullptr},
      {"no hashes per file", [](CGristDiskHashHeader& h) { h.m_hashesPerFile = 0; },
       "gristdisk hash header holds an unusable hashesPerFile."},
      {"a buffer past 64 MiB", [](CGristDiskHashHeader& h) { h.m_hashesPerFile = (64 << 20) / 16 + 1; },
       "gristdisk hash header holds an unusable hashesPerFile."},
      {"a buffer of 64 MiB", [](CGristDiskHashHeader& h) { h.m_hashesPerFile = (64 << 20) / 16; }, nullptr},
      {"an unknown digest", [](CGristDiskHashHeader& h) { h.m_digestName = "md17"; },
       "gristdisk hash header names a digest that is not known."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CGristDiskHashHeader h;
    c.change(h);
    CGristDiskHashHeader back;
    if (!c.message) {
      EXPECT_NO_THROW(back.parse(h.toBytes()));
      continue;
    }
    try {
      back.parse(h.toBytes());
      ADD_FAILURE() << "accepted";
    } catch (const basq::CError& e) {
      EXPECT_EQ(c.message, e.getMessage().toUTF8());
      EXPECT_EQ(-1, e.getCode());
      EXPECT_TRUE(e.getDomain().isEmpty());
    }
  }
  Bytes wrong = CGristDiskHashHeader().toBytes();
  // One changed byte is enough: the rest of the header stays valid and so cannot be what parse
  // objects to.
  wrong[0] = 'X';
  try {
    CGristDiskHashHeader().parse(wrong);
    ADD_FAILURE() << "accepted";
  } catch (const basq::CError& e) {
    EXPECT_EQ("gristdisk hash header file does not start with correct file ID.", e.getMessage().toUTF8());
  }
  // A version whose low 32 bits read as negative is below 1.
  CGristDiskHashHeader h;
  h.m_version = -1;
  EXPECT_NO_THROW(CGristDiskHashHeader().parse(h.toBytes()));
}

// A file number is written in base fanOut with one digit per level, each digit in hex, the highest
// outermost. With the default 97 and 3 levels, 12345 = 1 * 9409 + 30 * 97 + 26, so the digits are
// 1, 30 and 26 and the path is b01/a1e/1a.
TEST_F(GristHashes, PathsFollowTheDigitsOfTheFileNumberAndVolumesBeyondTheSchemeAreRefused) {
  CGristDiskHashHeader h;
  EXPECT_EQ("hashes/b00/a00/00.gristhash", h.getHashFileRelativePath(0).toUTF8());
  EXPECT_EQ("hashes/b01/a1e/1a.gristhash", h.getHashFileRelativePath(12345).toUTF8());
  // The numbers sit on the carries: 96 is the last file in its folder and 97 the first of the
  // next, 9408 is 97 * 97 - 1, and 912672 is 97 * 97 * 97 - 1, the last number that three digits
  // can hold.
  for (int64_t n : {int64_t(1), int64_t(96), int64_t(97), int64_t(9408), int64_t(912672)})
    EXPECT_EQ(py("path " + std::to_string(n) + " 97 3"), h.getHashFileRelativePath(n).toUTF8() + "\n") << n;
  h.m_fanOut = 300;
  h.m_levels = 2;
  // 89999 is 299 * 300 + 299, so both digits are 299, hex 12b, which needs three hex places.
  EXPECT_EQ(py("path 89999 300 2"), h.getHashFileRelativePath(89999).toUTF8() + "\n");

  CGristDiskHashHeader def;
  EXPECT_EQ(int64_t(912673) * 600, def.getMaxGrainCount());
  EXPECT_NO_THROW(def.checkGrainCount(int64_t(912673) * 600, disk()));
  // One grain more would need file number 912673, for which three base-97 digits have no path.
  EXPECT_THROW(def.checkGrainCount(int64_t(912673) * 600 + 1, disk()), basq::CError);
  def.m_fanOut = 1 << 30;
  def.m_levels = 63;
  // The product is far beyond 64 bits here; the count stops at INT64_MAX and does not wrap to a
  // small or negative limit.
  EXPECT_EQ(INT64_MAX, def.getMaxGrainCount());
}

// The buffer runs up to the highest record set, here index 5, so six records of 16 bytes are in
// use. zeroOutGaps clears the bytes of the gaps but does not mark them as set, so tryGetHash still
// says no for them.
TEST_F(GristHashes, FileDataZeroesItsGapsAndIsInitializedOnce) {
  CGristHashFileData d(16, 600);
  d.setHash(2, hashOf(2).getData());
  d.setHash(5, hashOf(5).getData());
  d.zeroOutGaps();
  EXPECT_EQ(6u * 16, d.getBuffer()->getUsed());
  Bytes out;
  for (int i : {0, 1, 3, 4}) {
    EXPECT_FALSE(d.tryGetHash(i, out));
    EXPECT_EQ(0, std::memcmp(d.getBuffer()->getData() + i * 16, Bytes(16).getData(), 16));
  }
  ASSERT_TRUE(d.tryGetHash(5, out));
  EXPECT_TRUE(out == hashOf(5));
  CGristHashFileData read(16, 600);
  read.getBuffer()->assign(d.getBuffer()->getData(), d.getBuffer()->getUsed());
  read.notifyInitialized(6);
  // After notifyInitialized(6) the six records count as present, and the zeroed gaps 0, 1, 3 and 4
  // now answer true as well.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(read.tryGetHash(i, out));
  EXPECT_THROW(read.notifyInitialized(6), basq::CError);
}

TEST_F(GristHashes, TheAccessorStoresFilesAnOutsideReaderReadsAndCreatesTheirFolders) {
  P<CHashStoreFileSystem> fs = new CHashStoreFileSystem(localFS());
  P<CVolumeBackupState> state = new CVolumeBackupState(localFS(), disk());
  CGristDiskHashHeader header;
  {
    P<CGristHashAccessor> acc = new CGristHashAccessor(fs.get(), disk(), header, state.get());
    Bytes out;
    // 12345 * 600 + 3 is record 3 of hash file 12345, whose path the test above works out. With no
    // such file on disk the answer is an empty buffer, not an error.
    acc->getGristHash(12345 * 600 + 3, out);
    EXPECT_TRUE(out.isEmpty());
    acc->setGristHash(12345 * 600 + 3, hashOf(3));
    acc->setGristHash(12345 * 600 + 1, hashOf(1));
    acc->setGristHash(12345 * 600 + 599, hashOf(599));
    acc->flushUnsavedChanges();
    EXPECT_EQ(2, fs->stores.load());   // once without folders, once after them
    EXPECT_EQ(5, fs->folders.load());  // a1e and b01 find no parent; then hashes, b01, a1e
  }
  const std::string file = root.file("base/vol/hashes/b01/a1e/1a.gristhash");
  ASSERT_TRUE(std::filesystem::exists(file));
  // Record 599 is the last of the 600, so the file has its full length of 600 * 16 bytes, gaps
  // included.
  EXPECT_EQ(9600u, std::filesystem::file_size(file));
  std::istringstream lines(py("records " + strxtest::shellQuote(file) + " 16"));
  std::string line;
  for (int j = 0; std::getline(lines, line); ++j) {
    const std::string want = j == 1 || j == 3 || j == 599 ? hexOf(hashOf(j)) : "zero";
    ASSERT_EQ(want, line) << j;
  }

  // A file of 9,610 bytes is 600 records (the partial one is dropped).
  std::string bytes = strxtest::readFile(file) + std::string(10, 'x');
  strxtest::writeFile(file, bytes);
  // A new accessor has nothing cached, so the hashes that follow have to come from the file.
  P<CGristHashAccessor> acc = new CGristHashAccessor(fs.get(), disk(), header, state.get());
  Bytes out;
  acc->getGristHash(12345 * 600 + 599, out);
  EXPECT_TRUE(out == hashOf(599));
  acc->getGristHash(12345 * 600 + 0, out);
  EXPECT_EQ(16u, out.getUsed());  // a zero record is returned like any other
  acc->getGristHash(12346 * 600, out);
  EXPECT_TRUE(out.isEmpty());

  // A dirty grain has no hash, and its file is not even read.
  state->markGrainRangeDirty(0, 10);
  // The count is taken just before the call, as the reads above have opened files already. This
  // accessor has not touched hash file 0 yet, so without the dirty check it would have to look for
  // it on disk.
  const int opens = fs->opens.load();
  acc->getGristHash(5, out);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_EQ(opens, fs->opens.load());
}

// Files 0 to 3 fill the cache of four, and the fifth pushes out file 0. The test runs once with
// file 0 changed and once with it only read, so a store can be put down to the change.
TEST_F(GristHashes, OnlyAChangedFileLeavingTheCacheIsStored) {
  for (bool changeFirst : {true, false}) {
    // Without this the second round would find the hash that the first one stored, and its final
    // read would give 16 bytes where 0 are expected.
    std::filesystem::remove_all(root.file("base/vol/hashes"));
    P<CHashStoreFileSystem> fs = new CHashStoreFileSystem(localFS());
    P<CGristHashAccessor> acc = new CGristHashAccessor(fs.get(), disk(), CGristDiskHashHeader(), nullptr);
    Bytes out;
    if (changeFirst) acc->setGristHash(0, hashOf(0));
    else acc->getGristHash(0, out);
    for (int f = 1; f < 4; ++f) acc->getGristHash(f * 600, out);
    EXPECT_EQ(0, fs->stores.load());
    acc->getGristHash(4 * 600, out);  // the fifth file pushes out the first
    EXPECT_EQ(changeFirst ? 2 : 0, fs->stores.load()) << changeFirst;  // 2: before and after its folders
    acc->getGristHash(0, out);
    EXPECT_EQ(changeFirst ? 16u : 0u, out.getUsed());
  }
}

// With 12 files the cache of four overflows while hashes are still being set, so stores fail
// during setGristHash. Those calls do not throw; the failures are kept and come out at
// flushUnsavedChanges.
TEST_F(GristHashes, FailedBackgroundStoresAreReportedTogetherAtEveryFlush) {
  for (int files : {2, 12}) {
    SCOPED_TRACE(files);
    P<CHashStoreFileSystem> fs = new CHashStoreFileSystem(localFS());
    fs->failProblem = basq::CFileSystemError::accessDenied;
    P<CGristHashAccessor> acc = new CGristHashAccessor(fs.get(), disk(), CGristDiskHashHeader(), nullptr);
    for (int f = 0; f < files; ++f) acc->setGristHash(int64_t(f) * 600, hashOf(f));
    // The second flush gives the same number again: reporting the failures does not clear them.
    for (int round = 0; round < 2; ++round) {
      try {
        acc->flushUnsavedChanges();
        ADD_FAILURE() << "flushed";
      } catch (const basq::CError& e) {
        EXPECT_EQ(std::to_string(files) + " background grist hash storage operations failed.", e.getMessage().toUTF8());
        EXPECT_EQ(disk().toString(true), e.getProp("diskFolder"));
        int subs = 0;
        for (int f = 0; f < files; ++f) subs += e.hasProp("subErrorMessage_file" + basq::toString(f));
        // At most ten sub-errors are attached by name; with 12 failures the other two show up as
        // the number in snippedErrors.
        EXPECT_EQ(std::min(files, 10), subs);
        EXPECT_EQ("store refused: 00.gristhash", e.getProp("subErrorMessage_file0").toUTF8());
        if (files > 10) EXPECT_EQ("2", e.getProp("snippedErrors").toUTF8());
        else EXPECT_FALSE(e.hasProp("snippedErrors"));
      }
    }
    fs->failProblem = -1;
  }
}

TEST_F(GristHashes, AStoreThatStillFindsNoFolderAfterCreatingThemFails) {
  P<CHashStoreFileSystem> fs = new CHashStoreFileSystem(localFS());
  // notFound makes the storer create the folders and try once more. The count of 2 below shows
  // that it gives up after the second attempt.
  fs->failProblem = basq::CFileSystemError::notFound;
  std::filesystem::create_directories(root.file("base/vol/hashes/b00"));  // one exists already
  P<basq::TBuffer<unsigned char>> bytes = new Bytes(hashOf(1));
  P<CGristHashFileStorer> storer =
      new CGristHashFileStorer(fs.get(), disk(), "hashes/b00/a00/00.gristhash", bytes, nullptr);
  // waitFinished gives true for a failed store as well, since it tells that the work has ended;
  // the outcome is in getError.
  ASSERT_TRUE(storer->waitFinished(-1));
  ASSERT_TRUE(storer->getError());
  EXPECT_EQ(basq::CFileSystemError::notFound, basq::CFileSystemError::getProblem(*storer->getError()));
  EXPECT_EQ(2, fs->stores.load());
  EXPECT_TRUE(std::filesystem::is_directory(root.file("base/vol/hashes/b00/a00")));
  // Without bytes the storer deletes the file.
  strxtest::writeFile(root.file("base/vol/hashes/b00/a00/01.gristhash"), "x");
  P<CGristHashFileStorer> remover =
      new CGristHashFileStorer(localFS(), disk(), "hashes/b00/a00/01.gristhash", nullptr, nullptr);
  ASSERT_TRUE(remover->waitFinished(-1));
  EXPECT_FALSE(remover->getError());
  EXPECT_FALSE(std::filesystem::exists(root.file("base/vol/hashes/b00/a00/01.gristhash")));
}
