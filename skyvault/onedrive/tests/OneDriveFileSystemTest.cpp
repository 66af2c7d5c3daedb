// The OneDrive file system against the strict Graph server of ours: the
// operations, listings, streams, uploads and the errors they end with.

#include <gtest/gtest.h>

#include <algorithm>

#include "OneDriveTestSupport.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "skyvault/OneDriveFileInfo.h"
#include "strxtest/FileSystemContract.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using onedrivetest::count;
using onedrivetest::names;
using onedrivetest::pattern;
using onedrivetest::problemOf;
using onedrivetest::readAll;
using onedrivetest::SignedInOneDrive;
using onedrivetest::storeBytes;

TEST(OneDriveFileSystem, FoldersFilesAndTheirQuestions) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  // The result tells whether this call made the folder: true the first time, false when it is
  // repeated on the next line.
  EXPECT_TRUE(d.fs->ensureFolderExists(u("/Backups/plan/data"), 0777)) << "missing ancestors are made top down";
  EXPECT_FALSE(d.fs->ensureFolderExists(u("/Backups/plan/data"), 0777));
  EXPECT_TRUE(d.fs->folderExists(u("/Backups/plan")));
  EXPECT_TRUE(d.fs->folderExists(u("/backups/PLAN"))) << "Graph's names ignore case";
  EXPECT_FALSE(d.fs->fileExists(u("/Backups/plan")));
  EXPECT_TRUE(d.fs->quickCheckFolderAccessible(u("/Backups")));
  EXPECT_FALSE(d.fs->quickCheckFolderAccessible(u("/nothing")));

  storeBytes(d, "/Backups/plan/.cfg", "config");
  EXPECT_FALSE(d.server.itemAt("/Backups/plan/!!.cfg").isNull()) << "a leading dot goes protected";
  EXPECT_TRUE(d.fs->fileExists(u("/Backups/plan/.cfg")));
  EXPECT_FALSE(d.fs->folderExists(u("/Backups/plan/.cfg")));
  EXPECT_TRUE(d.fs->pathExists(u("/Backups/plan/.cfg")));
  EXPECT_FALSE(d.fs->pathExists(u("/Backups/plan/missing")));
  // The six bytes of "config", as the service counts them.
  EXPECT_EQ(d.fs->getFileInfo(u("/Backups/plan/.cfg"), false)->getSize(), 6);
  EXPECT_EQ(readAll(d, "/Backups/plan/.cfg"), "config");
  EXPECT_EQ(names(d, "/Backups/plan"), (std::vector<std::string>{".cfg", "data"}));

  EXPECT_EQ(problemOf([&] { d.fs->createFolder(u("/Backups"), 0); }), CFileSystemError::alreadyExists);
  EXPECT_EQ(problemOf([&] { d.fs->createFolder(u("/"), 0); }), CFileSystemError::alreadyExists);
  // Unlike ensureFolderExists(), createFolder() does not make missing ancestors.
  EXPECT_EQ(problemOf([&] { d.fs->createFolder(u("/none/x"), 0); }), CFileSystemError::notFound);
  EXPECT_EQ(problemOf([&] { d.fs->ensureFolderExists(u("/Backups/plan/.cfg"), 0); }),
            CFileSystemError::alreadyExists)
      << "a file of that name stays in the way";
  EXPECT_EQ(problemOf([&] { d.fs->getFolderContents(u("/none")); }), CFileSystemError::notFound);
  // The folder still holds ".cfg" and "data", so it has to be refused; deleting a folder on the
  // service would take its contents along.
  EXPECT_EQ(problemOf([&] { d.fs->deleteEmptyFolder(u("/Backups/plan"), false); }), CFileSystemError::folderNotEmpty);
  d.fs->deleteEmptyFolder(u("/Backups/plan/data"), false);
  EXPECT_FALSE(d.fs->folderExists(u("/Backups/plan/data")));
  // The last argument says whether a missing item is acceptable: with true the call returns
  // quietly, with false it ends with notFound.
  d.fs->deleteFile(u("/Backups/plan/missing"), true);
  EXPECT_EQ(problemOf([&] { d.fs->deleteFile(u("/Backups/plan/missing"), false); }), CFileSystemError::notFound);
  d.fs->deleteEmptyFolder(u("/Backups/plan/missing"), true);

  const std::vector<std::string> creates = d.server.requests();
  // The first post made Backups and the second came from the createFolder() call that had to fail.
  // Creating "/" posts nothing, and folders deeper down are posted to a "root:/...:" address,
  // which this text does not match.
  EXPECT_EQ(count(creates, "POST /v1.0/me/drive/root/children"), 2) << "Backups, then its conflict";
  // A lower bound only, because a creation may be refused for want of its parent and then repeated
  // once the parent is there.
  EXPECT_GE(count(creates, "POST /v1.0/me/drive/root:/Backups:/children"), 1);

  // What OneDrive cannot do is refused without a request.
  const size_t before = d.server.requestCount();
  EXPECT_EQ(problemOf([&] { d.fs->getFileSectorSize(u("/Backups")); }), CFileSystemError::notSupported);
  EXPECT_EQ(problemOf([&] { d.fs->createFileHardLink(u("/a"), u("/b")); }), CFileSystemError::notSupported);
  EXPECT_EQ(problemOf([&] { d.fs->createFolderSymLink(u("/a"), u("/b")); }), CFileSystemError::notSupported);
  EXPECT_EQ(problemOf([&] {
              d.fs->createSubDataStream(u("/a"), "alt", basq::IIOStream::accessRead, basq::IIOStream::flagNone);
            }),
            CFileSystemError::notSupported);
  EXPECT_EQ(problemOf([&] { d.fs->getFileInfo(CURI("onedrive://ann@graph/x"), false); }),
            CFileSystemError::notSupported);
  // A background operation does not throw when it is started. The refusal comes back as an
  // operation that has already finished and hands out its error on request.
  P<basq::IBackgroundOp> refused = d.fs->backgroundCreateFolder(u("/"), 0, nullptr);
  EXPECT_TRUE(refused->hasFinished());
  EXPECT_EQ(problemOf([&] { refused->throwErrorIfFailed(); }), CFileSystemError::alreadyExists);
  // Hiding a folder is accepted silently, with no error and no request. It has to stay above the
  // final count for that to be checked.
  d.fs->createMetaModifier(u("/Backups"), false)->setHidden(true);
  EXPECT_EQ(d.server.requestCount(), before);
}

