/*
 * Runs the file layer on a real folder of the host: paths, streams, staged updates, locks, folder
 * removal, and the file system object called directly, through a hub or through a forwarder. The
 * fixture gives a work folder that the tested code sees as drive W:, by way of win(), while the
 * test looks at the same files through host(), so results are checked without the code under test.
 * Kills and changes of user happen in a child process, whose end the test inspects. Tests that
 * need a mount or another user skip where the host does not allow it.
 */
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FilesTestSupport.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/LockFile.h"
#include "basq/StagedFileUpdate.h"
#include "basq/StagingFile.h"
#include "basq/TempFile.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/ForwardingFileSystem.h"

using namespace basq;
using namespace basq::test;

namespace {

// Drops line ends so that the output can be compared with a value. The exit code is not looked at:
// a command that fails shows as wrong or empty text.
std::string runOutput(const std::string& cmd) {
  std::string out = strxtest::runTool(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs the call and gives the problem number of the CError it throws. Without an error it records
// a failure, so an expected "unspecified" cannot pass by mistake; exceptions of other kinds go on
// to the caller.
CFileSystemError::Problem problemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError& e) {
    return CFileSystemError::getProblem(e);
  }
  ADD_FAILURE() << "no error was thrown";
  return CFileSystemError::unspecified;
}

}  // namespace

class Files : public ::testing::Test, public CMachineFixture {};

TEST_F(Files, DriveMapGivesHostPaths) {
  EXPECT_EQ(toHostPath(win("a\\b.txt")), host("a/b.txt"));
  EXPECT_EQ(toHostPath(TPathImpl<CWindowsPathTraits>("C:\\etc\\hosts")), "/etc/hosts");
  EXPECT_EQ(CWindowsPathTraits::toAPIPath(win("x")), String(host("x")));
  // The work folder also lies below /, which is drive C:. The drive that leads closest to the path
  // has to win, or this would come back as a C: path.
  EXPECT_EQ(fromHostPath(host("d/e")).toString(), "W:\\d\\e");
  EXPECT_EQ(fromHostPath("/usr/lib").toString(), "C:\\usr\\lib");
  // A drive without a mapping counts as not found, while a share has no host path at all and is
  // therefore not supported.
  EXPECT_EQ(problemOf([] { toHostPath(TPathImpl<CWindowsPathTraits>("Q:\\x")); }), CFileSystemError::notFound);
  EXPECT_EQ(problemOf([] { toHostPath(TPathImpl<CWindowsPathTraits>("\\\\srv\\share\\x")); }),
            CFileSystemError::notSupported);
  EXPECT_EQ(getVolumeRootPath(win("deep\\er")).toString(), "W:\\");
  // Questions about existence answer false for an empty path or an unmapped drive, where
  // toHostPath would throw.
  EXPECT_FALSE(fileExists(TPathImpl<CWindowsPathTraits>()));
  EXPECT_FALSE(folderExists(TPathImpl<CWindowsPathTraits>("Q:\\x")));
  // A share's path loads the share client, whose libraries keep thread-local
  // data that LeakSanitizer misreads at exit when the main thread touched
  // it (in a fresh Debian root): it is asked on a thread that ends here.
  std::thread([] {
    EXPECT_THROW(pathExists(TPathImpl<CWindowsPathTraits>("\\\\srv\\share\\x")), CFileSystemError);
  }).join();
}

// A NUL in a name would cut it short for the system: "report\0.evil" would
// write "report". Every way a path reaches the system refuses it.
TEST_F(Files, ANulInAnyComponentIsRefused) {
  // The NUL is put in as a string of its own, since a plain literal would end there.
  const String withNul = String("report") + String(std::u16string(1, u'\0')) + String(".evil");
  const TPathImpl<CWindowsPathTraits> inWork(String("W:\\") + withNul);
  // The path object itself was made without complaint, so the conversion to a host path has to
  // refuse it. The constructors below that are given true as a second argument refuse it at once.
  EXPECT_THROW(toHostPath(inWork), CBadPathError);
  EXPECT_THROW({ CWindowsFileOutStream out(inWork); }, CBadPathError);
  EXPECT_THROW(TPathImpl<CWindowsPathTraits>(String("W:\\a\\") + withNul + String("\\b"), true), CBadPathError);
  EXPECT_THROW(TPathImpl<CUnixPathTraits>(String("/tmp/") + withNul, true), CBadPathError);
  EXPECT_THROW(CWindowsPathTraits::toAPIPath(String(host("")) + withNul), CBadPathError);
  basq::P<CFileSystem> fs = CFileSystem::getDefault();
  CURI uri(TPathImpl<CWindowsPathTraits>(String("W:\\")), false);
  EXPECT_THROW(fs->createStream(uri << withNul, IIOStream::accessReadWrite,
                                TFlags<IIOStream::Flags>::fromInt(IIOStream::flagCreate)),
               CError);
  // None of the refused calls may have made the file with the shortened name on its way.
  EXPECT_FALSE(std::filesystem::exists(host("report")));
}

