// The Google Drive file system against the strict Drive server of ours:
// paths, folders, uploads, listings, streams, copy and move, the error map.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "GoogleDriveTestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "netloom/NetRequestError.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveStream.h"
#include "skyvault/RateLimitError.h"
#include "skyvault/OAuthClient.h"
#include "strxtest/FileSystemContract.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using gdrivetest::SignedInDrive;
using gdrivetest::count;
using gdrivetest::names;
using gdrivetest::readAll;
using gdrivetest::storeBytes;
using skyvault::CGoogleDriveFileSystem;

namespace {

// Returns the problem number of the file-system error that f throws. CFileSystemError derives from
// CError, so its handler has to stand first; the other way round, the general one would take both.
// A different CError, or no error at all, fails the test here, and the returned value merely lets
// the caller's comparison go on.
CFileSystemError::Problem driveProblemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CFileSystemError& e) {
    return e.getProblem();
  } catch (const CError& e) {
    ADD_FAILURE() << "not a file-system error: " << e.toString().toUTF8();
    return CFileSystemError::unspecified;
  }
  ADD_FAILURE() << "no error";
  return CFileSystemError::unspecified;
}

// Gives the message of the error's direct cause when it has one, else its own, so a test sees the
// specific text whether or not the error was wrapped on its way out. If nothing is thrown, the
// placeholder makes the caller's comparison fail with a readable value.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError& e) {
    P<const CError> inner = e.getCause();
    return (inner ? inner->getMessage() : e.getMessage()).toUTF8();
  }
  return "<no error>";
}

}  // namespace

TEST(GoogleDrive, EscapeForSearchString) {
  // A quote and a backslash each gain one backslash in front. The mixed inputs pin that an added
  // backslash isn't escaped again: quote, backslash (2 characters) becomes 4, not more.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"a'b", "a\\'b"}, {"a\\b", "a\\\\b"}, {"'\\", "\\'\\\\"}, {"\\'", "\\\\\\'"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CGoogleDriveFileSystem::escapeForSearchString(in).toUTF8(), out) << in;
}

TEST(GoogleDrive, ErrorMapTable) {
  // Only the status varies; the other arguments are filler the expected results don't depend on.
  auto http = [](int status) { return netloom::CNetRequestError(status, "x", "", "https://h/", "GET"); };
  struct Case {
    // Throws the error under test. A function rather than a stored object keeps the concrete type,
    // which a container of CError values would slice off.
    std::function<void()> raise;
    int problem;  // -1: comes back unchanged
  };
  // Several causes share a number: 401, 403 and 423 all give 5, and 502, 503 and 504 give 8 like a
  // curl error. Statuses without a meaning of their own, such as 409 and 500, give 0. CIOError is
  // split: lockNotSupported is mapped, readError passes through. An error that is already a
  // CFileSystemError must not be wrapped again.
  const std::vector<Case> cases = {
      {[&] { throw http(401); }, 5},  {[&] { throw http(403); }, 5}, {[&] { throw http(404); }, 1},
      {[&] { throw http(414); }, 6},  {[&] { throw http(415); }, 6}, {[&] { throw http(423); }, 5},
      {[&] { throw http(429); }, 11}, {[&] { throw http(502); }, 8}, {[&] { throw http(503); }, 8},
      {[&] { throw http(504); }, 8},  {[&] { throw http(507); }, 4}, {[&] { throw http(500); }, 0},
      {[&] { throw http(409); }, 0},
      {[] { throw skyvault::COAuthError("invalid_grant", ""); }, 10},
      {[] { throw skyvault::COAuthError("temporarily_unavailable", ""); }, 8},
      {[] { throw skyvault::COAuthError("invalid_scope", ""); }, 0},
      {[] { throw basq::CURIIncompatibleError("x"); }, 6},
      {[] { throw CError("curl", "curl", 7); }, 8},
      {[] { throw CError("plain"); }, 0},
      {[] { throw basq::CIOError(basq::CIOError::lockNotSupported); }, 6},
      {[] { throw basq::CIOError(basq::CIOError::readError); }, -1},
      {[] { throw CFileSystemError(CFileSystemError::folderNotEmpty, "kept"); }, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].raise();
    } catch (const CError& original) {
      try {
        // Returning normally means "no better error known", so the line after the call is reached
        // just for the cases marked -1. A mapped error leaves by exception and is checked in the
        // handler below.
        CGoogleDriveFileSystem::tryThrowBetterError(original);
        EXPECT_EQ(cases[i].problem, -1) << "case " << i << " came back unchanged";
      } catch (const CFileSystemError& mapped) {
        EXPECT_EQ(int(mapped.getProblem()), cases[i].problem) << "case " << i;
        // The mapped error has to carry the original as its cause, or the details of the failure
        // would be lost; messageOf reads them from there.
        ASSERT_TRUE(mapped.getCause()) << "case " << i;
      }
    }
  }
}

