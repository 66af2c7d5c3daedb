/*
 * Exercises a file system wrapper that counts calls by kind and throws at a chosen one, with an
 * in-memory file system as its target. The first test drives the wrapper from a table whose index
 * doubles as the FileSystemCall value: one pass without a planned failure checks the counts, the
 * next plans a failure for each kind in turn. The second test does the same for stream calls,
 * which are counted and failed through the file system that opened the stream. What the target
 * holds afterwards shows whether a failed call got through to it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/MemoryFileSystem.h"

using basq::CFileSystemError;
using basq::CURI;
using basq::IIOStream;
using basq::P;
using basq::String;
using strxtest::FileSystemCall;
using strxtest::StreamCall;
using Flags = basq::TFlags<IIOStream::Flags>;

namespace {

const CURI kWork(String("file:///M:/work"));

CURI at(const char* name) { return kWork << String(name); }

// Builds a separate file system on each call, so nothing that one round creates or deletes is seen
// by the next. The seven bytes in "file" are what the read test expects back.
P<strxtest::CMemoryFileSystem> fresh() {
  P<strxtest::CMemoryFileSystem> fs = new strxtest::CMemoryFileSystem;
  fs->ensureFolderExists(kWork, 0777);
  P<IIOStream> s = fs->createStream(at("file"), IIOStream::accessWrite, Flags());
  s->write("content", 7);
  return fs;
}

// One call of each kind, in slot order; errors of the target are expected
// for some (links are not supported) and do not matter here.
std::vector<std::function<void(basq::IFileSystem&)>> oneOfEach() {
  // Stays empty, in keeping with the 0 that backgroundStore is given below.
  basq::CBufferStream* input = new basq::CBufferStream;
  P<basq::CBufferStream> keep(input);
  // An entry's position is cast to FileSystemCall, so a new kind needs its entry at the same place
  // as in the enum. Run in sequence, entries also build on earlier ones: "bgfolder" is created
  // before it is moved, "empty" is made before deleteFile takes it, and "hard" must survive the
  // deleteSymLink call because moveFileOrFolder later turns it into "moved".
  return {
      [](basq::IFileSystem& fs) { fs.setLoginManager(nullptr); },
      [keep](basq::IFileSystem& fs) { fs.backgroundStore(at("stored"), 0, keep, true, nullptr); },
      [](basq::IFileSystem& fs) { fs.backgroundCreateFolder(at("bgfolder"), 0777, nullptr); },
      [](basq::IFileSystem& fs) { fs.backgroundMoveFileOrFolder(at("bgfolder"), at("bgmoved"), false, nullptr); },
      [](basq::IFileSystem& fs) { fs.backgroundDeleteFile(at("stored"), nullptr); },
      [](basq::IFileSystem& fs) { fs.getFileInfo(at("file"), false); },
      [](basq::IFileSystem& fs) { fs.createMetaModifier(at("file"), false); },
      [](basq::IFileSystem& fs) { fs.getFileSectorSize(at("file")); },
      [](basq::IFileSystem& fs) { fs.getFolderContents(kWork); },
      [](basq::IFileSystem& fs) { fs.createStream(at("file"), IIOStream::accessRead, Flags()); },
      [](basq::IFileSystem& fs) { fs.createSubDataStream(at("file"), String("s"), IIOStream::accessWrite, Flags()); },
      [](basq::IFileSystem& fs) { fs.createFolder(at("folder"), 0777); },
      [](basq::IFileSystem& fs) { fs.ensureFolderExists(at("deep/er"), 0777); },
      [](basq::IFileSystem& fs) { fs.ensureFileExists(at("empty")); },
      [](basq::IFileSystem& fs) { fs.createFileHardLink(at("file"), at("hard")); },
      [](basq::IFileSystem& fs) { fs.createFolderHardLink(at("folder"), at("hardfolder")); },
      [](basq::IFileSystem& fs) { fs.createFileSymLink(at("file"), at("sym")); },
      [](basq::IFileSystem& fs) { fs.createFolderSymLink(at("folder"), at("symfolder")); },
      [](basq::IFileSystem& fs) { fs.fileExists(at("file")); },
      [](basq::IFileSystem& fs) { fs.folderExists(at("folder")); },
      [](basq::IFileSystem& fs) { fs.pathExists(at("file")); },
      [](basq::IFileSystem& fs) { fs.quickCheckFolderAccessible(kWork); },
      [](basq::IFileSystem& fs) { fs.isFolderEmpty(at("folder")); },
      [](basq::IFileSystem& fs) { fs.deleteFile(at("empty"), false); },
      [](basq::IFileSystem& fs) { fs.deleteSymLink(at("hard")); },
      [](basq::IFileSystem& fs) { fs.deleteEmptyFolder(at("folder"), false); },
      [](basq::IFileSystem& fs) { fs.unlinkFolder(at("deep")); },
      [](basq::IFileSystem& fs) { fs.getVolumeRootPath(at("file")); },
      [](basq::IFileSystem& fs) { fs.createUniqueFilename(kWork, String("u")); },
      [](basq::IFileSystem& fs) { fs.createUniqueFolderName(kWork, String("v")); },
      [](basq::IFileSystem& fs) { fs.moveFileOrFolder(at("hard"), at("moved"), false); },
      [](basq::IFileSystem& fs) { fs.copyFile(at("file"), at("copy"), false); },
      [](basq::IFileSystem& fs) { fs.getFreeSpaceInFolder(kWork); },
      [](basq::IFileSystem& fs) { fs.getAccountOrUserNameUsedForAccess(kWork); },
      [](basq::IFileSystem& fs) { fs.getNativeMetaData(at("file"), false, String()); },
  };
}

}  // namespace

TEST(FailingFileSystem, CountsEveryOneOfTheCallsAndFailsTheChosenOne) {
  const auto calls = oneOfEach();
  // An ASSERT, because the loops below cast each index to a kind: with a missing or extra entry,
  // the names and counts would belong to the wrong calls.
  ASSERT_EQ(int(calls.size()), strxtest::kFileSystemCallCount);
  // Each call reaches the target and counts once under its own kind.
  P<strxtest::CMemoryFileSystem> target = fresh();
  P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(target);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(strxtest::nameOf(FileSystemCall(i)));
    try {
      calls[i](*fs);
    } catch (const CFileSystemError& e) {
      // Returning normally is fine too; of the file system errors, only notSupported is accepted
      // from the target.
      EXPECT_EQ(e.getProblem(), CFileSystemError::notSupported) << e.getMessage().toUTF8();
    }
    // After call i, kinds 0 to i stand at 1 and the later ones at 0: with i = 2, kinds 0, 1 and 2
    // give 1 and kind 3 gives 0. A call counted twice, or under a second kind as well, shows up
    // here, and a call that the target refused must still count.
    for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(fs->getCount(FileSystemCall(k)), k <= i ? 1 : 0) << k;
  }
  EXPECT_TRUE(target->fileExists(at("copy")));
  EXPECT_TRUE(target->fileExists(at("moved")));

  // A planned failure strikes before the target sees the call.
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(strxtest::nameOf(FileSystemCall(i)));
    // A new wrapper starts its counts at zero, so n = 1 means the very next call of that kind.
    P<strxtest::CFailingFileSystem> failing = new strxtest::CFailingFileSystem(fresh());
    failing->failNth(FileSystemCall(i), 1, strxtest::throwProblem(CFileSystemError::deviceLost));
    try {
      calls[i](*failing);
      // Does not leave the test, so the remaining kinds are still tried.
      ADD_FAILURE() << "no error";
    } catch (const CFileSystemError& e) {
      // deviceLost tells the planned error from the target's own: a symbolic link call that
      // reached the target would report notSupported instead.
      EXPECT_EQ(e.getProblem(), CFileSystemError::deviceLost);
      EXPECT_NE(e.getMessage().toUTF8().find(strxtest::nameOf(FileSystemCall(i))), std::string::npos);
    }
  }
  P<strxtest::CMemoryFileSystem> untouched = fresh();
  P<strxtest::CFailingFileSystem> failing = new strxtest::CFailingFileSystem(untouched);
  // Without a third argument the wrapper chooses the error. The plan strikes once: createFolder
  // number 1 passes, number 2 throws, and number 3 passes again.
  failing->failNth(FileSystemCall::createFolder, 2);
  failing->createFolder(at("first"), 0777);
  EXPECT_THROW(failing->createFolder(at("second"), 0777), CFileSystemError);
  failing->createFolder(at("third"), 0777);
  EXPECT_FALSE(untouched->folderExists(at("second")));
  EXPECT_TRUE(untouched->folderExists(at("third")));
}

TEST(FailingFileSystem, StreamsShareThePlanAndALoopReachesEveryCall) {
  // Three writes in two streams: the loop fails each in turn, and the write
  // that fails never reaches the file.
  const auto save = [](basq::IFileSystem& fs) {
    P<IIOStream> one = fs.createStream(at("one"), IIOStream::accessWrite, Flags());
    one->write("a", 1);
    one->write("b", 1);
    P<IIOStream> two = fs.createStream(at("two"), IIOStream::accessWrite, Flags());
    two->write("c", 1);
  };
  std::vector<std::string> seen;
  // Each round plans a failure at write n and returns how many writes were counted. Rounds 1, 2
  // and 3 return 1, 2 and 3; round 4 still returns 3, so its failure never came due and the loop
  // ends with 3 struck.
  const int struck = strxtest::forEachNthCall([&](int n) {
    P<strxtest::CMemoryFileSystem> target = fresh();
    P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(target);
    fs->failNth(StreamCall::write, n);
    try {
      save(*fs);
    } catch (const CFileSystemError&) {
    }
    std::string got;
    for (const char* name : {"one", "two"}) {
      // "two" is missing when write 1 or 2 failed, since save stops before opening it.
      if (!target->fileExists(at(name))) continue;
      // Reads from the target directly, so checking the result neither counts as a call nor meets
      // the plan.
      P<IIOStream> in = target->createStream(at(name), IIOStream::accessRead, Flags());
      std::string text(size_t(in->getLength()), '\0');
      in->read(text.data(), int64_t(text.size()));
      got += text;
    }
    seen.push_back(got);
    return fs->getCount(StreamCall::write);
  });
  EXPECT_EQ(struck, 3);
  // Round 3 leaves "two" created but empty, hence "ab"; the last entry comes from the round in
  // which nothing failed.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "ab", "abc"}));

  P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(fresh());
  P<IIOStream> in = fs->createStream(at("file"), IIOStream::accessRead, Flags());
  // Planned after the stream was opened, and it must still reach that stream.
  fs->failNth(StreamCall::read, 1, strxtest::throwProblem(CFileSystemError::badSectors));
  char buf[7];
  try {
    in->read(buf, 7);
    FAIL();
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::badSectors);
  }
  // The failed read must not have moved the position: this one gets all seven bytes from the
  // start.
  in->read(buf, 7);
  EXPECT_EQ(std::string(buf, 7), "content");
  // The read that threw is counted as well.
  EXPECT_EQ(fs->getCount(StreamCall::read), 2);
}