TEST_F(Files, StreamsReadWriteSeekAndRefuseReadingPastTheEnd) {
  {
    // The inner block ends the writer before the file is opened for reading.
    CWindowsFileOutStream out(win("f.bin"));
    out.write("hello world", 11);
    out.flush();
  }
  CWindowsFileInStream in(win("f.bin"));
  EXPECT_EQ(in.getLength(), 11);
  char buf[16] = {};
  in.seek(6);
  in.read(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_TRUE(in.isEndOfStream());
  in.seek(8);
  // From position 8 of 11 only 3 bytes are left. A strict read of 10 fails and leaves the position
  // at 8, so the lax read after it still gets those 3.
  EXPECT_THROW(in.read(buf, 10), CIOError);
  EXPECT_EQ(in.getPosition(), 8);
  EXPECT_EQ(in.readLax(buf, 10), 3);
  EXPECT_THROW(in.write("x", 1), CIOError);
  in.close();
  EXPECT_THROW(in.getLength(), CIOError);
  {
    // With false the old content stays and writing starts behind it, so "!" ends up after "hello
    // world".
    CWindowsFileOutStream more(win("f.bin"), false);
    more.write("!", 1);
  }
  EXPECT_EQ(readFile(host("f.bin")), "hello world!");
  EXPECT_EQ(readUTF8TextFile(win("f.bin")), "hello world!");
}

// A stored document read whole up to its bound: at the bound it reads; past
// it, a stream that tells its length is refused with nothing read, one that
// cannot tell it once one byte past the bound has come.
TEST_F(Files, AWholeReadUpToABoundRefusesMoreHavingHeldNoMore) {
  // A stream of a socket or pipe: no length.
  class CUntold : public CBufferStream {
   public:
    using CBufferStream::CBufferStream;
    // A negative length says that it is not known, so the bound cannot be checked before reading.
    int64_t getLength() override { return -1; }
  };
  for (bool told : {true, false}) {
    // The bound itself, one byte more, and far more: the last shows that reading stops just past
    // the bound and not at the end of the data.
    for (size_t size : {size_t(100000), size_t(100001), size_t(300000)}) {
      SCOPED_TRACE(std::to_string(size) + (told ? " bytes, length told" : " bytes, length untold"));
      TBuffer<unsigned char> bytes(size);
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
      P<CBufferStream> stream = told ? new CBufferStream(&bytes) : new CUntold(&bytes);
      TBuffer<unsigned char> read;
      try {
        readFileIntoBuffer(stream.get(), read, 100000, "The test document");
        // Reached only when nothing was thrown, which is right for the size at the bound alone.
        EXPECT_EQ(size, 100000u);
        EXPECT_TRUE(read == bytes);
      } catch (const CFileCorruptedError& e) {
        EXPECT_GT(size, 100000u);
        EXPECT_EQ(
            e.getMessage(),
            u"The test document holds more than 100000 bytes: more than its writer ever stores, so it is not read.");
        EXPECT_EQ(e.getProp(u"maxBytes"), u"100000");
        // With a length the refusal comes before the first byte. Without one, the 100001st byte is
        // the proof that there is too much, and nothing is read after it.
        EXPECT_EQ(stream->getPosition(), told ? 0 : 100001);
      }
    }
  }
}

TEST_F(Files, AppendStreamsWriteAtTheEndWhoeverWroteLast) {
  writeFile(host("log"), "start;");
  // Two streams on one file. Each write goes to the end as it is at that moment, so neither
  // overwrites what the other has written.
  CWindowsFileAppendStream a(win("log")), b(win("log"));
  EXPECT_EQ(a.getPosition(), 6);
  a.write("a1;", 3);
  b.write("b1;", 3);
  a.write("a2;", 3);
  // 6 for "start;" and three writes of 3. The position takes in the bytes that b wrote in between,
  // not just those of a.
  EXPECT_EQ(a.getPosition(), 15);
  EXPECT_EQ(readFile(host("log")), "start;a1;b1;a2;");
  // Reading is refused as such, even for 0 bytes and no buffer.
  EXPECT_THROW(a.readLax(nullptr, 0), CIOError);
  // With true the file is emptied at opening, while a and b are still open on it.
  CWindowsFileAppendStream fresh(win("log"), true);
  EXPECT_EQ(readFile(host("log")), "");
  fresh.write("new", 3);
  // Lands at the new end, 3. Had b gone on at its old offset, there would be a gap of zeros before
  // its text.
  b.write(";b2", 3);
  EXPECT_EQ(readFile(host("log")), "new;b2");
}

TEST_F(Files, FileStreamFlags) {
  using F = IIOStream;
  auto flags = [](int f) { return TFlags<IIOStream::Flags>::fromInt(f); };
  // Opened for reading, a missing file is an error unless flagCreate is given. "gone" below is
  // opened for reading and writing and is made without that flag.
  EXPECT_EQ(problemOf([&] { CFileStream(win("missing"), F::accessRead, flags(0)); }), CFileSystemError::notFound);
  { CFileStream s(win("made"), F::accessRead, flags(F::flagCreate)); }
  EXPECT_TRUE(fileExists(win("made")));
  writeFile(host("full"), "content");
  { CFileStream s(win("full"), F::accessReadWrite, flags(F::flagTruncate)); }
  EXPECT_EQ(readFile(host("full")), "");
  EXPECT_EQ(problemOf([&] { CFileStream(win("full"), F::accessReadWrite, flags(F::flagMustNotExist)); }),
            CFileSystemError::alreadyExists);
  {
    // The file exists while the stream is open and goes when the stream ends at the close of the
    // block.
    CFileStream s(win("gone"), F::accessReadWrite, flags(F::flagDeleteOnClose));
    s.write("x", 1);
    EXPECT_TRUE(fileExists(win("gone")));
  }
  EXPECT_FALSE(fileExists(win("gone")));
  { CFileStream both(win("typed"), F::accessReadWrite, F::flagCreate); }
  { CFileStream plain(win("typed"), F::accessRead); }
  // Access and flags can also be given as plain numbers. The URI shows the Windows path with
  // forward slashes.
  CFileStream s(win("uri"), 3, 4);
  EXPECT_EQ(s.getURI().toString(false), "file:///W:/uri");
}

// A file written behind (flagSequential) drops its pages from the cache as it
// goes; what it reads back, through itself and through another stream while
// it is still being written, is what was written: grains appended past
// several hand-over points, a header rewritten at the front, a seek back.
TEST_F(Files, SequentialWritersReadBackWhatTheyWrote) {
  using F = IIOStream;
  std::string expected;
  CFileStream s(win("disk"), F::accessReadWrite, TFlags<IIOStream::Flags>(F::flagSequential));
  // 66048 bytes, which is no multiple of a 4096 byte page. Most grains thus begin and end inside a
  // page, where dropping pages too early could lose data.
  std::string grain(65536 + 512, '\0');
  for (int i = 0; i < 400; ++i) {  // about 26 MB
    // Marks each 512 byte piece with a value from the grain and its place in it, so that pieces
    // which are missing or out of place are likely to show.
    for (size_t j = 0; j < grain.size(); j += 512) grain[j] = static_cast<char>(i + j / 512);
    s.write(grain.data(), static_cast<int64_t>(grain.size()));
    expected += grain;
    // True for i = 0, 97, 194, 291 and 388: five rewrites of the front, spread over the run, when
    // its pages may long have been dropped from the cache.
    if (i % 97 == 0) {
      const int64_t end = s.getPosition();
      const std::string header = "header " + std::to_string(i);
      s.seek(0);
      s.writeKeepBuffer(TConstBufferSlice<unsigned char>(reinterpret_cast<const unsigned char*>(header.data()),
                                                         header.size()));
      expected.replace(0, header.size(), header);
      // Back to the end; otherwise the next grain would overwrite the file from just behind the
      // header.
      s.seek(end);
    }
  }
  // Opened while s is still open and before its flush, so what was written must be visible without
  // either.
  CFileStream other(win("disk"), F::accessRead);
  std::string seen(expected.size(), '\0');
  other.read(seen.data(), static_cast<int64_t>(seen.size()));
  EXPECT_TRUE(seen == expected);
  s.flush();
  s.seek(0);
  std::string back(expected.size(), '\0');
  s.read(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_TRUE(back == expected);
  s.close();
  EXPECT_TRUE(readFile(host("disk")) == expected);
}

// A writer killed in the middle of a staged update leaves the old file whole.
TEST_F(Files, StagedUpdateSurvivesAKilledWriter) {
  std::string old(100000, 'o');
  writeFile(host("state.dat"), old);
  // Runs the writer in a process of its own, which is killed once it has reported the crash point.
  const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
    CStagedFileUpdate update(win("state.dat"), false);
    std::string chunk(65536, 'n');
    update.getOutStream()->write(chunk.data(), static_cast<int64_t>(chunk.size()));
    // Makes sure that new data has really left the writer before the kill, or the old file would
    // survive for want of any write.
    update.getOutStream()->flush();
    strxtest::crashPointReached();
    // Keeps writing so that the kill lands in the middle of the work and the writer never comes to
    // its end.
    for (;;) {
      update.getOutStream()->write(chunk.data(), static_cast<int64_t>(chunk.size()));
      usleep(1000);
    }
  });
  // Had the writer ended in some other way, the intact file would prove nothing about a kill.
  ASSERT_TRUE(outcome.killed);
  EXPECT_EQ(readFile(host("state.dat")), old);

  // A finished update replaces the file; an abandoned one leaves no trace.
  {
    CStagedFileUpdate update(win("state.dat"), false);
    update.getOutStream()->write("new", 3);
    // Puts the staged content in the place of the target. Without this call the destructor throws
    // the staged content away, as the next but one update shows.
    update.finish(true);
  }
  EXPECT_EQ(readFile(host("state.dat")), "new");
  size_t entriesBefore = 0;
  // Adds one for each entry, as no path is empty. The names do not matter, just that the number is
  // the same afterwards.
  for (auto& e : std::filesystem::directory_iterator(work().str())) entriesBefore += !e.path().empty();
  {
    CStagedFileUpdate update(win("state.dat"), false);
    update.getOutStream()->write("never", 5);
  }
  size_t entriesAfter = 0;
  for (auto& e : std::filesystem::directory_iterator(work().str())) entriesAfter += !e.path().empty();
  EXPECT_EQ(readFile(host("state.dat")), "new");
  EXPECT_EQ(entriesAfter, entriesBefore) << "an abandoned update leaves no file";
  {
    // With true the staged file starts with the old content "new", so writing at 3 extends it to
    // "newer".
    CStagedFileUpdate keep(win("state.dat"), true);
    keep.getOutStream()->seek(3);
    keep.getOutStream()->write("er", 2);
    keep.finish(true);
  }
  EXPECT_EQ(readFile(host("state.dat")), "newer");
}