TEST(GoogleDrive, AliasesAndBadPaths) {
  SignedInDrive d;
  // The aliases resolve without a request.
  EXPECT_TRUE(d.fs->folderExists(SignedInDrive::uri("/root")));
  // The first path segment is an alias, not a title to look up: /app goes straight to the ID
  // appfolder. The exact comparison of the request list that follows would fail on any additional
  // lookup.
  EXPECT_TRUE(d.fs->folderExists(SignedInDrive::uri("/app")));
  EXPECT_EQ(d.server.requests(), (std::vector<std::string>{"GET /drive/v2/files/root", "GET /drive/v2/files/appfolder"}));
  EXPECT_EQ(messageOf([&] { d.fs->getFileInfo(SignedInDrive::uri("/photos/x"), true); }),
            "'photos' is not a valid Google Drive folder alias.");
  // With no first segment there is no alias to resolve, hence a different message from the one for
  // an unknown alias.
  EXPECT_EQ(messageOf([&] { d.fs->getFileInfo(SignedInDrive::uri("/"), true); }),
            "Google drive path '/' is not mapped to an actual folder.");
  // A foreign scheme is refused with problem 6, while the next line shows that the case of the
  // scheme doesn't matter.
  EXPECT_EQ(driveProblemOf([&] { d.fs->getFileInfo(CURI("dropbox://ann@drive/root"), true); }), 6);
  EXPECT_TRUE(d.fs->folderExists(CURI("GoogleDrive://ann@drive/root")));
  // The volume root is the path cut after its first segment. It is pure path work: /anything comes
  // back as it is, although getFileInfo would reject such an alias. Just the bare / has no segment
  // to return and raises 6.
  EXPECT_EQ(d.fs->getVolumeRootPath(SignedInDrive::uri("/root/a/b")).getPath().toUTF8(), "/root");
  EXPECT_EQ(d.fs->getVolumeRootPath(SignedInDrive::uri("/anything")).getPath().toUTF8(), "/anything");
  EXPECT_EQ(driveProblemOf([&] { d.fs->getVolumeRootPath(SignedInDrive::uri("/")); }), 6);
  // Sector sizes, hard links and sub data streams aren't offered here; each call has to say so
  // with problem 6 instead of returning a made-up result.
  EXPECT_EQ(driveProblemOf([&] { d.fs->getFileSectorSize(SignedInDrive::uri("/root")); }), 6);
  EXPECT_EQ(driveProblemOf([&] { d.fs->createFileHardLink(SignedInDrive::uri("/root/a"), SignedInDrive::uri("/root/b")); }), 6);
  EXPECT_EQ(driveProblemOf([&] { d.fs->createSubDataStream(SignedInDrive::uri("/root/a"), "s", basq::IIOStream::accessRead, basq::IIOStream::flagNone); }), 6);
  // No login for another user.
  EXPECT_EQ(messageOf([&] { d.fs->getFileInfo(CURI("googledrive://bob@drive/root"), true); }),
            "No oauth login found for specified user.");
}

