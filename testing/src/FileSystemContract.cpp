/*
 * Runs one fixed series of checks against a file system given by its interface and reports through
 * GoogleTest. The blocks build on each other: a.bin is written first, read past its end,
 * truncated, then renamed to b.bin, which the listing expects and the delete block removes. The
 * folder must exist and be empty at the start, and the last check wants it empty again. The
 * helpers turn a thrown error into a number and whole files or folders into values that can be
 * compared.
 */
#include "strxtest/FileSystemContract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "basq/Error.h"

namespace strxtest {

using basq::CFileSystemError;
using basq::CURI;
using basq::IIOStream;
using basq::P;
using basq::String;
using Flags = basq::TFlags<IIOStream::Flags>;

namespace {

// The problem of the CFileSystemError that f throws; -1 when it throws
// none, -2 for another error.
int problemOf(const std::function<void()>& f) {
  try {
    // Something thrown that is no std::exception is not caught here and reaches the test itself.
    f();
  } catch (const CFileSystemError& e) {
    return e.getProblem();
  } catch (const std::exception&) {
    return -2;
  }
  return -1;
}

void writeFile(basq::IFileSystem& fs, const CURI& uri, const std::string& bytes) {
  P<IIOStream> out = fs.createStream(uri, IIOStream::accessWrite, Flags(IIOStream::flagTruncate));
  out->write(bytes.data(), int64_t(bytes.size()));
  out->close();
}

std::string readFile(basq::IFileSystem& fs, const CURI& uri) {
  P<IIOStream> in = fs.createStream(uri, IIOStream::accessRead, Flags());
  std::string out;
  char buf[8192];
  // A short read does not end the loop, only a count of zero or less does. With full reads, 100000
  // bytes come as twelve blocks of 8192 and a rest of 1696.
  for (int64_t n; (n = in->readLax(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  in->close();
  return out;
}

std::vector<std::pair<std::string, int>> listing(basq::IFileSystem& fs, const CURI& folder) {
  std::vector<std::pair<std::string, int>> out;
  P<basq::IFolderContentsIterator> it = fs.getFolderContents(folder);
  while (it->nextItem()) out.emplace_back(it->getItemName().toUTF8(), it->getItemInfo()->getType());
  // The contract asks for no order of entries, so they are sorted by name, then type, before the
  // comparison.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void expectFileSystemContract(basq::IFileSystem& fs, const CURI& folder, const CURI& denied) {
  SCOPED_TRACE("file-system contract in " + folder.toString(true).toUTF8());
  // ASSERT leaves the function at once, so none of the writes and deletes below run in a folder
  // that is missing or already in use.
  ASSERT_TRUE(fs.folderExists(folder));
  ASSERT_TRUE(fs.isFolderEmpty(folder));
  const CURI a = folder << String("a.bin"), b = folder << String("b.bin"), sub = folder << String("sub");
  const CURI missing = folder << String("missing");

  {
    SCOPED_TRACE("create and write");
    std::string data;
    for (int i = 0; i < 100000; ++i) data += char('a' + i % 26);
    P<IIOStream> out = fs.createStream(a, IIOStream::accessWrite, Flags(IIOStream::flagCreate));
    out->write(data.data(), 60000);
    // The second part must go on at 60000 by itself, which shows that a write moves the position.
    out->write(data.data() + 60000, int64_t(data.size()) - 60000);
    // The write at 3 must replace "def" in place and keep the length at 100000; the expected text
    // gets the same change below.
    out->seek(3);
    out->write("XYZ", 3);
    out->close();
    data.replace(3, 3, "XYZ");
    EXPECT_TRUE(fs.fileExists(a));
    EXPECT_FALSE(fs.folderExists(a));
    EXPECT_TRUE(fs.pathExists(a));
    P<basq::IFileInfoBase> info = fs.getFileInfo(a, true);
    EXPECT_EQ(info->getType(), basq::IFileInfoBase::typeFile);
    EXPECT_EQ(info->getSize(), int64_t(data.size()));
    EXPECT_EQ(readFile(fs, a), data);
  }
  {
    SCOPED_TRACE("read past the end");
    P<IIOStream> in = fs.createStream(a, IIOStream::accessRead, Flags());
    const int64_t length = in->getLength();
    EXPECT_EQ(length, 100000);
    char buf[16];
    // Three bytes remain from 99997, so a lax read of 16 gives 3 and the next gives 0. The strict
    // read needs the seek again, and must throw since it cannot fill its 16 bytes.
    in->seek(length - 3);
    EXPECT_EQ(in->readLax(buf, sizeof buf), 3);
    EXPECT_EQ(in->readLax(buf, sizeof buf), 0);
    in->seek(length - 3);
    EXPECT_THROW(in->read(buf, sizeof buf), basq::CIOError);
    in->close();
  }
  {
    SCOPED_TRACE("exclusive create and truncate");
    EXPECT_EQ(problemOf([&] { fs.createStream(a, IIOStream::accessWrite, Flags(IIOStream::flagMustNotExist)); }),
              CFileSystemError::alreadyExists);
    writeFile(fs, a, "new");
    EXPECT_EQ(readFile(fs, a), "new");
  }
  {
    SCOPED_TRACE("rename over");
    writeFile(fs, b, "B");
    EXPECT_EQ(problemOf([&] { fs.moveFileOrFolder(b, a, false); }), CFileSystemError::alreadyExists);
    // A refused rename must leave both files as they were.
    EXPECT_EQ(readFile(fs, a), "new");
    EXPECT_EQ(readFile(fs, b), "B");
    fs.moveFileOrFolder(b, a, true);
    EXPECT_EQ(readFile(fs, a), "B");
    EXPECT_FALSE(fs.pathExists(b));
    fs.moveFileOrFolder(a, b, false);
    EXPECT_FALSE(fs.pathExists(a));
    EXPECT_EQ(readFile(fs, b), "B");
  }
  {
    SCOPED_TRACE("folders and listing");
    fs.createFolder(sub, 0777);
    EXPECT_EQ(problemOf([&] { fs.createFolder(sub, 0777); }), CFileSystemError::alreadyExists);
    EXPECT_FALSE(fs.ensureFolderExists(sub, 0777));
    // True means that something was created, here both x and y; the call for sub above gives false
    // because it was there.
    EXPECT_TRUE(fs.ensureFolderExists(sub << String("x") << String("y"), 0777));
    EXPECT_TRUE(fs.folderExists(sub << String("x")));
    fs.ensureFileExists(sub << String("f"));
    EXPECT_TRUE(fs.fileExists(sub << String("f")));
    EXPECT_FALSE(fs.isFolderEmpty(sub));
    // Just the direct entries count: x and f inside sub must not appear.
    const std::vector<std::pair<std::string, int>> expected{{"b.bin", basq::IFileInfoBase::typeFile},
                                                            {"sub", basq::IFileInfoBase::typeFolder}};
    EXPECT_EQ(listing(fs, folder), expected);
  }
  {
    SCOPED_TRACE("delete");
    EXPECT_EQ(problemOf([&] { fs.deleteEmptyFolder(sub, false); }), CFileSystemError::folderNotEmpty);
    fs.deleteFile(b, false);
    EXPECT_FALSE(fs.pathExists(b));
    EXPECT_EQ(problemOf([&] { fs.deleteFile(b, false); }), CFileSystemError::notFound);
    EXPECT_EQ(problemOf([&] { fs.deleteFile(b, true); }), -1);
    fs.deleteEmptyFolder(sub << String("x") << String("y"), false);
    // The folder is gone by now, so this shows that ignoreNotFound turns a missing folder into
    // success.
    EXPECT_EQ(problemOf([&] { fs.deleteEmptyFolder(sub << String("x") << String("y"), true); }), -1);
    // sub still holds x and f here, so unlinkFolder has to remove a folder with its contents.
    fs.unlinkFolder(sub);
    EXPECT_FALSE(fs.pathExists(sub));
    EXPECT_TRUE(fs.isFolderEmpty(folder));
  }
  {
    SCOPED_TRACE("a missing path is problem 1");
    // Each call must fail by itself. For the listing that means getFolderContents has to throw, as
    // no iterator is ever advanced here.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"read", [&] { fs.createStream(missing, IIOStream::accessRead, Flags()); }},
        {"write in a missing folder",
         [&] { fs.createStream(missing << String("x"), IIOStream::accessWrite, Flags(IIOStream::flagCreate)); }},
        {"information", [&] { fs.getFileInfo(missing, true); }},
        {"listing", [&] { fs.getFolderContents(missing); }},
        {"rename", [&] { fs.moveFileOrFolder(missing, folder << String("other"), false); }},
        {"delete", [&] { fs.deleteFile(missing, false); }},
        {"folder in a missing folder", [&] { fs.createFolder(missing << String("x"), 0777); }},
    };
    for (const auto& [what, call] : calls) EXPECT_EQ(problemOf(call), CFileSystemError::notFound) << what;
    EXPECT_FALSE(fs.pathExists(missing));
  }
  // An empty denied URI skips this part, for file systems that have no refused place to offer.
  if (!denied.isEmpty()) {
    SCOPED_TRACE("a refused place is problem 5");
    EXPECT_EQ(problemOf([&] {
                fs.createStream(denied << String("strxtest-denied"), IIOStream::accessWrite,
                                Flags(IIOStream::flagCreate));
              }),
              CFileSystemError::accessDenied);
  }
  EXPECT_TRUE(fs.isFolderEmpty(folder));
}

}  // namespace strxtest