// A killed writer leaves its staging file; the next update of the same
// target removes all such, but not the one a live writer holds, nor those
// of other targets. A link planted at a given staging path is replaced, not
// written through.
TEST_F(Files, StagedUpdatesRemoveWhatKilledWritersLeft) {
  writeFile(host("state.dat"), "old");
  writeFile(host("other"), "other");
  // Counts the entries of the work folder whose names are those of staging files for the given
  // target.
  auto stagingFiles = [&](const std::string& of) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(work().str()))
      n += CStagingFile::isStagingNameOf(e.path().filename().string(), of);
    return n;
  };
  // The second writer on state.dat finds the leftover of the first, removes it and is then killed
  // with its own file in place. So one is left for state.dat, and one for other.
  for (const char* target : {"state.dat", "state.dat", "other"}) {
    const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
      CStagedFileUpdate update(win(target), false);
      update.getOutStream()->write("half", 4);
      strxtest::crashPointReached();
      for (;;) usleep(1000);
    });
    ASSERT_TRUE(outcome.killed);
  }
  // Each writer removed what the one before it left.
  EXPECT_EQ(stagingFiles("state.dat"), 1u);
  // Has the form of a staging name but no living writer holding it.
  writeFile(host(".state.dat.~0123456789ab.tmp"), "an older writer's");
  EXPECT_EQ(stagingFiles("state.dat"), 2u);
  {
    // Never finished: it holds its staging file through the inner update and discards it at the
    // end of the block.
    CStagedFileUpdate live(win("state.dat"), false);
    {
      CStagedFileUpdate update(win("state.dat"), false);
      update.getOutStream()->write("new", 3);
      // The inner update has removed both dead leftovers and used up its own file, so the one of
      // the live writer is all that remains.
      update.finish(true);
    }
    EXPECT_EQ(stagingFiles("state.dat"), 1u);  // the live writer's
    EXPECT_EQ(stagingFiles("other"), 1u);
  }
  EXPECT_EQ(stagingFiles("state.dat"), 0u);
  // The live writer ended without finishing, so it must not have replaced what the inner update
  // stored.
  EXPECT_EQ(readFile(host("state.dat")), "new");

  writeFile(host("victim"), "keep me");
  // Puts a link where the update is told to stage. If the update opened it, "plan" would be
  // written into victim.
  std::filesystem::create_symlink(host("victim"), host("tmp-plan"));
  {
    CStagedFileUpdate update(win("plan"), false, win("tmp-plan"));
    update.getOutStream()->write("plan", 4);
    update.finish(true);
  }
  EXPECT_EQ(readFile(host("victim")), "keep me");
  EXPECT_EQ(readFile(host("plan")), "plan");
  // The staging file became the target, so neither it nor the link is left at that path.
  EXPECT_FALSE(std::filesystem::exists(host("tmp-plan")));

  // The same through a hub, as a storage reaches its folder: the link was
  // opened and the staged content written into what it names.
  P<CFileSystem> local = new CFileSystem();
  P<CFileSystemHub> hub = new CFileSystemHub();
  hub->registerFileSystem(u"file", local.get());
  // Both ways of starting a staged file: with the old content the write at 4 extends "plan" to
  // "planhub", without it "hub" is everything.
  for (const bool keepContent : {false, true}) {
    std::filesystem::create_symlink(host("victim"), host("tmp-plan"));
    {
      CStagedFileUpdate update(hub.get(), CURI(win("plan"), false), keepContent, CURI(win("tmp-plan"), false));
      update.getOutStream()->seek(keepContent ? 4 : 0);
      update.getOutStream()->write("hub", 3);
      update.finish(true);
    }
    EXPECT_EQ(readFile(host("victim")), "keep me");
    EXPECT_EQ(readFile(host("plan")), keepContent ? "planhub" : "hub");
    EXPECT_FALSE(std::filesystem::exists(host("tmp-plan")));
    // Sets the content back to 4 bytes, since the next round seeks to 4 and expects "plan" before
    // it.
    writeFile(host("plan"), "plan");
  }
}