TEST(GoogleDrive, TheFileSystemKeepsTheContract) {
  SignedInDrive d;
  // The contract runs inside a folder of its own, which has to exist before the shared checks
  // start.
  d.fs->createFolder(SignedInDrive::uri("/root/contract"), 0);
  strxtest::expectFileSystemContract(*d.fs, SignedInDrive::uri("/root/contract"));
}

// The steps build on one another: the folders and data.bin made first are what the later listing,
// overwrite and delete checks rely on.
TEST(GoogleDrive, FoldersFilesAndListings) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/backup"), 0);
  // Creates the missing parents a and b as well as c. The result tells whether something was
  // created, so the next call, on a folder that already exists, returns false. createFolder is
  // stricter and raises problem 2 for an existing folder.
  EXPECT_TRUE(d.fs->ensureFolderExists(SignedInDrive::uri("/root/backup/a/b/c"), 0));
  EXPECT_FALSE(d.fs->ensureFolderExists(SignedInDrive::uri("/root/backup/a/b"), 0));
  EXPECT_EQ(driveProblemOf([&] { d.fs->createFolder(SignedInDrive::uri("/root/backup"), 0); }), 2);
  storeBytes(d, "/root/backup/a/data.bin", "some bytes");
  EXPECT_EQ(readAll(d, "/root/backup/a/data.bin"), "some bytes");
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/backup/a/data.bin")));
  // Existence checks are by kind: a file isn't a folder and the reverse, so a path of the wrong
  // kind answers false and doesn't throw.
  EXPECT_FALSE(d.fs->folderExists(SignedInDrive::uri("/root/backup/a/data.bin")));
  EXPECT_FALSE(d.fs->fileExists(SignedInDrive::uri("/root/backup/a")));
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/backup/a/none")));
  EXPECT_EQ(names(d, "/root/backup/a"), (std::vector<std::string>{"b", "data.bin"}));
  P<basq::IFileInfoBase> info = d.fs->getFileInfo(SignedInDrive::uri("/root/backup/a/data.bin"), true);
  // "some bytes" is 10 bytes long.
  EXPECT_EQ(info->getSize(), 10);
  EXPECT_TRUE(info->getDataModifiedTime().isValid());
  // A second upload of an existing name without overwrite; with it, a PUT.
  EXPECT_EQ(messageOf([&] { storeBytes(d, "/root/backup/a/data.bin", "other"); }), "File already exists");
  // Remembers the log position, so that requests(before) below holds just what the overwrite sent.
  // Its last entry must be a PUT to an existing file's ID, meaning the content is replaced in
  // place.
  const size_t before = d.server.requestCount();
  storeBytes(d, "/root/backup/a/data.bin", "other", true);
  EXPECT_EQ(d.server.requests(before).back().rfind("PUT /upload/drive/v2/files/", 0), 0u);
  EXPECT_NE(d.server.requests(before).back().find("uploadType=media"), std::string::npos);
  EXPECT_EQ(readAll(d, "/root/backup/a/data.bin"), "other");
  EXPECT_FALSE(d.fs->isFolderEmpty(SignedInDrive::uri("/root/backup/a")));
  // The folder still holds b and data.bin, so the delete must be refused with problem 3 and leave
  // both there.
  EXPECT_EQ(driveProblemOf([&] { d.fs->deleteEmptyFolder(SignedInDrive::uri("/root/backup/a"), false); }), 3);
  d.fs->deleteFile(SignedInDrive::uri("/root/backup/a/data.bin"), true);
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/backup/a/data.bin")));
  // Deleting what is not there sends no DELETE.
  const size_t n = d.server.requestCount();
  d.fs->deleteFile(SignedInDrive::uri("/root/backup/a/data.bin"), true);
  EXPECT_EQ(count(d.server.requests(n), "DELETE"), 0);
  EXPECT_EQ(d.fs->getAccountOrUserNameUsedForAccess(SignedInDrive::uri("/root")).toUTF8(), "user@example.org");
  // Free space is the quota minus what is used.
  EXPECT_EQ(d.fs->getFreeSpaceInFolder(SignedInDrive::uri("/root")), 1000000000 - 1000);
  // More used than allowed: 10 - 20 would be -10, and the result has to stop at 0.
  d.server.control("/_control/set?quotaTotal=10&quotaUsed=20");
  EXPECT_EQ(d.fs->getFreeSpaceInFolder(SignedInDrive::uri("/root")), 0);
  // Every API request carried the bearer, every listing asked for live objects only.
  for (const Json::Value& r : d.server.log()) {
    EXPECT_EQ(r["auth"].asString(), "Bearer at-first") << r["path"].asString();
    // The exact path picks out listings; a request for a single file has its ID appended and is
    // not meant here. The query is compared in its percent-encoded form, as logged.
    if (r["path"].asString() == "/drive/v2/files" && r["method"].asString() == "GET") {
      EXPECT_NE(r["query"].asString().find("trashed%20%3D%20false"), std::string::npos) << r["query"].asString();
    }
  }
}

