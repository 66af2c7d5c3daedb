/*
 * Tests grist disks on real files below a temporary root. The common path is that makeBase()
 * creates a small disk, writeGrains() prepares and stores grains, and a newly opened disk is
 * compared with the bytes that expected() builds in memory. Further tests add children that must
 * keep reading an earlier state of the base, damaged files, file systems that fail or hold back
 * stores, and kills during a sweep. Base and children lie in sibling folders, because a child
 * finds its base by a relative path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace grist;
using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr int kGrain = 4096;

CURI fileURI(const std::string& hostPath) {
  return CURI(basq::TPathImpl<basq::CUnixPathTraits>(String::fromUTF8(hostPath), true), true);
}

basq::IFileSystem* localFS() { return basq::CFileSystem::getDefault().get(); }

// Gives the same bytes for the same seed, so a test can rebuild a grain instead of keeping it. The
// compressible form is runs of 97 equal letters from 'a' to 'g': seed 1 starts with 97 times 'b',
// then 'c'. Compressible seeds that differ by a multiple of 7 give equal grains, so pick others
// where the data must differ.
Bytes grainOf(unsigned seed, bool compressible) {
  Bytes b(kGrain);
  std::mt19937 rng(seed);
  for (int i = 0; i < kGrain; ++i) b[size_t(i)] = compressible ? (unsigned char)('a' + (i / 97 + seed) % 7)
                                                               : (unsigned char)(rng() & 0xff);
  return b;
}

// Writes each (index, data) and waits; empty data is an all-zero grain.
void writeGrains(CGristDisk& disk, const std::vector<std::pair<int64_t, Bytes>>& grains) {
  P<CGristDataPreparer> prep = disk.createDataPreparer();
  std::vector<P<CGristStorer>> storers;
  // The storers are collected first and waited for afterwards, so that several stores can be in
  // flight together.
  for (const auto& [index, data] : grains) {
    disk.seek(index * disk.getGristSize());
    if (data.isEmpty()) {
      storers.push_back(disk.writePreparedGristData(nullptr, nullptr));
    } else {
      Bytes prepared;
      prep->prepareData(data, prepared);
      storers.push_back(disk.writePreparedGristData(&prepared, nullptr));
    }
  }
  for (auto& s : storers) {
    // ASSERT macros return from the enclosing function, so this helper has to be void, and a
    // failure here ends the helper but not the test that called it.
    ASSERT_TRUE(s->waitFinished(-1));
    ASSERT_FALSE(s->getError()) << s->getError()->toString().toUTF8();
  }
}

Bytes readAll(basq::IInStream& s) {
  Bytes out(static_cast<size_t>(s.getLength()));
  // The seek lets a stream that was already read from be used again.
  s.seek(0);
  s.read(out.getData(), int64_t(out.getUsed()));
  return out;
}

// Opens a disk of its own, so the result comes from what is stored and not from the state of a
// disk object the test still holds.
Bytes readDisk(const CURI& folder, const String& password = String()) {
  P<CGristDisk> disk = new CGristDisk(localFS(), folder, password, basq::IIOStream::accessRead, 10);
  CGristDiskStream s(disk.get());
  return readAll(s);
}

size_t countObjects(const std::string& folder) {
  size_t n = 0;
  // The directory iterator throws on a missing folder, and a disk without a grains folder simply
  // has no objects.
  if (!std::filesystem::exists(folder + "/grains")) return 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder + "/grains"))
    if (e.is_regular_file()) ++n;
  return n;
}

struct GristDisk : ::testing::Test {
  strxtest::TempDir root;
  CURI base() { return fileURI(root.file("base/vol")); }
  CURI child(const std::string& rev) { return fileURI(root.file(rev + "/vol")); }
  // A disk of 10.5 grains: the last one is partly outside.
  void makeBase(const String& password = String(), const String& compression = "lz4") {
    // The size is 43008 bytes, so valid grain indexes are 0 to 10 and only the first 2048 bytes of
    // grain 10 belong to the disk.
    CGristDisk::create(localFS(), base(), kGrain * 10 + kGrain / 2, 512, password, compression, kGrain);
  }
  P<CGristDisk> openBase(int parallel = 10, const String& password = String()) {
    return new CGristDisk(localFS(), base(), password, basq::IIOStream::accessReadWrite, parallel);
  }
};

// The expected disk bytes from grains written over zeros.
Bytes expected(const std::map<int64_t, Bytes>& grains, int64_t size) {
  Bytes out(static_cast<size_t>(size));
  for (const auto& [index, data] : grains)
    if (!data.isEmpty())
      std::memcpy(out.getData() + index * kGrain, data.getData(),
                  std::min<size_t>(kGrain, size_t(size - index * kGrain)));
  return out;
}

}  // namespace

TEST_F(GristDisk, GrainsReadBackThroughEveryStreamCompressedOrNotAndEncrypted) {
  for (const String& compression : {String("lz4"), String()})
    for (const String& password : {String(), String("secret")}) {
      SCOPED_TRACE(compression.toUTF8() + "/" + password.toUTF8());
      // All four combinations create their disk in the same place, so the one before has to go
      // first.
      std::filesystem::remove_all(root.file("base"));
      makeBase(password, compression);
      std::map<int64_t, Bytes> want{{0, grainOf(1, true)}, {3, grainOf(2, false)}, {10, grainOf(3, false)}};
      {
        P<CGristDisk> disk = openBase(10, password);
        EXPECT_EQ(kGrain, disk->getGristSize());
        EXPECT_EQ(int64_t(kGrain * 10 + kGrain / 2), disk->getSize());
        // Grain 5 is stored as an explicit zero grain while 4 is never written. Both read as
        // zeros, and only isGrainWritten() below tells them apart.
        writeGrains(*disk, {{0, want[0]}, {3, want[3]}, {10, want[10]}, {5, Bytes()}});
        disk->finalize();
      }
      const Bytes all = expected(want, kGrain * 10 + kGrain / 2);
      P<CGristDisk> disk = new CGristDisk(localFS(), base(), password, basq::IIOStream::accessRead, 10);
      EXPECT_TRUE(disk->isGrainWritten(5));
      EXPECT_FALSE(disk->isGrainWritten(4));
      CGristDiskStream plain(disk.get());
      CGristDiskStreamWithCache cached(disk.get());
      CGristDiskStreamWithParallelReadAhead ahead(disk.get(), 10);
      EXPECT_TRUE(readAll(plain) == all);
      EXPECT_TRUE(readAll(cached) == all);
      EXPECT_TRUE(readAll(ahead) == all);
      // A read across a grain border from the middle.
      Bytes part(kGrain);
      // Position 8292 lies 100 bytes into grain 2, so the read takes 3996 bytes from that
      // unwritten grain and the first 100 from grain 3.
      ahead.seek(kGrain * 2 + 100);
      ahead.read(part.getData(), kGrain);
      EXPECT_EQ(0, std::memcmp(part.getData(), all.getData() + kGrain * 2 + 100, kGrain));
      Bytes past(10);
      // Only 5 bytes are left, so readLax() comes back short and read() has to throw.
      plain.seek(plain.getLength() - 5);
      EXPECT_THROW(plain.read(past.getData(), 10), basq::CIOError);
      if (!password.isEmpty()) {
        // No object holds the compressible grain's text in the clear.
        for (auto& e : std::filesystem::recursive_directory_iterator(root.file("base/vol/grains"))) {
          if (!e.is_regular_file()) continue;
          const std::string bytes = strxtest::readFile(e.path().string());
          // Grain 0 comes from seed 1 and has 97 times 'a' at bytes 582 to 678, so its
          // uncompressed clear text would contain this string.
          EXPECT_EQ(std::string::npos, bytes.find("aaaaaaaaaaaaaaaaaaaaaaaaa"));
        }
      }
    }
}

TEST_F(GristDisk, PasswordsAreChecked) {
  makeBase("right");
  // The constructor itself must throw, so a bad password shows on opening and not at the first
  // read. A missing password counts as a wrong one.
  EXPECT_THROW(CGristDisk(localFS(), base(), "wrong", basq::IIOStream::accessRead, 1), basq::CError);
  EXPECT_THROW(CGristDisk(localFS(), base(), "", basq::IIOStream::accessRead, 1), basq::CError);
  EXPECT_NO_THROW(CGristDisk(localFS(), base(), "right", basq::IIOStream::accessRead, 1));
}

TEST_F(GristDisk, ArgumentsAndForeignDataAreRefused) {
  EXPECT_THROW(CGristDisk::create(localFS(), base(), 1 << 20, 500, "", "lz4", -1), basq::CInvalidArgError);
  EXPECT_THROW(CGristDisk::create(localFS(), base(), 1 << 20, 512, "", "zstd", -1), basq::CInvalidArgError);
  EXPECT_THROW(CGristDisk::create(localFS(), base(), 1 << 20, 512, "", "lz4", 1000), basq::CInvalidArgError);
  makeBase();
  P<CGristDisk> disk = openBase();
  // Seeking off a grain border is accepted; the write is what refuses the position.
  disk->seek(100);
  EXPECT_THROW(disk->writePreparedGristData(nullptr, nullptr), basq::CInvalidArgError);
  // Index 11 is on a border but one past the last grain, 10.
  disk->seek(kGrain * 11);
  EXPECT_THROW(disk->writePreparedGristData(nullptr, nullptr), basq::CInvalidArgError);
  // Raw grain bytes are not a prepared grain.
  Bytes raw = grainOf(4, false);
  disk->seek(0);
  EXPECT_THROW(disk->writePreparedGristData(&raw, nullptr), basq::CInvalidArgError);
  P<CGristDisk> reader = new CGristDisk(localFS(), base(), "", basq::IIOStream::accessRead, 1);
  // Position 0 is valid for a write, so the refusal below comes from the read-only access.
  reader->seek(0);
  EXPECT_THROW(reader->writePreparedGristData(nullptr, nullptr), basq::CError);
  // A header that is not ours.
  strxtest::writeFile(root.file("base/vol/gristdisk.info"), "GRSTAUX1 but then nothing sensible");
  EXPECT_THROW(CGristDisk(localFS(), base(), "", basq::IIOStream::accessRead, 1), basq::CFileCorruptedError);
}

TEST_F(GristDisk, DamagedGrainObjectsFailTheirRead) {
  makeBase();
  {
    P<CGristDisk> disk = openBase();
    // Only one grain is written, so the search below finds exactly its object.
    writeGrains(*disk, {{2, grainOf(7, false)}});
  }
  std::string object;
  for (auto& e : std::filesystem::recursive_directory_iterator(root.file("base/vol/grains")))
    if (e.is_regular_file()) object = e.path().string();
  std::string bytes = strxtest::readFile(object);
  // Flipping a bit always changes the byte, whatever it held, and leaves the file's length as it
  // was.
  bytes[bytes.size() / 2] ^= 1;
  strxtest::writeFile(object, bytes);
  P<CGristDisk> disk = new CGristDisk(localFS(), base(), "", basq::IIOStream::accessRead, 1);
  Bytes out;
  EXPECT_THROW(disk->readGrain(2, out), basq::CFileCorruptedError);
  // Grain 1 was never written, so the damage to grain 2 must not affect it.
  EXPECT_NO_THROW(disk->readGrain(1, out));
}

TEST_F(GristDisk, ChildrenKeepReadingTheirRevisionAfterTheBaseChangesAndSweeps) {
  makeBase();
  const int64_t size = kGrain * 10 + kGrain / 2;
  std::map<int64_t, Bytes> v1{{0, grainOf(1, false)}, {1, grainOf(2, true)}, {4, grainOf(3, false)}};
  {
    P<CGristDisk> disk = openBase();
    writeGrains(*disk, {{0, v1[0]}, {1, v1[1]}, {4, v1[4]}});
    disk->finalize();
  }
  // r1 is made between the two rounds of writes and so has to keep showing v1, whatever the base
  // stores afterwards.
  CGristDisk::createChild(localFS(), child("r1"), base(), CGristDisk::childTypeFrozenMap);
  std::map<int64_t, Bytes> v2 = v1;
  v2[1] = grainOf(9, false);
  v2[4] = Bytes();  // now all zero
  v2[7] = grainOf(10, true);
  {
    P<CGristDisk> disk = openBase();
    writeGrains(*disk, {{1, v2[1]}, {4, Bytes()}, {7, v2[7]}});
    disk->finalize();
  }
  CGristDisk::createChild(localFS(), child("r2"), base(), CGristDisk::childTypeFrozenMap);
  EXPECT_TRUE(readDisk(child("r1")) == expected(v1, size));
  EXPECT_TRUE(readDisk(child("r2")) == expected(v2, size));
  EXPECT_TRUE(readDisk(base()) == expected(v2, size));
  // The six are grain 0, shared by both revisions, the old 1 and 4, and the new 1, 4 and 7. The
  // zero grain 4 counts too, because it has an object of its own.
  EXPECT_EQ(6u, countObjects(root.file("base/vol")));  // r1 still holds the old 1 and 4

  // The revision's folder goes; the next sweep drops what only it held.
  localFS()->unlinkFolder(fileURI(root.file("r1")));
  {
    P<CGristDisk> disk = openBase();
    disk->finalize();
  }
  // Without r1 the old 1 and 4 have no reader left, so 0 and the new 1, 4 and 7 remain.
  EXPECT_EQ(4u, countObjects(root.file("base/vol")));
  EXPECT_TRUE(readDisk(child("r2")) == expected(v2, size));
  EXPECT_FALSE(std::filesystem::exists(root.file("r1")));
}

// A child's map is stored text: the base it names must lie in the folder
// that holds child and base, or the child is damaged. The disk outside
// stands for another disk of the machine.
TEST_F(GristDisk, AChildWhoseMapNamesABaseOutsideItsFolderIsDamaged) {
  makeBase();
  {
    P<CGristDisk> disk = openBase();
    writeGrains(*disk, {{0, grainOf(1, false)}});
    disk->finalize();
  }
  CGristDisk::createChild(localFS(), child("r1"), base(), CGristDisk::childTypeFrozenMap);
  strxtest::TempDir elsewhere;
  const CURI outside = fileURI(elsewhere.file("vol"));
  // The outside disk has the same size and grain size as the base. A map that got through would
  // then read grain 99's data without an error, instead of failing for some other reason.
  CGristDisk::create(localFS(), outside, kGrain * 10 + kGrain / 2, 512, String(), "lz4", kGrain);
  {
    P<CGristDisk> disk = new CGristDisk(localFS(), outside, String(), basq::IIOStream::accessReadWrite, 1);
    writeGrains(*disk, {{0, grainOf(99, false)}});
    disk->finalize();
  }
  // The base's real header goes into each forged map, so that the path is the only thing wrong
  // with it.
  CGristDiskHeader h;
  h.load(localFS(), base());
  const std::string mapFile = root.file(std::string("r1/vol/") + CGristDisk::getChildMapFileName());
  const Bytes original = detail::readWholeFile(localFS(), fileURI(mapFile));
  String up;
  // Twelve steps up are meant to reach the root from the child's folder; further ".." at the root
  // stay there. substr(1) below drops the leading slash, so the joined text leads to the outside
  // disk.
  for (int i = 0; i < 12; ++i) up += u"../";
  const std::string out = elsewhere.file("vol");
  for (const String& hostile : {up + String::fromUTF8(out.substr(1)), up + "/" + String::fromUTF8(out.substr(1)),
                                String("../../base/../../") + String::fromUTF8(out.substr(1)),
                                String("../../base\\..\\..\\x"), String("../../base/./vol"),
                                String("../../base//vol"), String("../../../") + up}) {
    SCOPED_TRACE(hostile.toUTF8());
    const Bytes map = detail::makeChildMap(hostile, h, CGrainMap{{0, {1, false, false}}});
    strxtest::writeFile(mapFile, std::string(reinterpret_cast<const char*>(map.getData()), map.getUsed()));
    EXPECT_THROW(readDisk(child("r1")), basq::CFileCorruptedError);
  }
  // Putting the original map back shows that the maps caused the failures and that the refused
  // reads did no lasting harm to child or base.
  strxtest::writeFile(mapFile, std::string(reinterpret_cast<const char*>(original.getData()), original.getUsed()));
  const Bytes back = readDisk(child("r1"));
  EXPECT_TRUE(Bytes(back.getData(), kGrain) == grainOf(1, false));
  // No child is made where its map could not name its base.
  EXPECT_THROW(CGristDisk::createChild(localFS(), outside, base(), CGristDisk::childTypeFrozenMap),
               basq::CInvalidArgError);
}

TEST_F(GristDisk, AFailedStoreKeepsTheGrainsOldDataAndNamesTheGrain) {
  makeBase();
  const Bytes old = grainOf(1, false), next = grainOf(2, false);
  {
    P<CGristDisk> disk = openBase();
    writeGrains(*disk, {{3, old}});
  }
  // The two calls fail the store at different stages: while the object is written, and when a
  // finished file is moved. Neither may touch the old grain.
  for (strxtest::FileSystemCall call :
       {strxtest::FileSystemCall::backgroundStore, strxtest::FileSystemCall::backgroundMoveFileOrFolder}) {
    P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(localFS());
    P<CGristDisk> disk = new CGristDisk(fs.get(), base(), "", basq::IIOStream::accessReadWrite, 2);
    // Set after the disk is opened, so calls made by the opening do not use up the failure.
    fs->failNth(call, 1);
    Bytes prepared;
    disk->createDataPreparer()->prepareData(next, prepared);
    disk->seek(3 * kGrain);
    P<CGristStorer> s = disk->writePreparedGristData(&prepared, nullptr);
    ASSERT_TRUE(s->waitFinished(-1));
    // The failure arrives through the storer; writePreparedGristData() itself returns normally.
    ASSERT_TRUE(s->getError());
    EXPECT_EQ("3", s->getError()->getProp("grainIndex").toUTF8());
    Bytes out;
    // The old data is checked twice: here on the disk object that saw the failure, and below on a
    // new one after finalize(), which shows that the stored state names the old grain too.
    disk->readGrain(3, out);
    EXPECT_TRUE(out == old);
    disk->finalize();
    EXPECT_TRUE(readDisk(base()).getUsed() > 0);
    P<CGristDisk> again = new CGristDisk(localFS(), base(), "", basq::IIOStream::accessRead, 1);
    again->readGrain(3, out);
    EXPECT_TRUE(out == old);
  }
}

namespace {
// Holds every store until released and records how many ran at once.
class CGateFileSystem : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  P<basq::IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, basq::IInStream* input, bool overwrite,
                                         basq::IDoneListener* listener) override {
    // Only grain objects are held. Other files, such as the disk's own records, pass at once, or
    // they would wait at the gate and be counted as grains.
    if (!uri.getName().endsWith(u".grain") && !uri.getName().endsWith(u".zero"))
      return CForwardingFileSystem::backgroundStore(uri, size, input, overwrite, listener);
    const int now = ++running;
    // Raises most to now unless it is already as high. A failed exchange reloads seen, so the loop
    // ends once this thread has stored its value or another has stored one at least as large.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The calling thread blocks here, so a held store keeps its place in the disk's bound. The
      // gate never closes again, and later stores pass straight through.
      cond.wait(lock, [&] { return open; });
    }
    --running;
    return CForwardingFileSystem::backgroundStore(uri, size, input, overwrite, listener);
  }
  void openGate() {
    // open changes under the mutex, so a store cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
  std::atomic<int> running{0}, most{0};
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
};
}  // namespace

TEST_F(GristDisk, StoresInFlightStayWithinTheDisksBound) {
  makeBase();
  for (int bound : {1, 2, 10}) {
    P<CGateFileSystem> fs = new CGateFileSystem(localFS());
    P<CGristDisk> disk = new CGristDisk(fs.get(), base(), "", basq::IIOStream::accessReadWrite, bound);
    std::vector<P<CGristStorer>> storers;
    // With the gate shut, a write beyond the bound may block its caller. The writes therefore run
    // on a second thread, which leaves this one free to open the gate.
    std::thread writer([&] {
      for (int i = 0; i < 10; ++i) {
        disk->seek(int64_t(i) * kGrain);
        storers.push_back(disk->writePreparedGristData(nullptr, nullptr));
      }
    });
    while (fs->running.load() < bound) std::this_thread::yield();
    fs->openGate();
    // The writer alone fills storers, so they may be read only after this join.
    writer.join();
    disk->waitStoresFinished();
    EXPECT_EQ(bound, fs->most.load());
    for (auto& s : storers) EXPECT_FALSE(s->getError());
  }
}

TEST_F(GristDisk, AKillDuringSweepsLosesNothingAChildOrTheBaseReads) {
  makeBase();
  const int64_t size = kGrain * 10 + kGrain / 2;
  std::vector<std::map<int64_t, Bytes>> revisions;
  std::map<int64_t, Bytes> now;
  for (int r = 0; r < 4; ++r) {
    P<CGristDisk> disk = openBase();
    std::vector<std::pair<int64_t, Bytes>> grains;
    // Even rounds write grains 0, 2 to 10 and odd rounds 1, 3 to 9, so each revision after the
    // first mixes the grains of two rounds.
    for (int64_t i = r % 2; i < 11; i += 2) grains.push_back({i, grainOf(unsigned(r * 100 + i), r % 3 == 0)});
    for (auto& [i, d] : grains) now[i] = d;
    writeGrains(*disk, grains);
    disk->finalize();
    CGristDisk::createChild(localFS(), child("r" + std::to_string(r)), base(), CGristDisk::childTypeFrozenMap);
    revisions.push_back(now);
  }
  // Removing r0 and r2 does not free their grains: r1 reads rounds 0 and 1, while r3 and the base
  // read rounds 2 and 3. A sweep that dropped the data of any round would show up below.
  localFS()->unlinkFolder(fileURI(root.file("r0")));
  localFS()->unlinkFolder(fileURI(root.file("r2")));
  // All eight runs work on the same disk, so each sweep also has to cope with whatever the kills
  // before it left behind.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    strxtest::crashDuringAtRandom(
        [&] {
          strxtest::crashPointReached();
          P<CGristDisk> disk = openBase();
          disk->sweep();
        },
        std::chrono::microseconds(3000), seed);
    EXPECT_TRUE(readDisk(child("r1")) == expected(revisions[1], size));
    EXPECT_TRUE(readDisk(child("r3")) == expected(revisions[3], size));
    // Nothing was written after r3 was made, so the base must still equal revision 3.
    EXPECT_TRUE(readDisk(base()) == expected(revisions[3], size));
  }
}