// Staged before its place is known, then pointed at it: the content lands
// at the new target only, through the file system and on a local path.
TEST_F(Files, StagedUpdateMovesToAChangedTarget) {
  P<CFileSystem> fs(new CFileSystem());
  std::filesystem::create_directory(host("sub"));
  // Not merely a free name: the file is made as well, so nobody else can take it in the meantime.
  CURI temp = fs->createUniqueFilename(CURI(win(""), false), String());
  {
    // Target and staging file are the same path at first; changeFileURI then names the real place.
    CStagedFileUpdate update(fs.get(), temp, false, temp);
    update.getOutStream()->write("content", 7);
    update.changeFileURI(CURI(win("sub\\target"), false));
    update.finish(true);
    // Once finished, the content has its place and the target can no longer be changed.
    EXPECT_THROW(update.changeFileURI(temp), CBadStateError);
  }
  EXPECT_EQ(readFile(host("sub/target")), "content");
  EXPECT_FALSE(fs->fileExists(temp));
  {
    CStagedFileUpdate update(win("first"), false);
    update.getOutStream()->write("x", 1);
    update.changeFileURI(CURI(win("second"), false));
    // Nothing may appear at the first target, since the change came before the finish.
    update.finish(true);
  }
  EXPECT_FALSE(std::filesystem::exists(host("first")));
  EXPECT_EQ(readFile(host("second")), "x");
  EXPECT_NO_THROW(syncFolder(win("sub")));
  EXPECT_EQ(problemOf([&] { syncFolder(win("missing")); }), CFileSystemError::notFound);
}

// The syncs of many files run side by side; none, one and more files than
// lanes all sync, and a file that is not there fails the call.
TEST_F(Files, SyncFilesSyncsEachOrFailsWithTheMissingOne) {
  std::vector<TPathImpl<CWindowsPathTraits>> files;
  // An empty list is no error and simply does nothing.
  EXPECT_NO_THROW(syncFiles(files));
  for (int i = 0; i < 21; ++i) {
    writeFile(host("f" + std::to_string(i)), "data " + std::to_string(i));
    files.push_back(win("f" + std::to_string(i)));
  }
  EXPECT_NO_THROW(syncFiles({files[0]}));
  EXPECT_NO_THROW(syncFiles(files));
  // In the middle of the list, so that the failure happens among files that sync well and still
  // has to reach the caller.
  files.insert(files.begin() + 5, win("missing"));
  EXPECT_EQ(problemOf([&] { syncFiles(files); }), CFileSystemError::notFound);
}