TEST(GoogleDrive, UniqueNamesAndMetaModifier) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/u"), 0);
  // The call creates the file as well as choosing its name, as the existence check below shows;
  // the same goes for the folder.
  CURI file = d.fs->createUniqueFilename(SignedInDrive::uri("/root/u"), "tmp");
  CURI folder = d.fs->createUniqueFolderName(SignedInDrive::uri("/root/u"), "dir");
  EXPECT_TRUE(d.fs->fileExists(file));
  EXPECT_TRUE(d.fs->folderExists(folder));
  EXPECT_EQ(file.getName().toUTF8().rfind("tmp", 0), 0u);
  P<basq::IFileMetaModifier> m = d.fs->createMetaModifier(file, true);
  m->setHidden(true);
  // This time has zero milliseconds and reads back one millisecond later, as ...001. The time
  // ending in 005 below comes back unchanged, so code that compares times must allow for that one
  // millisecond.
  m->setDataModifiedTime(basq::CTime::fromMillis(1700000000000));
  EXPECT_EQ(d.fs->getFileInfo(file, true)->getDataModifiedTime(), basq::CTime::fromMillis(1700000000001));
  m->setDataModifiedTime(basq::CTime::fromMillis(1700000000005));
  EXPECT_EQ(d.fs->getFileInfo(file, true)->getDataModifiedTime(), basq::CTime::fromMillis(1700000000005));
  EXPECT_EQ(skyvault::CGoogleDriveMetaModifier::modifiedDateBody(basq::CTime::fromMillis(1700000000000)),
            "{ \"modifiedDate\": \"2023-11-14T22:13:20.001Z\" }");
}