// Two of a run's threads make one folder whose parent is missing: the one
// whose creation meets the other's folder, after it made the parent, has
// the folder it asked for. The server plays the other thread's part: the
// folder looks missing, then its parent does when the folder is made.
TEST(OneDriveFileSystem, AFolderAnotherWriterMadeWhileThisOneMadeItsParentIsThere) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  // The folder really exists from here on; the failures injected below only make it look missing
  // for a moment.
  ASSERT_TRUE(d.fs->ensureFolderExists(u("/Backups/x/y"), 0777));
  const size_t from = d.server.requestCount();
  // Each rule fires once. The first hides the folder from the opening GET, and the second refuses
  // the first POST as though the parent were missing; later requests get true answers.
  d.server.fail("match=GET%20/v1.0/me/drive/root:/Backups/x/y&status=404&code=itemNotFound&count=1");
  d.server.fail("match=POST&status=404&code=itemNotFound&count=1");
  // Starts as true, so the check below passes only if the call returned and said false.
  bool made = true;
  EXPECT_NO_THROW(made = d.fs->ensureFolderExists(u("/Backups/x/y"), 0777));
  EXPECT_FALSE(made);
  std::string asked;
  const std::vector<Json::Value> log = d.server.log();
  for (size_t i = from; i < log.size(); ++i)
    asked += log[i]["method"].asString() + " " + log[i]["path"].asString() + "\n";
  // The last GET decides the result. A taken name may belong to a file, which is an error, or to a
  // folder, which is what the caller wanted and gives false.
  EXPECT_EQ(asked,
            "GET /v1.0/me/drive/root:/Backups/x/y\n"
            "POST /v1.0/me/drive/root:/Backups/x:/children\n"  // refused: no parent
            "GET /v1.0/me/drive/root:/Backups/x\n"
            "POST /v1.0/me/drive/root:/Backups/x:/children\n"  // the name is taken
            "GET /v1.0/me/drive/root:/Backups/x/y\n");
  d.server.fail("clear=1");
  EXPECT_TRUE(d.fs->folderExists(u("/Backups/x/y")));
}