TEST_F(Files, UnlinkFolderDeletesLinksNotTheirTargets) {
  strxtest::TempDir outside;
  writeFile(outside / "precious.txt", "keep me");
  std::filesystem::create_directories(host("tree/sub/deeper"));
  writeFile(host("tree/sub/deeper/f"), "x");
  writeFile(host("tree/top"), "y");
  // A folder link inside the tree. A removal that followed it would delete the files of the folder
  // outside.
  ASSERT_EQ(symlink(outside.str().c_str(), host("tree/sub/link-to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside / "precious.txt").c_str(), host("tree/file-link").c_str()), 0);
  unlinkFolder(win("tree"));
  EXPECT_FALSE(std::filesystem::exists(host("tree")));
  EXPECT_EQ(readFile(outside / "precious.txt"), "keep me");
  // A link handed over as the folder goes alone.
  ASSERT_EQ(symlink(outside.str().c_str(), host("alias").c_str()), 0);
  unlinkFolder(win("alias"));
  // Asks about the link itself. A plain exists follows the link and would answer for the folder it
  // names.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host("alias"))));
  EXPECT_EQ(readFile(outside / "precious.txt"), "keep me");
  // A folder that is already gone is what the caller wants, so it is no error.
  EXPECT_NO_THROW(unlinkFolder(win("never-was")));
}

TEST_F(Files, MetaModifierWritesTimesAndAttributesTheHostShows) {
  writeFile(host("doc.txt"), "data");
  P<CFileSystem> owned = new CFileSystem();
  CFileSystem& fs = *owned;
  CURI uri(win("doc.txt"), false);
  P<IFileMetaModifier> mod = fs.createMetaModifier(uri, false);
  // The last six digits are a fraction of a second, so that a time cut to whole seconds would be
  // noticed.
  CTime modified = CTime::fromMicros(1500000000123456);
  CTime created = CTime::fromMicros(1400000000000000);
  mod->setDataModifiedTime(modified);
  mod->setCreatedTime(created);
  // The setters only collect changes; the file is touched in applyCachedChanges, and that is where
  // an error comes from.
  mod->setHidden(true);
  mod->setReadOnly(true);
  mod->setIndexable(false);
  try {
    mod->applyCachedChanges();
  } catch (const CError& e) {
    // Attributes and creation time are kept as extended attributes of the file. Where the host's
    // file system has none, the test is skipped; other errors are passed on as failures.
    if (CFileSystemError::getProblem(e) == CFileSystemError::notSupported)
      GTEST_SKIP() << "this file system keeps no user extended attributes";
    throw;
  }
  EXPECT_EQ(runOutput("stat -c %Y '" + host("doc.txt") + "'"), "1500000000");
  // stat prints "YYYY-MM-DD HH:MM:SS.nnnnnnnnn", so the fraction begins at index 20 and its first
  // six digits are the microseconds.
  EXPECT_EQ(runOutput("stat -c %y '" + host("doc.txt") + "'").substr(20, 6), "123456");
  // The archive attribute was not set above: the file has it from the start, and changing single
  // attributes must not lose it.
  uint32_t expected = IFileInfoBase::attrHidden | IFileInfoBase::attrReadOnly | IFileInfoBase::attrArchive |
                      IFileInfoBase::attrNotContentIndexed;
  EXPECT_EQ(runOutput("getfattr --only-values -n user.basq.winattr '" + host("doc.txt") + "' 2>/dev/null"),
            std::to_string(expected));
  EXPECT_EQ(runOutput("getfattr --only-values -n user.basq.crtime '" + host("doc.txt") + "' 2>/dev/null"),
            "1400000000000000");
  P<IFileInfoBase> info = fs.getFileInfo(uri, false);
  EXPECT_TRUE(info->isHidden());
  EXPECT_TRUE(info->isReadOnly());
  EXPECT_FALSE(info->isIndexable());
  EXPECT_EQ(info->getDataModifiedTime(), modified);
  EXPECT_EQ(info->getCreatedTime(), created);
  P<IFileMetaModifier> all = fs.createMetaModifier(uri, false);
  // Replaces the whole set instead of changing single attributes, so hidden, read-only and the
  // others are gone afterwards.
  all->setWindowsAttributes(IFileInfoBase::attrSystem);
  all->applyCachedChanges();
  EXPECT_EQ(fs.getFileInfo(uri, false)->getWindowsAttributes(), static_cast<uint32_t>(IFileInfoBase::attrSystem));
  EXPECT_TRUE(isFolderEmpty_IgnoreHiddenObjects(win()) == false);
}

TEST_F(Files, ErrnoBecomesTheProblemNumber) {
  EXPECT_EQ(problemOf([&] { CWindowsFileInStream in(win("nope")); }), CFileSystemError::notFound);
  EXPECT_EQ(problemOf([&] { deleteFile(win("nope")); }), CFileSystemError::notFound);
  // With true as the second argument a missing file is accepted in silence.
  EXPECT_NO_THROW(deleteFile(win("nope"), true));
  std::filesystem::create_directories(host("full/x"));
  EXPECT_EQ(problemOf([&] { deleteEmptyFolder(win("full")); }), CFileSystemError::folderNotEmpty);
  P<CFileSystem> fs = new CFileSystem();
  EXPECT_EQ(problemOf([&] { fs->createFolder(CURI(win("full"), false), 511); }), CFileSystemError::alreadyExists);
  // A share on a host that cannot be found is out of reach (as a pulled
  // drive), not unsupported.
  EXPECT_EQ(problemOf([&] { fs->fileExists(CURI("file://srv.invalid/share/x")); }), CFileSystemError::deviceLost);
  try {
    CWindowsFileInStream in(win("nope"));
  } catch (const CFileSystemError& e) {
    // The error names the Windows path the caller used, not the host path behind it.
    EXPECT_EQ(e.getProp("path"), "W:\\nope");
    EXPECT_TRUE(isFileOrFolderNotFoundError(e));
  }
}

TEST_F(Files, OutOfSpaceIsProblemFour) {
  std::filesystem::create_directories(host("small"));
  // Mounting needs root. A tmpfs of 64k gives a file system that is full after a few writes
  // without touching the real disk.
  if (geteuid() != 0 || mount("tmpfs", host("small").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  CFileSystemError::Problem p = problemOf([&] {
    CWindowsFileOutStream out(win("small\\big"));
    std::string chunk(65536, 'z');
    // 8 writes of 64k, 512k in all, on a file system of 64k.
    for (int i = 0; i < 8; ++i) out.write(chunk.data(), static_cast<int64_t>(chunk.size()));
    // Data still held back would otherwise run into the full file system at the close, not in this
    // call.
    out.flush();
  });
  // Done before the check on p, so that the mount goes even when the check fails. MNT_DETACH takes
  // it away even if something still uses it.
  umount2(host("small").c_str(), MNT_DETACH);
  EXPECT_EQ(p, CFileSystemError::insufficientSpace);
}

// Room set aside for a nameless file is its own: the appends up to there
// succeed while other files have filled the rest, and more room than there
// is fails at once, as a full file system.
TEST_F(Files, ANamelessFileKeepsTheRoomItSetAside) {
  std::filesystem::create_directories(host("small"));
  if (geteuid() != 0 || mount("tmpfs", host("small").c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  {
    CNamelessTempFile spill(win("small"));
    ASSERT_TRUE(spill.reserve(128 << 10));
    // Setting room aside does not change the size: the file is still empty, and appends start at
    // 0.
    EXPECT_EQ(spill.getSize(), 0);
    EXPECT_EQ(problemOf([&] {
                CWindowsFileOutStream out(win("small\\other"));
                std::string chunk(65536, 'o');
                // Asks for 256k, the size of the whole file system, while 128k of it are set
                // aside. This uses up what is left and then fails.
                for (int i = 0; i < 4; ++i) out.write(chunk.data(), static_cast<int64_t>(chunk.size()));
                out.flush();
              }),
              CFileSystemError::insufficientSpace);
    const std::string chunk(32 << 10, 's');
    // 4 times 32k is exactly the 128k set aside. append returns where the piece begins: 0, 32768,
    // 65536 and 98304.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(spill.append(chunk.data(), chunk.size()), int64_t(i) * (32 << 10));
    std::string back(chunk.size(), '\0');
    spill.readAt(3 * (32 << 10), back.data(), back.size());
    EXPECT_EQ(back, chunk);
    // 1 MiB can never fit into 256k, and the call has to say so now, not at some later append.
    EXPECT_EQ(problemOf([&] { spill.reserve(1 << 20); }), CFileSystemError::insufficientSpace);
  }
  umount2(host("small").c_str(), MNT_DETACH);
}

TEST_F(Files, AccessDeniedIsProblemFive) {
  writeFile(host("secret"), "s");
  chmod(host("secret").c_str(), 0600);
  // Opens the folders and the drive map to others, so that the child is refused at the file itself
  // and not on its way there.
  chmod(work().str().c_str(), 0755);
  chmod(root().str().c_str(), 0755);
  chmod((root() / "drives.ini").c_str(), 0644);
  // A process cannot get its old user back after setuid, so the change is made in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root passes every permission check; a plain user does not.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(77);
    int code = 0;
    try {
      CWindowsFileInStream in(win("secret"));
      code = 10;
    } catch (const CError& e) {
      code = CFileSystemError::getProblem(e) == CFileSystemError::accessDenied ? 0 : 20 + CFileSystemError::getProblem(e);
    }
    // Leaves at once, without the destructors and the test framework's end, which belong to the
    // parent: the child must not clean up the folders they share.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to a plain user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Files, FoldersExistAndCopy) {
  // True says that the call made the folder, parents included; false in the second call says it
  // was already there.
  EXPECT_TRUE(ensureFolderExists(win("a\\b\\c")));
  EXPECT_FALSE(ensureFolderExists(win("a\\b\\c")));
  EXPECT_TRUE(folderExists(win("a\\b")));
  EXPECT_TRUE(isFolderEmpty(win("a\\b\\c")));
  EXPECT_TRUE(ensureFileExists(win("a\\f")));
  EXPECT_FALSE(ensureFileExists(win("a\\f")));
  writeFile(host("a/f"), "copy me");
  // With false an existing target is not overwritten, so the same copy made twice fails the second
  // time.
  copyFile(win("a\\f"), win("a\\g"), false);
  EXPECT_EQ(readFile(host("a/g")), "copy me");
  EXPECT_EQ(problemOf([&] { copyFile(win("a\\f"), win("a\\g"), false); }), CFileSystemError::alreadyExists);
  writeFile(host("a/.hidden"), "");
  EXPECT_TRUE(isFolderEmpty_IgnoreHiddenObjects(win("a\\b\\c")));
  {
    CTempFolder t(win(), u"job");
    EXPECT_TRUE(folderExists(t.getPath()));
    EXPECT_TRUE(t.getPath().getName().startsWith(u"job"));
    writeFile(toHostPath(t.getPath() << "inner"), "1");
    // Declared after t, so it is destroyed first, while its folder still exists.
    CTempFile f(t.getPath(), u"pre", u".bat");
    EXPECT_TRUE(f.getPath().getName().endsWith(u".bat"));
    EXPECT_TRUE(fileExists(f.getPath()));
  }
  EXPECT_TRUE(isFolderEmpty_IgnoreHiddenObjects(win()) == false);
}

TEST_F(Files, LockFilesExcludeWritersAndShareReaders) {
  auto path = win("x.lock");
  {
    CLockFile writer(path, CLockFile::lockTypeWrite);
    // The lock excludes a second holder within the same process too, not only one in another
    // process.
    EXPECT_THROW(CLockFile(path, CLockFile::lockTypeWrite), CLockFileError);
    EXPECT_THROW(CLockFile(path, CLockFile::lockTypeRead), CLockFileError);
  }
  // The lock file goes with its last holder, so no stale file is left to look like a lock.
  EXPECT_FALSE(fileExists(path));
  {
    CLockFile r1(path, CLockFile::lockTypeRead);
    CLockFile r2(path, CLockFile::lockTypeRead);
    EXPECT_THROW(CLockFile(path, CLockFile::lockTypeWrite), CLockFileError);
    // Gives up the first reader's lock before its object ends. The file has to stay for r2 and
    // goes with that one.
    r1.unlock();
    EXPECT_TRUE(fileExists(path)) << "another reader still holds it";
  }
  EXPECT_FALSE(fileExists(path));
  {
    // Held through a counted pointer, the lock goes with the last reference
    // (and the leak checker sees the object freed).
    P<CLockFile> counted = new CLockFile(path, CLockFile::lockTypeWrite);
    EXPECT_THROW(CLockFile(path, CLockFile::lockTypeRead), CLockFileError);
    counted = nullptr;
    // Can only succeed if dropping the last reference above has released the lock.
    CLockFile again(path, CLockFile::lockTypeWrite);
  }
  P<CFileSystem> fs = new CFileSystem();
  {
    CLockFile onFs(fs, CURI(path, false), CLockFile::lockTypeWrite, false, false);
    // A lock taken through a file system and URI and one taken on the local path are the same
    // lock, so each excludes the other.
    EXPECT_THROW(CLockFile(path, CLockFile::lockTypeWrite), CLockFileError);
  }
  // A local folder reached through a hub (as a storage is) is locked too:
  // it held nothing, so two writers of one storage both went on.
  P<CFileSystemHub> hub = new CFileSystemHub();
  hub->registerFileSystem(u"file", fs.get());
  CLockFile throughHub(hub, CURI(path, false), CLockFile::lockTypeWrite);
  EXPECT_THROW(CLockFile(path, CLockFile::lockTypeWrite), CLockFileError);
  EXPECT_THROW(CLockFile(hub, CURI(path, false), CLockFile::lockTypeWrite), CLockFileError);
}

TEST_F(Files, LocalFileSystemThroughURIs) {
  P<CFileSystem> owned = new CFileSystem();
  CFileSystem& fs = *owned;
  CURI base(win("store"), false);
  // Makes x and y in one call, and store above them. 511 is octal 0777, the permission bits asked
  // for.
  EXPECT_TRUE(fs.ensureFolderExists(base << "x/y", 511));
  P<IIOStream> s = fs.createStream(base << "b.dat", IIOStream::accessReadWrite, TFlags<IIOStream::Flags>());
  s->write("12345", 5);
  s->close();
  ASSERT_EQ(symlink("b.dat", host("store/a-link").c_str()), 0);
  P<IFolderContentsIterator> it = fs.getFolderContents(base);
  std::vector<std::pair<std::string, int>> seen;
  while (it->nextItem()) seen.emplace_back(it->getItemName().toUTF8(), it->getItemInfo()->getType());
  // Items come sorted by name. The types are 3 for a link, 1 for a file and 2 for a folder; y does
  // not appear, as only the folder itself is listed.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a-link", 3}, {"b.dat", 1}, {"x", 2}}));
  P<IFileInfoBase> bInfo = fs.getFileInfo(base << "b.dat", false);
  EXPECT_EQ(bInfo->getSize(), 5);
  EXPECT_EQ(bInfo->getUnixUserID(), static_cast<int64_t>(geteuid()));
  EXPECT_FALSE(bInfo->getUnixUserName().isEmpty());
  EXPECT_EQ(bInfo->tryGetTemporaryVolumeID(), bInfo->tryGetVolumeID());
  EXPECT_EQ(fs.getFileInfo(base << "a-link", false)->getSymLinkTargetPath(), "b.dat");
  fs.moveFileOrFolder(base << "b.dat", base << "c.dat", false);
  EXPECT_TRUE(fs.fileExists(base << "c.dat"));
  fs.copyFile(base << "c.dat", base << "d.dat", false);
  // False again means no overwriting: d.dat is there from the copy, so the move is refused and
  // c.dat stays, which the counts below rely on.
  EXPECT_EQ(problemOf([&] { fs.moveFileOrFolder(base << "c.dat", base << "d.dat", false); }),
            CFileSystemError::alreadyExists);
  // As Windows reports it: system error 183 beneath the problem.
  try {
    fs.moveFileOrFolder(base << "c.dat", base << "d.dat", false);
  } catch (const CError& e) {
    EXPECT_TRUE(e.isOrCausedBy(u"sys", 183)) << e.toString().toUTF8();
  }
  CURI unique = fs.createUniqueFilename(base, u"tmp_");
  EXPECT_TRUE(fs.fileExists(unique));
  EXPECT_GT(fs.getFreeSpaceInFolder(base), 0);
  CFileSystemIterator top(&fs, base);
  int topCount = 0;
  while (top.next()) ++topCount;
  // a-link, c.dat, d.dat, the unique file and x. Without true as the third argument the iterator
  // does not go into x.
  EXPECT_EQ(topCount, 5);
  CFileSystemIterator walk(&fs, base, true);
  std::vector<std::string> names;
  while (walk.next()) names.push_back(walk.getURI().toRelative(base).toString(false).toUTF8());
  // The same five and x/y. A folder comes before what it holds, so x/y follows x and is the last.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "a-link");
  EXPECT_EQ(names.back(), "x/y");
  CFileSystemIterator skipping(&fs, base, true);
  int seenBelowX = 0;
  while (skipping.next()) {
    // Has to be called while the iterator stands on the folder, before next would go down into it.
    if (skipping.getName() == u"x") skipping.skipChildren();
    if (skipping.getDepth() > 0) ++seenBelowX;
  }
  EXPECT_EQ(seenBelowX, 0);
  EXPECT_EQ(fs.getVolumeRootPath(base).toString(false), "file:///W:/");
  fs.unlinkFolder(base);
  EXPECT_FALSE(fs.folderExists(base));
  P<CFileSystemHub> hub = new CFileSystemHub();
  // A new hub reaches local files without anything registered, while a scheme it has nothing for
  // is not supported.
  EXPECT_TRUE(hub->folderExists(CURI(win(), false)));
  EXPECT_EQ(problemOf([&] { hub->fileExists(CURI("dropbox://x/y")); }), CFileSystemError::notSupported);
}

TEST_F(Files, AnItemsTypeIsTheOneItsInformationGives) {
  P<CFileSystem> local = new CFileSystem();
  CURI base(win("types"), false);
  local->ensureFolderExists(base << "folder", 511);
  local->ensureFileExists(base << "file");
  ASSERT_EQ(symlink("file", host("types/to-file").c_str()), 0);
  ASSERT_EQ(symlink("folder", host("types/to-folder").c_str()), 0);
  // Links count as links whatever they name, a file, a folder or nothing, so the type must come
  // from the link and not from its target.
  ASSERT_EQ(symlink("nowhere", host("types/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(host("types/fifo").c_str(), 0600), 0);
  P<CFileSystemHub> hub = new CFileSystemHub();
  // Passes calls on to the local file system but offers no quick look at the type, so the answer
  // has to be found the general way.
  P<strxtest::CForwardingFileSystem> forwarding = new strxtest::CForwardingFileSystem(local.get());
  const struct {
    const char* name;
    IFileInfoBase::Type type;
  } cases[] = {{"folder", IFileInfoBase::typeFolder},     {"file", IFileInfoBase::typeFile},
               {"to-file", IFileInfoBase::typeSymLink},   {"to-folder", IFileInfoBase::typeSymLink},
               {"dangling", IFileInfoBase::typeSymLink},  {"fifo", IFileInfoBase::typeOther},
               {"missing", IFileInfoBase::typeUnknown},   {"file/below", IFileInfoBase::typeUnknown},
               {"to-folder/below", IFileInfoBase::typeUnknown}};
  for (const auto& c : cases) {
    const CURI uri = base << c.name;
    // Through the fast look, a hub, and a file system that offers none.
    for (IFileSystem* fs : {static_cast<IFileSystem*>(local.get()), static_cast<IFileSystem*>(hub.get()),
                            static_cast<IFileSystem*>(forwarding.get())})
      EXPECT_EQ(itemTypeAt(fs, uri), c.type) << c.name;
    // The information is asked only for items that exist; there, both ways must give the same
    // type.
    if (c.type != IFileInfoBase::typeUnknown) {
      EXPECT_EQ(local->getFileInfo(uri, false)->getType(), c.type) << c.name;
    }
  }
}

TEST_F(Files, UnlinkFolderGetsPastReadOnlyFolders) {
  std::filesystem::create_directories(host("ro/inner/deep"));
  writeFile(host("ro/inner/deep/f"), "x");
  writeFile(host("ro/inner/g"), "y");
  // The inner folder is closed last, since without access to it a plain user could no longer reach
  // deep. With 0500 entries cannot be deleted, and with 0000 the folder cannot even be listed.
  chmod(host("ro/inner/deep").c_str(), 0500);
  chmod(host("ro/inner").c_str(), 0000);
  chmod(work().str().c_str(), 0755);
  chmod(root().str().c_str(), 0755);
  chmod((root() / "drives.ini").c_str(), 0644);
  if (geteuid() == 0) {
    // Root passes every permission check; the folders must be a plain user's.
    for (const char* p : {"ro", "ro/inner", "ro/inner/deep", "ro/inner/deep/f", "ro/inner/g"})
      ASSERT_EQ(lchown(host(p).c_str(), 65534, 65534), 0);
    // Removing ro changes the folder that holds it, so the plain user needs that one as well.
    ASSERT_EQ(chown(work().str().c_str(), 65534, 65534), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    try {
      unlinkFolder(win("ro"));
    } catch (const CError&) {
      // Told apart from 77: the removal itself has failed, which fails the test instead of
      // skipping it.
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to a plain user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(host("ro")));
}

// A folder 45 levels deep, far longer as a path than the host takes at once:
// the local file system reaches everything in it folder by folder, so the
// contract holds there, and so do information, meta data, named streams,
// links, listing and removal.
TEST_F(Files, PathsLongerThanTheHostTakesWorkAsAnyOther) {
  std::string deep = "deep";
  // 45 names of 100 characters with a separator each make 4545 characters. Each name is within
  // what a file system takes, but the whole path is over the 4096 checked below.
  for (int i = 0; i < 45; ++i) deep += "\\" + std::string(100, char('a' + i % 26));
  ASSERT_TRUE(ensureFolderExists(win(deep)));
  ASSERT_GT(toHostPath(win(deep)).size(), 4096u);
  EXPECT_TRUE(folderExists(win(deep)));
  P<CFileSystem> fs = new CFileSystem();
  const CURI folder(win(deep), false);
  // Has to leave the folder empty, since the listing further down expects just the three names
  // made here.
  strxtest::expectFileSystemContract(*fs, folder);

  const CURI file = folder << String("file");
  {
    P<IIOStream> out = fs->createStream(file, IIOStream::accessWrite, TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist));
    out->write("deep data", 9);
    out->close();
  }
  P<IFileMetaModifier> meta = fs->createMetaModifier(file, false);
  meta->setDataModifiedTime(CTime::fromMicros(1600000000123456));
  meta->setCreatedTime(CTime::fromMicros(1500000000000000));
  meta->setHidden(true);
  meta->setUnixMode(0640);
  meta->applyCachedChanges();
  P<IFileInfoBase> info = fs->getFileInfo(file, false);
  EXPECT_TRUE(info->isFile());
  EXPECT_EQ(info->getSize(), 9);
  EXPECT_EQ(info->getDataModifiedTime().toMicros(), 1600000000123456);
  EXPECT_EQ(info->getCreatedTime().toMicros(), 1500000000000000);
  EXPECT_TRUE(info->getWindowsAttributes() & IFileInfoBase::attrHidden);
  EXPECT_EQ(info->getUnixMode() & 07777, 0640u);
  // The mode holds the file type as well: 0100000 for a regular file and 0640 for the permissions
  // set above.
  EXPECT_EQ(fs->getNativeMetaData(file, false, String("mode"))->values.get("mode"), toString(int64_t(0100640)));
  {
    // A named stream is stored beside the file's own data: the size stays 9, and the stream is not
    // listed as an item of the folder.
    P<IIOStream> named = fs->createSubDataStream(file, String("side"), IIOStream::accessWrite, TFlags<IIOStream::Flags>());
    named->write("named", 5);
    named->close();
    P<IIOStream> back = fs->createSubDataStream(file, String("side"), IIOStream::accessRead, TFlags<IIOStream::Flags>());
    char buf[8] = {};
    EXPECT_EQ(back->readLax(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "named");
  }
  fs->createFileSymLink(CURI(String("file")), folder << String("link"));
  EXPECT_EQ(fs->getFileInfo(folder << String("link"), false)->getSymLinkTargetPath(), String("file"));
  // With true the link is followed, so this is the size of file; with false, as above, the link
  // itself is described.
  EXPECT_EQ(fs->getFileInfo(folder << String("link"), true)->getSize(), 9);
  fs->createFileHardLink(file, folder << String("hard"));
  // file and hard are now two names for the same data.
  EXPECT_EQ(fs->getFileInfo(file, false)->getHardLinkCount(), 2);
  fs->moveFileOrFolder(folder << String("hard"), folder << String("moved"), false);
  std::vector<std::string> names;
  for (P<IFolderContentsIterator> it = fs->getFolderContents(folder); it->nextItem();) names.push_back(it->getItemName().toUTF8());
  // hard was renamed to moved, so it must not be listed under its old name as well.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "link", "moved"}));
  fs->deleteSymLink(folder << String("link"));
  fs->deleteFile(folder << String("moved"), false);
  EXPECT_FALSE(fs->isFolderEmpty(folder));
  EXPECT_GT(fs->getFreeSpaceInFolder(folder), 0);

  // Starts at the top, so the removal has to find its own way down through all 45 levels.
  fs->unlinkFolder(CURI(win("deep"), false));
  EXPECT_FALSE(pathExists(win("deep")));
}

// The local file system keeps the contract every file system keeps. The
// sysfs root refuses new files, even to root.
TEST_F(Files, LocalFileSystemKeepsTheFileSystemContract) {
  ASSERT_TRUE(ensureFolderExists(win("contract")));
  P<CFileSystem> fs = new CFileSystem();
  // Drive C: is the host's /, so this is /sys. Where that is not mounted, an empty URI is handed
  // over in its place.
  const CURI denied =
      std::filesystem::exists("/sys/kernel") ? CURI(TPathImpl<CWindowsPathTraits>(u"C:\\sys"), false) : CURI();
  strxtest::expectFileSystemContract(*fs, CURI(win("contract"), false), denied);
}