// The sign-in tool for Google Drive locations: the proxy's service "google",
// the purpose asked for.
TEST(GoogleDrive, TheSignInToolAsksForGoogleWithThePurpose) {
  strxtest::TempDir dir, root;
  const std::string base = dir.file("cert");
  skyvaulttest::makeTestCertificate(base);
  // Set before the processes are started, because they inherit the environment at their start.
  setenv("WINSIM_ROOT", root.path().c_str(), 1);
  strxtest::ServerProcess proxy({"python3", "requests/tests/servers/oauth_proxy.py", base + ".crt", base + ".key"});
  // The proxy's first line begins with its port, which ends at the first space.
  const std::string proxyURL = "http://127.0.0.1:" + proxy.firstLine().substr(0, proxy.firstLine().find(' ')) + "/oauth";
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  ASSERT_TRUE(bin);
  // With exec the tool takes the shell's place, so the process handle refers to the tool itself.
  // 2>&1 puts its error output into the stream read below.
  const std::string command = "exec " + strxtest::shellQuote(std::string(bin) + "/../tools/strx_oauth") +
                              " googledrive " + strxtest::shellQuote(dir.file("control")) + " --proxy " + proxyURL +
                              " --app-id test-app --wait 120 --purpose genericFileAccess 2>&1";
  strxtest::ServerProcess run({"sh", "-c", command}, false);
  std::string url, output;
  // Reads at most five lines until one starts with http. All lines are collected, so a failure
  // shows what the tool printed instead of the address.
  for (int i = 0; i < 5 && url.rfind("http", 0) != 0; ++i) output += (url = run.readLine()) + "\n";
  ASSERT_EQ(0u, url.rfind("http://127.0.0.1:", 0)) << output;
  // Fetching the address plays the part of the user's browser. It must come before the next loop,
  // since the tool waits for the sign-in before it reports success.
  EXPECT_EQ(skyvaulttest::fetch(url), "signed in to google.genericFileAccess");
  for (std::string line; !(line = run.readLine(60000)).empty();) output += line + "\n";
  EXPECT_NE(output.find("Signed in; the login is stored in"), std::string::npos) << output;
}

// Two objects of one title in a folder: a path reaches the one the listing
// names first. Both are listed by their IDs (over pages), each reads as
// itself, the one preferred is what the path reads from then on, and after
// one is deleted by its ID the path reaches the other; one already gone
// counts as deleted.
TEST(GoogleDrive, ObjectsOfOneTitleAreReachedByTheirIDs) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string folder = gdrivetest::idOf(d, "f");
  // Maps each new object's ID to its bytes. The two texts differ in length, 8 and 9, so the size
  // alone already tells the copies apart.
  const std::map<std::string, std::string> content = {{d.server.create(folder, "index", false, "copy one"), "copy one"},
                                                      {d.server.create(folder, "index", false, "copy two!"), "copy two!"}};
  // A title that merely begins with index; it must not turn up among the objects named index.
  d.server.create(folder, "index.sub", true);
  storeBytes(d, "/root/f/other", "x");
  const CURI index = SignedInDrive::uri("/root/f/index");
  // One object per page forces the listing to follow the page links to find both copies. The
  // normal size is restored right after, so the later requests are not split up.
  d.server.control("/_control/set?pageSize=1");
  const auto objects = d.fs->listObjectsNamed(index);
  d.server.control("/_control/set?pageSize=1000");
  ASSERT_EQ(objects.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& o : objects) {
    const std::string id = o.id.toUTF8();
    ids.push_back(id);
    ASSERT_TRUE(content.count(id)) << id;
    EXPECT_EQ(o.size, int64_t(content.at(id).size()));
    P<basq::IIOStream> s = d.fs->openObjectToRead(index, o.id);
    std::string read(content.at(id).size(), '\0');
    s->read(read.data(), int64_t(read.size()));
    EXPECT_EQ(read, content.at(id));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "the server lists by ID";
  EXPECT_EQ(readAll(d, "/root/f/index"), content.at(ids[0]));
  // Overrides the listing order for this path, which until now reached ids[0].
  d.fs->preferObject(index, String::fromUTF8(ids[1]));
  EXPECT_EQ(readAll(d, "/root/f/index"), content.at(ids[1]));
  // Deleting the preferred object must also end the preference, or the path would go on pointing
  // to an ID that no longer exists.
  d.fs->deleteObject(index, String::fromUTF8(ids[1]));
  EXPECT_FALSE(d.server.tree().isMember(ids[1]));
  EXPECT_EQ(readAll(d, "/root/f/index"), content.at(ids[0]));
  d.fs->deleteObject(index, String::fromUTF8(ids[1]));
  EXPECT_EQ(d.fs->listObjectsNamed(index).size(), 1u);
  // The path exists, but as a folder, and the call lists file objects.
  EXPECT_EQ(d.fs->listObjectsNamed(SignedInDrive::uri("/root/f/index.sub")).size(), 0u);
}

