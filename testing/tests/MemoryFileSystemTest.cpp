/*
 * Checks the in-memory file system that other tests use as their target. A shared contract runs
 * against it directly and through two wrappers; the other tests cover name comparison, limited
 * capacity, links, named streams, cached metadata changes, delete on close and background
 * operations. Each test starts from its own freshMemoryFS, and problemOf turns a thrown file
 * system error into a number that can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "basq/Error.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/MemoryFileSystem.h"

using basq::CFileSystemError;
using basq::CURI;
using basq::IIOStream;
using basq::P;
using basq::String;
using strxtest::CMemoryFileSystem;
using Flags = basq::TFlags<IIOStream::Flags>;

namespace {

const CURI kMemoryWork(String("file:///M:/work"));
const CURI kLocked(String("file:///M:/locked"));

P<CMemoryFileSystem> freshMemoryFS() {
  P<CMemoryFileSystem> fs = new CMemoryFileSystem;
  fs->ensureFolderExists(kMemoryWork, 0777);
  // The folder is only marked as denied here, not created; the contract receives it as the place
  // where access is refused.
  fs->setDenied(kLocked);
  return fs;
}

// Opens the file anew, so reading begins at its start, and sizes the buffer from the stream's
// length.
std::string read(basq::IFileSystem& fs, const CURI& uri) {
  P<IIOStream> in = fs.createStream(uri, IIOStream::accessRead, Flags());
  std::string out(size_t(in->getLength()), '\0');
  in->read(out.data(), int64_t(out.size()));
  return out;
}

// The flags go straight to createStream; a caller that replaces longer or older content passes
// flagTruncate.
void write(basq::IFileSystem& fs, const CURI& uri, const std::string& text, Flags flags = Flags()) {
  P<IIOStream> out = fs.createStream(uri, IIOStream::accessWrite, flags);
  out->write(text.data(), int64_t(text.size()));
  out->close();
}

// Gives -1 when f throws nothing, so a comparison with an expected problem fails in that case too.
// Exceptions of other types pass through to the test.
int problemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CFileSystemError& e) {
    return e.getProblem();
  }
  return -1;
}

}  // namespace

// Each block has a file system of its own, so what one contract run leaves behind cannot affect
// the next.
TEST(MemoryFileSystem, KeepsTheContractDirectlyAndThroughTheWrappers) {
  {
    P<CMemoryFileSystem> fs = freshMemoryFS();
    strxtest::expectFileSystemContract(*fs, kMemoryWork, kLocked);
  }
  {
    P<strxtest::CForwardingFileSystem> fs = new strxtest::CForwardingFileSystem(freshMemoryFS());
    strxtest::expectFileSystemContract(*fs, kMemoryWork, kLocked);
  }
  {
    P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(freshMemoryFS());
    strxtest::expectFileSystemContract(*fs, kMemoryWork, kLocked);
    // Shows that the contract's calls really went through the counting wrapper.
    EXPECT_GT(fs->getCount(strxtest::FileSystemCall::createStream), 5);
  }
}

TEST(MemoryFileSystem, NamesCompareAsOnWindowsAndKeepTheirCase) {
  P<CMemoryFileSystem> fs = freshMemoryFS();
  write(*fs, kMemoryWork << String("Report.TXT"), "r");
  EXPECT_TRUE(fs->fileExists(kMemoryWork << String("report.txt")));
  // Drive letter, folder and file name all differ in case from what was written, so the whole path
  // has to compare without regard to case.
  EXPECT_TRUE(fs->fileExists(CURI(String("file:///m:/WORK/REPORT.txt"))));
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(kMemoryWork);
  ASSERT_TRUE(it->nextItem());
  EXPECT_EQ(it->getItemName(), String("Report.TXT"));
  EXPECT_FALSE(it->nextItem());
  // Roots are folders of their own and cannot be replaced.
  EXPECT_TRUE(fs->folderExists(CURI(String("file:///Q:/"))));
  // Nobody created Q: here, yet its root exists; opening it as a file for writing is denied.
  EXPECT_EQ(problemOf([&] { fs->createStream(CURI(String("file:///Q:/")), IIOStream::accessWrite, Flags()); }),
            CFileSystemError::accessDenied);
}

TEST(MemoryFileSystem, RunsOutOfRoomWithoutWritingHalf) {
  P<CMemoryFileSystem> fs = freshMemoryFS();
  // The figures: 8 of 10 bytes go to "a", leaving 2. Writing 3 fails and must leave the length of
  // "b" at 0, not 2; copying the 8 bytes of "a" fails too; writing 2 then fits exactly and leaves
  // 0.
  fs->setCapacity(10);
  write(*fs, kMemoryWork << String("a"), "12345678");
  EXPECT_EQ(fs->getFreeSpaceInFolder(kMemoryWork), 2);
  P<IIOStream> out = fs->createStream(kMemoryWork << String("b"), IIOStream::accessWrite, Flags());
  try {
    out->write("abc", 3);
    FAIL() << "no error";
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::insufficientSpace);
  }
  EXPECT_EQ(out->getLength(), 0);
  EXPECT_EQ(problemOf([&] { fs->copyFile(kMemoryWork << String("a"), kMemoryWork << String("c"), false); }),
            CFileSystemError::insufficientSpace);
  // The same stream must stay usable after its failed write.
  out->write("ab", 2);
  EXPECT_EQ(fs->getFreeSpaceInFolder(kMemoryWork), 0);
}

TEST(MemoryFileSystem, LinksStreamsMetaDataAndBackgroundOperations) {
  P<CMemoryFileSystem> fs = freshMemoryFS();
  const CURI a = kMemoryWork << String("a"), linked = kMemoryWork << String("linked");
  write(*fs, a, "one");
  fs->createFileHardLink(a, linked);
  // Written through one name and read through the other: both must lead to the same content.
  write(*fs, a, "two", Flags(IIOStream::flagTruncate));
  EXPECT_EQ(read(*fs, linked), "two");
  EXPECT_EQ(fs->getFileInfo(a, false)->getHardLinkCount(), 2);
  EXPECT_EQ(problemOf([&] { fs->createFileSymLink(a, kMemoryWork << String("sym")); }), CFileSystemError::notSupported);

  {
    P<IIOStream> named = fs->createSubDataStream(a, String("Zone.Identifier"), IIOStream::accessWrite, Flags());
    named->write("z", 1);
  }
  EXPECT_EQ(read(*fs, a), "two");
  // The stream was created as "Zone.Identifier", so names of streams ignore case as well.
  EXPECT_EQ(fs->createSubDataStream(a, String("zone.identifier"), IIOStream::accessRead, Flags())->getLength(), 1);

  P<basq::IFileMetaModifier> meta = fs->createMetaModifier(a, false);
  meta->setDataModifiedTime(basq::CTime::fromMicros(1000));
  meta->setReadOnly(true);
  // The setters only collect changes; the file shows them once applyCachedChanges has run.
  EXPECT_FALSE(fs->getFileInfo(a, false)->isReadOnly());
  meta->applyCachedChanges();
  EXPECT_TRUE(fs->getFileInfo(a, false)->isReadOnly());
  EXPECT_EQ(fs->getFileInfo(a, false)->getDataModifiedTime(), basq::CTime::fromMicros(1000));
  EXPECT_EQ(problemOf([&] { write(*fs, a, "x"); }), CFileSystemError::accessDenied);

  {
    // The block ends the stream's life: the file is there while the stream is open and gone
    // afterwards.
    P<IIOStream> temp =
        fs->createStream(kMemoryWork << String("temp"), IIOStream::accessWrite, Flags(IIOStream::flagDeleteOnClose));
    temp->write("t", 1);
    EXPECT_TRUE(fs->fileExists(kMemoryWork << String("temp")));
  }
  EXPECT_FALSE(fs->fileExists(kMemoryWork << String("temp")));

  basq::CBufferStream input;
  input.write("stored", 6);
  // Back to the start, as writing left the position behind the six bytes that are to be stored.
  input.seek(0);
  P<basq::IBackgroundOp> op = fs->backgroundStore(kMemoryWork << String("s"), 6, &input, false, nullptr);
  EXPECT_TRUE(op->hasFinished());
  op->throwErrorIfFailed();
  EXPECT_EQ(read(*fs, kMemoryWork << String("s")), "stored");
  // A background call reports its failure through the returned operation: the call itself must not
  // throw, throwErrorIfFailed does.
  op = fs->backgroundDeleteFile(kMemoryWork << String("none"), nullptr);
  EXPECT_THROW(op->throwErrorIfFailed(), CFileSystemError);
  const CURI unique = fs->createUniqueFilename(kMemoryWork, String("tmp-"));
  // The name comes back with its file already created, which keeps it taken.
  EXPECT_TRUE(fs->fileExists(unique));
  EXPECT_TRUE(unique.getName().startsWith(String("tmp-")));
}