TEST(OneDriveFileSystem, AccountSpaceRootAndUniqueNames) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  EXPECT_EQ(d.fs->getAccountOrUserNameUsedForAccess(u("/x")), "Ann Example");
  // The settings add up. Without a display name the call falls back to the sign-in name, and once
  // that is gone as well it fails rather than return an empty name. The changing answers also show
  // that the name is not cached between calls.
  d.server.set("displayName=-");
  EXPECT_EQ(d.fs->getAccountOrUserNameUsedForAccess(u("/x")), "ann@example.org");
  d.server.set("upn=-");
  EXPECT_EQ(problemOf([&] { d.fs->getAccountOrUserNameUsedForAccess(u("/x")); }), CFileSystemError::unspecified);
  d.server.set("quotaRemaining=1000");
  // The quota belongs to the whole account, so the folder asked about need not exist.
  EXPECT_EQ(d.fs->getFreeSpaceInFolder(u("/any/where")), 1000);
  // A remaining quota of -1 is handed through as a signed value and neither fails nor turns into a
  // huge number.
  d.server.set("quotaRemaining=-1");
  EXPECT_EQ(d.fs->getFreeSpaceInFolder(u("/")), -1);
  // Only the path is cut back to "/"; the scheme, account, host and port stay, so the root still
  // leads to the same login.
  EXPECT_EQ(d.fs->getVolumeRootPath(CURI("onedrivegraph://ann@graph:99/Backups/plan")).toString(true),
            CURI("onedrivegraph://ann@graph:99/").toString(true));
  d.fs->createFolder(u("/work"), 0);
  // This does more than pick a name: it also creates an empty file, so the name is already taken
  // when the caller gets it. The folder variant at the end does the same.
  const CURI file = d.fs->createUniqueFilename(u("/work"), "tmp-");
  EXPECT_EQ(file.getParent().getPath(), "/work");
  EXPECT_TRUE(file.getName().startsWith("tmp-"));
  EXPECT_TRUE(d.fs->fileExists(file));
  EXPECT_EQ(readAll(d, file.getPath().toUTF8()), "");
  EXPECT_TRUE(d.fs->folderExists(d.fs->createUniqueFolderName(u("/work"), "dir-")));
}

// Listings of several pages; names the service protects come back as they
// were; names that cannot be file names are left out.
TEST(OneDriveFileSystem, ListingsArePagedAndOnlySafeNamesComeBack) {
  SignedInOneDrive d;
  const std::string id = d.server.mkdirs("/L");
  // Created directly on the server, past the client's own escaping. "..", "!!.." and "a/b" must be
  // left out of the listing. "!!.." looks harmless until it is decoded to "..", so names have to
  // be checked after decoding.
  for (const char* name : {"b", "a", "!!.hidden", "c", "..", "!!..", "a/b", "trailing.!!"})
    d.server.create(id, name, false, "x");
  d.server.set("pageSize=2");
  const size_t before = d.server.requestCount();
  EXPECT_EQ(names(d, "/L"), (std::vector<std::string>{".hidden", "a", "b", "c", "trailing."}));
  const std::vector<std::string> pages = d.server.requests(before);
  // Eight items at two a page make four requests, and each one after the first carries a skip
  // token. The three rejected names count towards the pages as well.
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_EQ(count(pages, "$skiptoken="), 3);
}

// A next page off the Graph host never sees our bearer.
TEST(OneDriveFileSystem, ANextLinkOnAnotherHostGetsNoBearer) {
  SignedInOneDrive d;
  const std::string id = d.server.mkdirs("/N");
  d.server.create(id, "one", false);
  d.server.create(id, "two", false);
  // One item a page forces a second request, and the link to it points to a different host name.
  d.server.set("pageSize=1&nextHost=localhost");
  const size_t before = d.server.requestCount();
  // The second page is requested without credentials and refused, so the listing fails as a whole
  // instead of returning the first page as if it were complete.
  EXPECT_EQ(problemOf([&] { names(d, "/N"); }), CFileSystemError::accessDenied);
  const auto log = d.server.log();
  bool sawOther = false;
  for (size_t i = before; i < log.size(); ++i) {
    // Compares only the beginning, so a port after the host name does not matter.
    if (log[i]["host"].asString().rfind("localhost", 0) != 0) continue;
    sawOther = true;
    EXPECT_TRUE(log[i]["auth"].isNull()) << log[i].toStyledString();
  }
  // Without this check the test would also pass if the other host had never been contacted and the
  // loop had examined nothing.
  EXPECT_TRUE(sawOther);
}

TEST(OneDriveFileSystem, StreamsReadRangesAndRefusePatching) {
  SignedInOneDrive d;
  d.server.mkdirs("/S");
  const std::string bytes = pattern(300000);
  storeBytes(d, "/S/a.bin", bytes);
  const size_t before = d.server.requestCount();
  P<basq::IIOStream> s =
      d.fs->createStream(SignedInOneDrive::uri("/S/a.bin"), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  EXPECT_EQ(s->getLength(), 300000);
  // Jumps into the middle of the file, so the ten bytes match only if the read starts at the right
  // offset.
  s->seek(123456);
  char buf[10];
  s->read(buf, 10);
  EXPECT_EQ(std::string(buf, 10), bytes.substr(123456, 10));
  s->close();
  const std::vector<std::string> reads = d.server.requests(before);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0], "GET /v1.0/me/drive/root:/S/a.bin") << "the length comes from the item";
  EXPECT_GE(count(reads, "GET /v1.0/me/drive/root:/S/a.bin:/content"), 1);
  // The stream turns off HEAD for sizes and asks for the item's metadata instead.
  EXPECT_EQ(count(reads, "HEAD "), 0);

  P<basq::IIOStream> w = d.fs->createStream(SignedInOneDrive::uri("/S/a.bin"), basq::IIOStream::accessReadWrite,
                                            basq::IIOStream::flagNone);
  w->seek(5);
  // Uploads replace the whole file, so changing two bytes at offset 5 of existing content cannot
  // be done. Write and flush share one check, because the refusal may come from either of them.
  EXPECT_EQ(problemOf([&] {
              w->write("xx", 2);
              w->flush();
            }),
            CFileSystemError::partialWriteUnsupported);
  // The same access mode works here: the file is new and the write starts at offset 0, so the
  // stream holds the complete content.
  P<basq::IIOStream> n = d.fs->createStream(SignedInOneDrive::uri("/S/new.bin"), basq::IIOStream::accessReadWrite,
                                            basq::IIOStream::flagNone);
  n->write("fresh", 5);
  n->close();
  EXPECT_EQ(readAll(d, "/S/new.bin"), "fresh");
  // An empty file must really be created on the service, with a size of 0, although there are no
  // bytes to send.
  d.fs->ensureFileExists(SignedInOneDrive::uri("/S/empty.bin"));
  EXPECT_EQ(d.fs->getFileInfo(SignedInOneDrive::uri("/S/empty.bin"), false)->getSize(), 0);
}

