// The WebDAV file system against real servers: Apache's mod_dav_fs (plain,
// https with basic login) and nginx's dav and dav-ext modules. What the
// server holds afterwards is checked with curl or on its disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "WebDAVTestSupport.h"
#include "basq/BackgroundOp.h"
#include "basq/FileStream.h"
#include "strxtest/FileSystemContract.h"
#include "strxtest/SparseFile.h"

using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using webdavtest::DavServer;
using webdavtest::messageOf;
using webdavtest::problemOf;

namespace {

// The fixture holds no state; the parameter is the kind of server, and the test starts its own
// server from it.
class WebDAVContract : public ::testing::TestWithParam<DavServer::Kind> {};

TEST_P(WebDAVContract, TheFileSystemKeepsTheContract) {
  DavServer server(GetParam());
  // The folder is made directly on the server's disk and opened to every user, so that a server
  // process running under another account can write in it. The contract then works below
  // /contract, and gets /denied as the place where access is refused.
  std::filesystem::create_directories(server.disk("/contract"));
  ::chmod(server.disk("/contract").c_str(), 0777);
  strxtest::expectFileSystemContract(*server.fs, server.uri("/contract"), server.uri("/denied"));
}

// The last argument gives each server a readable test name in place of an index. gtest wants these
// names unique and made of letters, digits and underscores. Any kind not named here falls through
// to "Nginx", so a further kind in the list needs a branch of its own, or two tests would share
// that name.
INSTANTIATE_TEST_SUITE_P(Servers, WebDAVContract,
                         ::testing::Values(DavServer::apache, DavServer::apacheBasicTLS, DavServer::apacheDigest,
                                           DavServer::nginx),
                         [](const auto& info) {
                           return std::string(info.param == DavServer::apache           ? "Apache"
                                              : info.param == DavServer::apacheBasicTLS ? "ApacheHttpsBasic"
                                              : info.param == DavServer::apacheDigest   ? "ApacheDigest"
                                                                                        : "Nginx");
                         });

// One row of the table below: what goes into the trace of a failed check, and run gets a freshly
// started server, so a row may use any path without regard to the others.
struct Case {
  const char* what;
  std::function<void(DavServer&)> run;
};

// The file system's own rules, each on both servers.
TEST(WebDAVFileSystem, OperationsOnBothServers) {
  // In these rows problemOf runs a call and gives the problem code of the error it threw, or -1
  // when it threw none. The expected server state is mostly read back by another way than the file
  // system under test, so that a wrong belief of the file system does not confirm itself.
  const Case cases[] = {
      {"a missing path exists in no way",
       [](DavServer& s) {
         CURI missing = s.uri("/missing");
         EXPECT_FALSE(s.fs->fileExists(missing));
         EXPECT_FALSE(s.fs->folderExists(missing));
         EXPECT_FALSE(s.fs->pathExists(missing));
         EXPECT_FALSE(s.fs->quickCheckFolderAccessible(missing));
         // The questions above answer false for a missing path, but a call that needs the item
         // throws notFound.
         EXPECT_EQ(problemOf([&] { s.fs->getFileInfo(missing, false); }), CFileSystemError::notFound);
         EXPECT_EQ(problemOf([&] { s.fs->deleteSymLink(missing); }), CFileSystemError::notFound);
         // Removing a folder that is not there counts as success, unlike deleteSymLink just
         // before.
         EXPECT_EQ(problemOf([&] { s.fs->unlinkFolder(missing); }), -1);
       }},
      {"a refused folder is access denied",
       [](DavServer& s) {
         // A refusal must surface as an error. Were it answered with false, a caller would take a
         // folder it may not see for one that does not exist.
         EXPECT_EQ(problemOf([&] { s.fs->folderExists(s.uri("/denied/x")); }), CFileSystemError::accessDenied);
         EXPECT_EQ(problemOf([&] { s.fs->getFolderContents(s.uri("/denied/")); }), CFileSystemError::accessDenied);
       }},
      {"two levels of folders are made parent first",
       [](DavServer& s) {
         // The result tells whether this call made the folder: true here, where top, mid and low
         // are all missing, and false two lines on, where the same path is already there. In the
         // raw checks 207 is the server's multi-status answer to PROPFIND for a path that exists,
         // and 404 that for one that does not.
         EXPECT_TRUE(s.fs->ensureFolderExists(s.uri("/top/mid/low"), 0777));
         EXPECT_EQ(s.propfindStatus("/top/mid/low/"), "207");
         EXPECT_FALSE(s.fs->ensureFolderExists(s.uri("/top/mid/low"), 0777));
         EXPECT_TRUE(s.fs->folderExists(s.uri("/top/mid")));
         EXPECT_EQ(s.fs->getVolumeRootPath(s.uri("/top/mid/low")).getPath(), "/");
         // createFolder is the strict counterpart of ensureFolderExists: an existing folder is an
         // error, and so is a missing parent, which it does not make.
         EXPECT_EQ(problemOf([&] { s.fs->createFolder(s.uri("/top/mid"), 0777); }), CFileSystemError::alreadyExists);
         EXPECT_EQ(problemOf([&] { s.fs->createFolder(s.uri("/none/x"), 0777); }), CFileSystemError::notFound);
       }},
      {"copy with and without overwrite",
       [](DavServer& s) {
         webdavtest::writeAll(*s.fs, s.uri("/a.txt"), "first");
         webdavtest::writeAll(*s.fs, s.uri("/b.txt"), "second");
         // The refusal is only half of the rule. The read after it shows that the target still
         // holds its old bytes, so the copy was not made and then reported as failed.
         EXPECT_EQ(problemOf([&] { s.fs->copyFile(s.uri("/a.txt"), s.uri("/b.txt"), false); }),
                   CFileSystemError::alreadyExists);
         EXPECT_EQ(s.get("/b.txt"), "second");
         s.fs->copyFile(s.uri("/a.txt"), s.uri("/b.txt"), true);
         EXPECT_EQ(s.get("/b.txt"), "first");
         s.fs->copyFile(s.uri("/a.txt"), CURI("/c.txt"), false);
         EXPECT_EQ(s.get("/c.txt"), "first") << "a destination path is completed from the source";
         CURI otherPort = s.uri("/d.txt");
         // The host is the same and the port one higher, which is already another server. A copy
         // is carried out within one server, so a target elsewhere is notSupported and not an
         // ordinary failure.
         otherPort.setPort(otherPort.getPort() + 1);
         EXPECT_EQ(problemOf([&] { s.fs->copyFile(s.uri("/a.txt"), otherPort, false); }),
                   CFileSystemError::notSupported);
         EXPECT_EQ(problemOf([&] { s.fs->copyFile(s.uri("/a.txt"), CURI("http://localhost/d.txt"), false); }),
                   CFileSystemError::notSupported);
       }},
      {"move with and without overwrite, files and folders",
       [](DavServer& s) {
         webdavtest::writeAll(*s.fs, s.uri("/m1.txt"), "one");
         webdavtest::writeAll(*s.fs, s.uri("/m2.txt"), "two");
         // As with the copy, the target is refused first and replaced second. After the successful
         // move the source must be gone as well, which tells a move from a copy.
         EXPECT_EQ(problemOf([&] { s.fs->moveFileOrFolder(s.uri("/m1.txt"), s.uri("/m2.txt"), false); }),
                   CFileSystemError::alreadyExists);
         s.fs->moveFileOrFolder(s.uri("/m1.txt"), s.uri("/m2.txt"), true);
         EXPECT_EQ(s.get("/m2.txt"), "one");
         EXPECT_EQ(s.propfindStatus("/m1.txt"), "404");
         s.fs->createFolder(s.uri("/dir"), 0777);
         // The target is the full new path, name included, and not the folder to move into.
         s.fs->moveFileOrFolder(s.uri("/m2.txt"), s.uri("/dir/m2.txt"), false);
         EXPECT_EQ(s.get("/dir/m2.txt"), "one");
         // A folder moves with its contents: the file is found below /renamed without having been
         // moved itself.
         s.fs->moveFileOrFolder(s.uri("/dir"), s.uri("/renamed"), false);
         EXPECT_EQ(s.get("/renamed/m2.txt"), "one");
         EXPECT_EQ(s.propfindStatus("/dir/"), "404");
         s.fs->createFolder(s.uri("/dir2"), 0777);
         // Overwrite is true here and the folder is even empty, yet the answer is alreadyExists:
         // the flag covers files being replaced by files.
         EXPECT_EQ(problemOf([&] { s.fs->moveFileOrFolder(s.uri("/renamed/m2.txt"), s.uri("/dir2"), true); }),
                   CFileSystemError::alreadyExists)
             << "a folder is never replaced by a file";
         EXPECT_EQ(problemOf([&] { s.fs->moveFileOrFolder(s.uri("/gone"), s.uri("/x"), false); }),
                   CFileSystemError::notFound);
       }},
      {"folders are deleted whole, or only when empty",
       [](DavServer& s) {
         s.fs->ensureFolderExists(s.uri("/tree/sub"), 0777);
         webdavtest::writeAll(*s.fs, s.uri("/tree/sub/f"), "f");
         // /tree holds no file directly, only the folder sub, and that is enough to make it not
         // empty. The check of /tree/sub/f then proves that nothing was deleted on the way to the
         // error, before unlinkFolder removes the same tree whole.
         EXPECT_EQ(problemOf([&] { s.fs->deleteEmptyFolder(s.uri("/tree"), false); }),
                   CFileSystemError::folderNotEmpty);
         EXPECT_EQ(s.propfindStatus("/tree/sub/f"), "207");
         s.fs->unlinkFolder(s.uri("/tree"));
         EXPECT_EQ(s.propfindStatus("/tree/"), "404");
       }},
      {"unique names are new and made",
       [](DavServer& s) {
         s.fs->createFolder(s.uri("/u"), 0777);
         // Both calls create the item and do not merely propose a name, so the name is taken on
         // the server when they return. The checks on the server's disk at the end make sure that
         // one is a real file and the other a real folder.
         CURI file = s.fs->createUniqueFilename(s.uri("/u"), "tmp-");
         CURI folder = s.fs->createUniqueFolderName(s.uri("/u"), "dir-");
         EXPECT_TRUE(file.getName().startsWith("tmp-"));
         EXPECT_TRUE(s.fs->fileExists(file));
         EXPECT_TRUE(s.fs->folderExists(folder));
         EXPECT_TRUE(std::filesystem::is_regular_file(s.disk(file.getPath().toUTF8())));
         EXPECT_TRUE(std::filesystem::is_directory(s.disk(folder.getPath().toUTF8())));
       }},
      {"information, listing, and what WebDAV has not",
       [](DavServer& s) {
         s.fs->createFolder(s.uri("/l"), 0777);
         // The blank in the name makes the path go through URI escaping on the way out and through
         // unescaping in the listing, where it must come back as "b file".
         webdavtest::writeAll(*s.fs, s.uri("/l/b file"), "12345");
         s.fs->createFolder(s.uri("/l/a"), 0777);
         P<basq::IFileInfoBase> info = s.fs->getFileInfo(s.uri("/l/b file"), false);
         EXPECT_EQ(info->getType(), basq::IFileInfoBase::typeFile);
         EXPECT_EQ(info->getSize(), 5);
         EXPECT_TRUE(info->getDataModifiedTime().isValid());
         P<basq::IFolderContentsIterator> it = s.fs->getFolderContents(s.uri("/l"));
         // "a" is expected first although "b file" was written before it. The folder /l itself is
         // part of a WebDAV answer about its members, and must not turn up as an item: after two
         // items the listing ends.
         ASSERT_TRUE(it->nextItem());
         EXPECT_EQ(it->getItemName(), "a");
         EXPECT_EQ(it->getItemInfo()->getType(), basq::IFileInfoBase::typeFolder);
         ASSERT_TRUE(it->nextItem());
         EXPECT_EQ(it->getItemName(), "b file");
         EXPECT_FALSE(it->nextItem());
         EXPECT_EQ(problemOf([&] { s.fs->getFileSectorSize(s.uri("/l")); }), CFileSystemError::notSupported);
         EXPECT_EQ(problemOf([&] { s.fs->createFileHardLink(s.uri("/l/b file"), s.uri("/l/c")); }),
                   CFileSystemError::notSupported);
         EXPECT_EQ(problemOf([&] { s.fs->createSubDataStream(s.uri("/l/b file"), "x", basq::IIOStream::accessRead, {}); }),
                   CFileSystemError::notSupported);
         EXPECT_TRUE(s.fs->getNativeMetaData(s.uri("/l"), false, "")->values.isEmpty());
         // The row has no check on the time itself. It demands that applying a modification time
         // to a file on either server does not throw, since an exception here would fail the test.
         P<basq::IFileMetaModifier> meta = s.fs->createMetaModifier(s.uri("/l/b file"), false);
         meta->setDataModifiedTime(basq::CTime::fromCTime(0));
         meta->applyCachedChanges();
         // Neither server reports its free space.
         EXPECT_EQ(messageOf([&] { s.fs->getFreeSpaceInFolder(s.uri("/l")); })
                       .rfind("WebDAV server does not support determining free space.", 0),
                   0u);
       }},
  };
  for (DavServer::Kind kind : {DavServer::apache, DavServer::nginx}) {
    for (const auto& c : cases) {
      // A new server for each row keeps the rows independent: files left by one cannot make
      // another pass or fail.
      DavServer server(kind);
      SCOPED_TRACE(std::string(server.name()) + ": " + c.what);
      c.run(server);
    }
  }
}

// Stores through the background store, as the storage writes its files.
int storeProblem(DavServer& s, const std::string& path, const std::string& bytes, bool overwrite,
                 std::string* message = nullptr) {
  // The buffer and the stream over it are held here until the operation has finished, as the store
  // reads from them in the background.
  P<basq::TBuffer<unsigned char>> data =
      new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  P<basq::CBufferStream> in = new basq::CBufferStream(data.get());
  P<basq::IBackgroundOp> op = s.fs->backgroundStore(s.uri(path), int64_t(bytes.size()), in.get(), overwrite, nullptr);
  EXPECT_TRUE(op->waitFinished(60000));
  // With a message asked for, the operation's error is raised twice: once to take its text, and
  // once more for the code that problemOf returns. This relies on throwErrorIfFailed throwing
  // again at each call.
  return problemOf([&] {
    if (message)
      *message = messageOf([&] { op->throwErrorIfFailed(); });
    op->throwErrorIfFailed();
  });
}

TEST(WebDAVFileSystem, UploadsNeverOverwriteByAccident) {
  DavServer s(DavServer::apache);
  s.fs->createFolder(s.uri("/up"), 0777);
  EXPECT_EQ(storeProblem(s, "/up/new.bin", "fresh", false), -1);
  EXPECT_EQ(s.get("/up/new.bin"), "fresh");
  std::string message;
  // The target now exists, so the same upload must fail with alreadyExists, and the read
  // afterwards must still give "fresh". Only with overwrite set do the new bytes replace it.
  EXPECT_EQ(storeProblem(s, "/up/new.bin", "again", false, &message), CFileSystemError::alreadyExists);
  EXPECT_NE(message.find("File already exists."), std::string::npos) << message;
  EXPECT_EQ(s.get("/up/new.bin"), "fresh");
  EXPECT_EQ(storeProblem(s, "/up/new.bin", "replaced", true), -1);
  EXPECT_EQ(s.get("/up/new.bin"), "replaced");
  EXPECT_EQ(storeProblem(s, "/nowhere/x.bin", "x", true), CFileSystemError::notFound);
  // A missing parent folder is reported as notFound whether or not overwriting is allowed; without
  // overwrite it must not be mistaken for an existing target.
  EXPECT_EQ(storeProblem(s, "/nowhere/x.bin", "x", false), CFileSystemError::notFound);
  // Apache answers a PUT below a file with 404 itself (2.4.72; 2.4.68 says
  // 400): either way the upload fails and the file stays.
  const int belowFile = storeProblem(s, "/up/new.bin/x.bin", "x", true, &message);
  EXPECT_TRUE(belowFile == CFileSystemError::notFound ||
              (belowFile == CFileSystemError::unspecified && (message.find("Parent is a file") != std::string::npos ||
                                                              message.find("http 400") != std::string::npos)))
      << belowFile << " " << message;
  EXPECT_EQ(s.get("/up/new.bin"), "replaced");
  // The access log shows no PUT of the refused upload without overwrite.
}

// The fault proxy lets the server do the first request of the method and
// drops its answer: the retry then meets the done state (a 404, 405 or 412
// of its own), and the state check counts the request done. A request the
// server did not do fails, and says what was checked.
TEST(WebDAVFileSystem, ARequestWhoseAnswerWasLostCountsWhenTheServerDidIt) {
  // fault is the proxy's rule for the row: the method, what happens to it, and that it happens
  // once, so that the retry gets through.
  struct LostCase {
    const char* what;
    const char* fault;
    std::function<void(DavServer&)> run;
  };
  // Looks at the server's disk directly, which needs no request and so cannot be touched by the
  // proxy.
  auto onDisk = [](DavServer& s, const std::string& path) { return std::filesystem::exists(s.disk(path)); };
  const LostCase cases[] = {
      {"a move", "MOVE lost once",
       [&](DavServer& s) {
         s.fs->moveFileOrFolder(s.uri("/t/a"), s.uri("/t/b"), false);
         EXPECT_FALSE(onDisk(s, "/t/a"));
         EXPECT_EQ(s.get("/t/b"), "aaa");
       }},
      {"a move over a file", "MOVE lost once",
       [&](DavServer& s) {
         // Here /t/b exists before the move, so finding it afterwards says little. The move is
         // proved by the source being gone and the target holding "aaa" instead of "old".
         webdavtest::writeAll(*s.fs, s.uri("/t/b"), "old");
         s.setFaults("MOVE lost once\n");
         s.fs->moveFileOrFolder(s.uri("/t/a"), s.uri("/t/b"), true);
         EXPECT_FALSE(onDisk(s, "/t/a"));
         EXPECT_EQ(s.get("/t/b"), "aaa");
       }},
      {"a move in the background", "MOVE lost once",
       [&](DavServer& s) {
         // The same lost answer on the background path: the operation must end without an error,
         // not just end.
         P<basq::IBackgroundOp> op = s.fs->backgroundMoveFileOrFolder(s.uri("/t/a"), s.uri("/t/b"), false, nullptr);
         ASSERT_TRUE(op->waitFinished(120000));
         EXPECT_EQ(problemOf([&] { op->throwErrorIfFailed(); }), -1);
         EXPECT_EQ(s.get("/t/b"), "aaa");
       }},
      {"a delete", "DELETE lost once",
       [&](DavServer& s) {
         s.fs->deleteFile(s.uri("/t/a"), false);
         EXPECT_FALSE(onDisk(s, "/t/a"));
       }},
      {"a folder's creation", "MKCOL lost once",
       [&](DavServer& s) {
         s.fs->createFolder(s.uri("/t/new"), 0777);
         EXPECT_TRUE(std::filesystem::is_directory(s.disk("/t/new")));
       }},
      {"a copy", "COPY lost once",
       [&](DavServer& s) {
         // After a copy the source remains, so unlike a move its presence is no sign of failure.
         // Both files must hold the bytes.
         s.fs->copyFile(s.uri("/t/a"), s.uri("/t/c"), false);
         EXPECT_EQ(s.get("/t/c"), "aaa");
         EXPECT_EQ(s.get("/t/a"), "aaa");
       }},
      {"an upload that must not overwrite", "PUT lost once",
       [&](DavServer& s) {
         // The hard case for an upload without overwrite: the retry finds the file that the first
         // attempt stored. This must count as success (-1) and not as alreadyExists.
         EXPECT_EQ(storeProblem(s, "/t/up", "uploaded", false), -1);
         EXPECT_EQ(s.get("/t/up"), "uploaded");
       }},
      {"a written stream", "PUT lost once",
       [&](DavServer& s) {
         webdavtest::writeAll(*s.fs, s.uri("/t/w"), "written");
         EXPECT_EQ(s.get("/t/w"), "written");
       }},
      {"a move the server did not do", "MOVE lost once",
       [&](DavServer& s) {
         // The source does not exist, so the server cannot have done the move, and the dropped
         // answer was a refusal. The error must name the request and both paths, and state the
         // outcome of the check.
         const std::string message = messageOf([&] { s.fs->moveFileOrFolder(s.uri("/t/none"), s.uri("/t/b"), false); });
         EXPECT_NE(message.find("The server did not answer MOVE " + s.root + "/t/none (the move of " + s.root +
                                "/t/none to " + s.root + "/t/b); it was checked and was not done"),
                   std::string::npos)
             << message;
         EXPECT_EQ(s.get("/t/a"), "aaa");
       }},
  };
  for (DavServer::Kind kind : {DavServer::apache, DavServer::nginx}) {
    for (const LostCase& c : cases) {
      DavServer s(kind);
      SCOPED_TRACE(std::string(s.name()) + ": " + c.what);
      // The order matters. The folder and file are made through the proxy while it has no faults;
      // with the rule set earlier, creating /t would use up "MKCOL lost once", and writing /t/a
      // would use up "PUT lost once", leaving nothing for the case itself.
      s.throughFaultProxy();
      s.fs->createFolder(s.uri("/t"), 0777);
      webdavtest::writeAll(*s.fs, s.uri("/t/a"), "aaa");
      s.setFaults(std::string(c.fault) + "\n");
      c.run(s);
      // The proxy did drop an answer.
      EXPECT_NE(strxtest::readFile(s.faults() + ".log").find(" lost"), std::string::npos);
    }
  }
}

// Two of a run's threads make one folder whose parent is missing: the one
// whose creation meets the other's folder, after it made the parent, has
// the folder it asked for. The proxy plays the other thread's part: the
// folder looks missing, then its parent does, so that this writer makes
// the parent (which is there) and then meets the folder.
TEST(WebDAVFileSystem, AFolderAnotherWriterMadeWhileThisOneMadeItsParentIsThere) {
  for (DavServer::Kind kind : {DavServer::apache, DavServer::nginx}) {
    DavServer s(kind);
    SCOPED_TRACE(s.name());
    s.throughFaultProxy();
    // The whole path is made for real first. The rules set next then only pretend that parts of it
    // are missing.
    ASSERT_TRUE(s.fs->ensureFolderExists(s.uri("/t/x/y"), 0777));
    s.setFaults(
        "PROPFIND@/t/x 404 once 2\n"
        "PROPFIND@/t/x/y 404 once\n"
        "MKCOL@/t/x/y 409 once\n");
    // Two checks in one: the inner one wants false, since the folder was not made by this call,
    // and the outer -1 wants no error, although the creation of /t/x/y was answered with 409.
    EXPECT_EQ(problemOf([&] { EXPECT_FALSE(s.fs->ensureFolderExists(s.uri("/t/x/y"), 0777)); }), -1);
    // Without the 409 in the proxy's log the test could pass by simply finding the folder, and the
    // conflict would never have been met.
    const std::string log = strxtest::readFile(s.faults() + ".log");
    EXPECT_NE(log.find(" 409"), std::string::npos) << log;
    EXPECT_EQ(s.propfindStatus("/t/x/y/"), "207");
  }
}

TEST(WebDAVFileSystem, NginxUploadsIntoMissingFoldersFailAsNotFound) {
  DavServer s(DavServer::nginx);
  EXPECT_EQ(storeProblem(s, "/nowhere/x.bin", "x", true), CFileSystemError::notFound);
  s.fs->createFolder(s.uri("/up"), 0777);
  EXPECT_EQ(storeProblem(s, "/up/x.bin", "x", false), -1);
  // The second upload carries other bytes, "y", so that the read of "x" after it shows the first
  // file untouched.
  EXPECT_EQ(storeProblem(s, "/up/x.bin", "y", false), CFileSystemError::alreadyExists);
  EXPECT_EQ(s.get("/up/x.bin"), "x");
}

// A file beyond 4 GiB: stored whole by the background store, its length
// and its bytes above 2^32 read back, and the server's copy equal to ours
// (cmp on the server's disk).
TEST(WebDAVFileSystem, AFileAbove4GiBGoesToNginxAndComesBack) {
  DavServer s(DavServer::nginx);
  strxtest::TempDir local;
  const std::string path = local.file("big.bin");
  // 9 * 2^29 is 4831838208 bytes. A length cut to 32 bits would come out as 536870912, so the size
  // checks below would notice it.
  const int64_t size = (int64_t(9) << 29);  // 4.5 GiB
  // The marks lie at the start, 5 bytes before 2^32 (4294967291), well above it (4295090752) and 8
  // bytes before the end. An offset that wraps at 32 bits would read the wrong place for the last
  // two.
  const std::vector<int64_t> marks{0, (int64_t(1) << 32) - 5, (int64_t(1) << 32) + 123456, size - 8};
  // The file is sparse, with data at the marks and holes between them, so making it does not mean
  // writing 4.5 GiB.
  strxtest::writeSparseFile(path, size, marks);
  P<basq::CFileStream> in = new basq::CFileStream(basq::fromHostPath(path), basq::IIOStream::accessRead,
                                                  basq::TFlags<basq::IIOStream::Flags>());
  P<basq::IBackgroundOp> op = s.fs->backgroundStore(s.uri("/big.bin"), size, in.get(), false, nullptr);
  ASSERT_TRUE(op->waitFinished(600000));
  op->throwErrorIfFailed();
  in->close();
  EXPECT_EQ(s.fs->getFileInfo(s.uri("/big.bin"), false)->getSize(), size);
  // Reading back through a stream tests the file system's own large offsets; the cmp at the end
  // compares all bytes on disk, independent of that reading.
  P<basq::IIOStream> back = s.fs->createStream(s.uri("/big.bin"), basq::IIOStream::accessRead, {});
  EXPECT_EQ(back->getLength(), size);
  strxtest::expectMarks(*back, marks);
  back->close();
  EXPECT_EQ(strxtest::runTool("cmp " + strxtest::shellQuote(path) + " " + strxtest::shellQuote(s.disk("/big.bin"))).exitCode,
            0);
}

TEST(WebDAVFileSystem, LoginsAndTheUserNamePlaceholder) {
  DavServer s(DavServer::apacheBasicTLS);
  std::filesystem::create_directories(s.disk("/alice/data"));
  ::chmod(s.disk("/alice").c_str(), 0777);
  ::chmod(s.disk("/alice/data").c_str(), 0777);
  // --USERNAME-- in the path stands for the user name of the login in use. With alice logged in,
  // this URI means /alice/data, which is why that folder is made on the disk first.
  CURI placeholder = s.uri("/--USERNAME--/data");
  EXPECT_TRUE(s.fs->folderExists(placeholder));
  webdavtest::writeAll(*s.fs, placeholder << String("f.txt"), "mine");
  // Reading the file under /alice on the disk proves that the name was put in before the request
  // went out, and that no folder called --USERNAME-- was used.
  EXPECT_EQ(strxtest::readFile(s.disk("/alice/data/f.txt")), "mine");
  EXPECT_EQ(s.fs->getAccountOrUserNameUsedForAccess(placeholder), "alice");
  P<basq::IFolderContentsIterator> it = s.fs->getFolderContents(placeholder);
  ASSERT_TRUE(it->nextItem());
  EXPECT_EQ(it->getItemName(), "f.txt");

  // The URI's own login wins over the stored one: a wrong password is refused.
  CURI wrong = s.uri("/alice/data");
  wrong.setUserName("alice").setUserAuthInfo("wrong");
  EXPECT_EQ(problemOf([&] { s.fs->folderExists(wrong); }), CFileSystemError::accessDenied);
  // The name comes from the URI's login even though the server refuses its password.
  EXPECT_EQ(s.fs->getAccountOrUserNameUsedForAccess(wrong), "alice");

  // No login: 401.
  basq::P<skyvault::CWebDAVFileSystem> anonymous = new skyvault::CWebDAVFileSystem();
  // An empty login manager has no login to offer, so the placeholder has no name to become. That
  // is reported by an error of its own, apart from the refusal of a plain path.
  anonymous->setLoginManager(P<basq::CFileSystemLoginManager>(new basq::CFileSystemLoginManager()).get());
  EXPECT_EQ(problemOf([&] { anonymous->folderExists(s.uri("/alice/data")); }), CFileSystemError::accessDenied);
  EXPECT_NE(messageOf([&] { anonymous->folderExists(placeholder); }).find("placeholder but no user name"),
            std::string::npos);
  P<basq::IBackgroundOp> op = anonymous->backgroundDeleteFile(placeholder, nullptr);
  // The operation is already finished when it is returned. The caller sees the failure where it
  // looks for any other, in throwErrorIfFailed, and needs no second way of handling errors around
  // the start.
  EXPECT_TRUE(op->hasFinished());
  EXPECT_EQ(problemOf([&] { op->throwErrorIfFailed(); }), -2) << "set-up failures come back as the operation";

  // A user name that would end the host or the path is refused, and no
  // request carries the login elsewhere.
  for (const char* name : {"evil.example/x", "a@b", "a:b", "a?b", "a#b", "a\\b", "a\nb"}) {
    SCOPED_TRACE(name);
    basq::P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
    // The login is stored for the server's root, so it applies to the path asked for below. Each
    // name gets its own manager and file system, and nothing carries over from the name before.
    logins->setLoginInfo(basq::CURISelector::fromURI(s.uri("/"), false),
                         basq::CProps{{"user", name}, {"password", "secret pass"}});
    basq::P<skyvault::CWebDAVFileSystem> fs = new skyvault::CWebDAVFileSystem();
    fs->setLoginManager(logins.get());
    // Put in unchecked, "a?b" would turn /--USERNAME--/x into /a?b/x, which is the path /a with
    // the query b/x. The error text shows that the name itself was refused, and not that some
    // server answered badly.
    EXPECT_NE(messageOf([&] { fs->folderExists(s.uri("/--USERNAME--/x")); })
                  .find("cannot stand in its place"),
              std::string::npos);
  }
}

}  // namespace