// The index's write-back: a replace goes through only while the file has
// the etag its writer read (another writer's upload in between changes it),
// and a retried upload whose first answer was lost counts as done.
TEST(GoogleDrive, AReplaceGoesThroughOnlyOverTheETagItsWriterRead) {
  // One scenario for a conditional replace. The expected outcome depends on replacedBetween alone;
  // a lost answer must not change it.
  struct Case {
    const char* what;
    bool replacedBetween;
    bool answerLost;
    bool moved;
  };
  const Case cases[] = {
      {"unchanged", false, false, true},
      {"replaced by another writer", true, false, false},
      {"unchanged, the upload's answer lost", false, true, true},
      {"replaced, the upload's answer lost", true, true, false},
  };
  SignedInDrive d;
  auto u = SignedInDrive::uri;
  d.fs->ensureFolderExists(u("/root/store"), 0777);
  EXPECT_EQ(d.fs->getFileVersionTag(u("/root/store/index")), String()) << "a missing file has no version";
  EXPECT_EQ(d.fs->getFileVersionTag(u("/root/store")), String()) << "a folder has no version";
  P<basq::IVersionedFiles> versions = basq::versionedFilesOf(d.fs.get(), u("/root/store/index"));
  ASSERT_TRUE(versions) << "Google Drive offers versions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The drive is shared by the cases, so each one first puts the index back to known content;
    // overwrite is needed from the second round on.
    storeBytes(d, "/root/store/index", "read", true);
    const String tag = versions->getFileVersionTag(u("/root/store/index"));
    ASSERT_FALSE(tag.isEmpty());
    storeBytes(d, "/root/store/index.new", "ours", true);
    if (c.replacedBetween) storeBytes(d, "/root/store/index", "theirs, longer", true);
    // The left side is true while the tag still matches, so it has to be the opposite of
    // replacedBetween.
    EXPECT_NE(versions->getFileVersionTag(u("/root/store/index")) == tag, c.replacedBetween) << "the etag follows writes";
    // Read after the writes above, because the failure rule and the log check both name the upload
    // by this ID.
    const std::string indexID = gdrivetest::idOf(d, "index");
    ASSERT_FALSE(indexID.empty());
    // The server carries out the upload and then drops the answer, once, so the retry does get
    // one. In the unchanged case the first upload has already altered the etag, so the retry's old
    // tag no longer matches, and the move must still report success.
    if (c.answerLost)
      d.server.control("/_control/fail?match=" + d.server.escape("PUT /upload/drive/v2/files/" + indexID) +
                       "&mode=drop-after&count=1");
    // Taken right before the move, so that earlier uploads to the same file aren't counted.
    const size_t from = d.server.requestCount();
    EXPECT_EQ(versions->moveOverIfVersion(u("/root/store/index.new"), u("/root/store/index"), tag), c.moved);
    int conditional = 0;
    const std::vector<Json::Value> log = d.server.log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i]["method"] == "PUT" && log[i]["path"] == "/upload/drive/v2/files/" + indexID &&
          log[i]["ifMatch"] == tag.toUTF8())
        ++conditional;
    EXPECT_EQ(conditional, c.answerLost ? 2 : 1) << "the upload, and its retry after a lost answer, name the etag";
    d.server.control("/_control/fail?clear=1");
    EXPECT_EQ(readAll(d, "/root/store/index"), c.moved ? "ours" : "theirs, longer");
    // A successful move removes its source; a refused one has to leave it, since it holds the
    // writer's only copy.
    EXPECT_EQ(d.fs->fileExists(u("/root/store/index.new")), !c.moved);
    EXPECT_EQ(gdrivetest::idOf(d, "index"), indexID) << "the index keeps its file";
    // Clears the leftover of a refused move for the next case. After a successful one the file is
    // already gone, which deleteFile accepts.
    d.fs->deleteFile(u("/root/store/index.new"), true);
  }
}