// The behaviour every file system owes its callers, over Graph.
TEST(OneDriveFileSystem, KeepsTheFileSystemContract) {
  SignedInOneDrive d;
  // The contract works inside this folder, so it has to exist beforehand.
  d.server.mkdirs("/contract");
  strxtest::expectFileSystemContract(*d.fs, SignedInOneDrive::uri("/contract"));
}

// The index's write-back: a replace goes through only while the item has
// the eTag its writer read (another writer's upload in between changes it),
// and a retried upload whose first answer was lost counts as done.
TEST(OneDriveFileSystem, AReplaceGoesThroughOnlyOverTheETagItsWriterRead) {
  struct Case {
    const char* what;
    bool replacedBetween;
    bool answerLost;
    bool moved;
  };
  // The two flags are independent, and only replacedBetween may change the outcome; a lost answer
  // costs a retry but must not alter the result.
  const Case cases[] = {
      {"unchanged", false, false, true},
      {"replaced by another writer", true, false, false},
      {"unchanged, the upload's answer lost", false, true, true},
      {"replaced, the upload's answer lost", true, true, false},
  };
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  d.fs->ensureFolderExists(u("/store"), 0777);
  // The empty tag stands for "no such file", so the caller need not handle an exception.
  EXPECT_EQ(d.fs->getFileVersionTag(u("/store/index")), String()) << "a missing file has no version";
  P<basq::IVersionedFiles> versions = basq::versionedFilesOf(d.fs.get(), u("/store/index"));
  ASSERT_TRUE(versions) << "OneDrive offers versions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts by overwriting both files, so nothing depends on how the previous round
    // ended.
    storeBytes(d, "/store/index", "read", true);
    const String tag = versions->getFileVersionTag(u("/store/index"));
    ASSERT_FALSE(tag.isEmpty());
    storeBytes(d, "/store/index.new", "ours", true);
    if (c.replacedBetween) storeBytes(d, "/store/index", "theirs, longer", true);
    // Compares two truth values: the tag must still be equal exactly when nobody else has written
    // in between.
    EXPECT_NE(versions->getFileVersionTag(u("/store/index")) == tag, c.replacedBetween) << "the eTag follows writes";
    // The server carries out the upload and then drops its answer, once. The retry therefore meets
    // an eTag that our own upload has changed, and this must not be taken for another writer's
    // work. The pattern does not match "index.new:/content", so reading the source is unaffected.
    if (c.answerLost) d.server.fail("match=index:/content&mode=drop-after&count=1");
    const size_t from = d.server.requestCount();
    EXPECT_EQ(versions->moveOverIfVersion(u("/store/index.new"), u("/store/index"), tag), c.moved);
    int conditional = 0;
    const std::vector<Json::Value> log = d.server.log();
    // Counts only uploads that name the tag read earlier; an unconditional PUT could overwrite the
    // other writer's content and is not counted.
    for (size_t i = from; i < log.size(); ++i)
      if (log[i]["method"] == "PUT" && log[i]["ifMatch"] == tag.toUTF8()) ++conditional;
    EXPECT_EQ(conditional, c.answerLost ? 2 : 1) << "the upload, and its retry after a lost answer, name the eTag";
    d.server.fail("clear=1");
    EXPECT_EQ(readAll(d, "/store/index"), c.moved ? "ours" : "theirs, longer");
    // The source disappears only after a successful move; after a refusal the caller still has its
    // own data.
    EXPECT_EQ(d.fs->fileExists(u("/store/index.new")), !c.moved);
    // Tolerates a missing file, because a successful move has already removed it.
    d.fs->deleteFile(u("/store/index.new"), true);
  }
}