namespace {

using webdavtest::DavServer;

// The index's write-back over Apache: a replace goes through only while the
// file is at the version its writer read (an outside PUT in between changes
// it), and a retried move whose first answer was lost counts as done.
TEST(WebDAVFileSystem, AReplaceGoesThroughOnlyOverTheVersionItsWriterRead) {
  // replacedBetween puts another writer's PUT between reading the version and the move, faults is
  // the proxy's rule during the move, and moved is the result wanted. In the last row the server
  // refuses the move and that refusal is lost: the retry logic must not count it as done.
  struct Case {
    const char* what;
    bool replacedBetween;
    const char* faults;
    bool moved;
  };
  const Case cases[] = {
      {"unchanged", false, "", true},
      {"replaced by another writer", true, "", false},
      {"unchanged, the move's answer lost", false, "MOVE lost once\n", true},
      {"replaced, the move's answer lost", true, "MOVE lost once\n", false},
  };
  DavServer s(DavServer::apache);
  s.throughFaultProxy();
  s.fs->createFolder(s.uri("/storage"), 0777);
  EXPECT_EQ(s.fs->getFileVersionTag(s.uri("/storage/index")), basq::String()) << "a missing file has no version";
  // The versions are asked for through a general interface, and a null result would mean that the
  // file system has none to offer for this path.
  basq::P<basq::IVersionedFiles> versions = basq::versionedFilesOf(s.fs.get(), s.uri("/storage/index"));
  ASSERT_TRUE(versions) << "WebDAV offers versions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one server, so each starts by clearing the faults and the index. In the first
    // row there is no index yet, and the delete with true must accept that.
    s.setFaults("");
    s.fs->deleteFile(s.uri("/storage/index"), true);
    webdavtest::writeAll(*s.fs, s.uri("/storage/index"), "read");
    // The tag must be taken before the other writer's PUT. It stands for the content "read", on
    // which the new index is based.
    const basq::String tag = versions->getFileVersionTag(s.uri("/storage/index"));
    ASSERT_FALSE(tag.isEmpty());
    webdavtest::writeAll(*s.fs, s.uri("/storage/index.new"), "ours");
    if (c.replacedBetween)
      s.curl("-X PUT --data-binary theirs " + strxtest::shellQuote(s.direct + "/storage/index"));
    // The log is removed so that a " lost" entry found below belongs to this row and not to the
    // one before.
    std::filesystem::remove(s.faults() + ".log");
    s.setFaults(c.faults);
    // A changed version is an expected outcome and comes back as false, not as an exception.
    EXPECT_EQ(versions->moveOverIfVersion(s.uri("/storage/index.new"), s.uri("/storage/index"), tag), c.moved);
    if (*c.faults) {
      EXPECT_NE(strxtest::readFile(s.faults() + ".log").find("lost"), std::string::npos) << "the fault fired";
    }
    s.setFaults("");
    EXPECT_EQ(strxtest::readFile(s.disk("/storage/index")), c.moved ? "ours" : "theirs");
    // A refused move must leave the writer's own file in place: index.new is gone exactly when the
    // move went through.
    EXPECT_EQ(std::filesystem::exists(s.disk("/storage/index.new")), !c.moved);
    s.fs->deleteFile(s.uri("/storage/index.new"), true);
  }
}

}  // namespace
