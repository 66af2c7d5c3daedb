// What the OneDrive request makers send, as the Graph server of ours
// records it: path resolution, uploads (simple and sessions, 416 and
// resumption), moves, copies with their jobs, big deletes, and how each
// ends when the service or the network misbehaves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OneDriveTestSupport.h"
#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/OneDriveRequestMaker.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using onedrivetest::chainOf;
using onedrivetest::count;
using onedrivetest::names;
using onedrivetest::pattern;
using onedrivetest::problemOf;
using onedrivetest::readAll;
using onedrivetest::SignedInOneDrive;
using onedrivetest::startStore;
using onedrivetest::storeBytes;

namespace {

std::string sha256(const std::string& bytes) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("b"), bytes);
  return strxtest::mustRunTool("sha256sum " + strxtest::shellQuote(dir.file("b"))).substr(0, 64);
}

// Log entries of requests whose path contains the text.
std::vector<Json::Value> entries(const SignedInOneDrive& d, const std::string& text, size_t from = 0) {
  std::vector<Json::Value> out;
  auto log = d.server.log();
  for (size_t i = from; i < log.size(); ++i)
    if ((log[i]["method"].asString() + " " + log[i]["path"].asString()).find(text) != std::string::npos)
      out.push_back(log[i]);
  return out;
}

}  // namespace

// Two listings resolve /a/b/c whatever its depth; an upload of up to 4 MiB
// is one PUT; above it a session whose fragments go without our bearer.
TEST(OneDriveSequences, UploadsResolveWithTwoListingsAndSplitAt4MiB) {
  SignedInOneDrive d;
  d.server.mkdirs("/a/b");
  size_t before = d.server.requestCount();
  storeBytes(d, "/a/b/c", "small");
  std::vector<std::string> sent = d.server.requests(before);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "GET /v1.0/me/drive/root:/a:/children");
  EXPECT_EQ(sent[1], "GET /v1.0/me/drive/root:/a/b:/children");
  EXPECT_EQ(sent[2].rfind("PUT /v1.0/drives/b!drive0001/items/", 0), 0u) << sent[2];
  EXPECT_NE(sent[2].find(":/c:/content?@microsoft.graph.conflictBehavior=fail"), std::string::npos) << sent[2];
  EXPECT_EQ(readAll(d, "/a/b/c"), "small");

  before = d.server.requestCount();
  storeBytes(d, "/top.bin", "t");
  sent = d.server.requests(before);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "GET /v1.0/me/drive/root") << "the root's own item gives its ID";
  EXPECT_EQ(sent[1], "GET /v1.0/me/drive/root/children");

  for (int64_t size : {int64_t(0), int64_t(4194304), int64_t(4194305), int64_t(26214400)}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size_t(size), unsigned(size));
    const std::string path = "/a/b/f" + std::to_string(size);
    before = d.server.requestCount();
    storeBytes(d, path, bytes);
    const auto log = d.server.log();
    std::vector<std::string> ranges;
    int puts = 0, sessions = 0;
    for (size_t i = before; i < log.size(); ++i) {
      const std::string method = log[i]["method"].asString(), p = log[i]["path"].asString();
      if (p.find("/upload/") == 0) {
        EXPECT_TRUE(log[i]["auth"].isNull()) << "no bearer to the upload URL";
        EXPECT_EQ(log[i]["host"].asString().rfind("localhost", 0), 0u);
        ranges.push_back(log[i]["contentRange"].asString());
      } else {
        EXPECT_EQ(log[i]["auth"].asString(), "Bearer " + d.token);
        puts += method == "PUT";
        sessions += p.find(":/createUploadSession") != std::string::npos;
      }
    }
    if (size <= 4194304) {
      EXPECT_EQ(puts, 1);
      EXPECT_EQ(sessions, 0);
    } else {
      EXPECT_EQ(puts, 0);
      EXPECT_EQ(sessions, 1);
    }
    if (size == 4194305) {
      EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-4194304/4194305"}));
    }
    if (size == 26214400) {
      EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                                                  "bytes 20971520-26214399/26214400"}));
    }
    const Json::Value item = d.server.itemAt(path);
    EXPECT_EQ(item["size"].asInt64(), size);
    EXPECT_EQ(item["sha"].asString(), sha256(bytes));
    if (size == 4194305) {
      EXPECT_EQ(readAll(d, path), bytes);
    }
  }
}

TEST(OneDriveSequences, AnExistingFileIsReplacedOnlyWhenAsked) {
  SignedInOneDrive d;
  d.server.mkdirs("/B");
  storeBytes(d, "/B/f", "old");
  size_t before = d.server.requestCount();
  EXPECT_EQ(problemOf([&] { storeBytes(d, "/B/f", "new"); }), CFileSystemError::alreadyExists);
  EXPECT_EQ(count(d.server.requests(before), "PUT "), 0) << "refused before any upload";
  storeBytes(d, "/B/f", "new", true);
  EXPECT_EQ(readAll(d, "/B/f"), "new");
  const std::string big = pattern(5000000);
  storeBytes(d, "/B/f", big, true);
  EXPECT_EQ(d.server.itemAt("/B/f")["sha"].asString(), sha256(big));
  // The parent must exist.
  EXPECT_EQ(problemOf([&] { storeBytes(d, "/none/deeper/f", "x"); }), CFileSystemError::notFound);
  // Graph names ignore case: "Backups" is found as "backups".
  d.server.mkdirs("/Backups/Plan");
  storeBytes(d, "/backups/plan/x", "case");
  EXPECT_EQ(d.server.itemAt("/Backups/Plan/x")["size"].asInt(), 4);
}

// A fragment whose answer was lost is sent again; Graph answers 416 for
// the overlap; the session's status gives where to go on.
TEST(OneDriveSequences, A416AsksTheSessionWhereToGoOn) {
  SignedInOneDrive d;
  d.server.mkdirs("/R");
  const std::string bytes = pattern(26214400, 3);
  d.server.fail("match=PUT%20/upload/&mode=drop-after&skip=1");
  const size_t before = d.server.requestCount();
  storeBytes(d, "/R/f", bytes);
  const std::vector<std::string> sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "PUT /upload/"), 4);
  EXPECT_EQ(count(sent, "GET /upload/"), 1);
  for (const Json::Value& e : entries(d, "/upload/", before)) EXPECT_TRUE(e["auth"].isNull());
  EXPECT_EQ(d.server.itemAt("/R/f")["sha"].asString(), sha256(bytes));
}

// A fragment cut off halfway through its body is sent again whole.
TEST(OneDriveSequences, AFragmentCutMidBodyIsSentAgain) {
  SignedInOneDrive d;
  d.server.mkdirs("/C");
  const std::string bytes = pattern(12000000, 5);
  d.server.fail("match=PUT%20/upload/&mode=cut-request&skip=1");
  storeBytes(d, "/C/f", bytes);
  EXPECT_EQ(d.server.itemAt("/C/f")["sha"].asString(), sha256(bytes));
}

// A token that expires while an upload runs is refreshed once and the
// request sent again; the new token is kept for the location.
TEST(OneDriveSequences, ATokenExpiringMidUploadIsRefreshed) {
  SignedInOneDrive d;
  d.server.mkdirs("/T");
  d.server.fail("match=createUploadSession&status=401&code=InvalidAuthenticationToken");
  const std::string bytes = pattern(6000000, 9);
  storeBytes(d, "/T/f", bytes);
  EXPECT_EQ(d.server.itemAt("/T/f")["sha"].asString(), sha256(bytes));
  basq::CProps login;
  d.logins->getLoginInfo(SignedInOneDrive::uri("/T"), login, nullptr);
  EXPECT_NE(login.get("accessToken").toUTF8(), d.token);
  // An expired token on a simple upload: the same.
  d.server.control("/_control/token?expire=" + login.get("accessToken").toUTF8());
  storeBytes(d, "/T/g", "after expiry");
  EXPECT_EQ(readAll(d, "/T/g"), "after expiry");
}

// A token that expires while a stream is open is refreshed at its next
// read, also where the 401's body comes in pieces too short to name its
// code (as a download's error body reaches us).
TEST(OneDriveSequences, ATokenExpiringWhileAStreamIsOpenIsRefreshedAtItsNextRead) {
  SignedInOneDrive d;
  d.server.mkdirs("/R");
  storeBytes(d, "/R/f", "read after expiry");
  basq::P<basq::IIOStream> s =
      d.fs->createStream(SignedInOneDrive::uri("/R/f"), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  for (const char* mode : {"", "&mode=slow"}) {
    SCOPED_TRACE(mode);
    basq::CProps login;
    d.logins->getLoginInfo(SignedInOneDrive::uri("/R"), login, nullptr);
    const std::string expired = login.get("accessToken").toUTF8();
    d.server.control("/_control/token?expire=" + expired);
    if (*mode) d.server.fail(std::string("match=/content") + mode);
    std::string out(17, '\0');
    s->seek(0);
    s->read(out.data(), int64_t(out.size()));
    EXPECT_EQ(out, "read after expiry");
    d.logins->getLoginInfo(SignedInOneDrive::uri("/R"), login, nullptr);
    EXPECT_NE(login.get("accessToken").toUTF8(), expired);
  }
}

// Storms of 429 with "Retry-After", 503 with "retryAfterSeconds" and
// "activityLimitReached" are waited out (on a clock of the test's own).
TEST(OneDriveSequences, RateLimitStormsAreWaitedOut) {
  SignedInOneDrive d;
  d.server.mkdirs("/Q");
  skyvaulttest::TestClock clock;
  d.server.fail("match=PUT&status=429&code=tooManyRequests&retryAfter=3&count=4");
  d.server.fail("match=children&status=503&code=serviceNotAvailable&retryAfterSeconds=2&count=2");
  d.server.fail("match=GET%20/v1.0/me/drive/root:/Q&status=429&code=activityLimitReached&count=2"
                "&message=Please%20try%20again%20in%2035%20seconds.");
  const basq::CTime start = clock.now();
  storeBytes(d, "/Q/f", "through the storm");
  EXPECT_EQ(readAll(d, "/Q/f"), "through the storm");
  EXPECT_GE((clock.now() - start).toMillis(), 4 * 3000 + 2 * 2000 + 2 * 35000 - 1);
}

// After two broken simple PUTs the item is looked at: a new one of the
// right name and size is ours; an old one of that size is not proof.
TEST(OneDriveSequences, BrokenSimpleUploadsCheckTheDestination) {
  SignedInOneDrive d;
  d.server.mkdirs("/U");
  d.server.fail("match=PUT&mode=drop-after&count=2");
  size_t before = d.server.requestCount();
  storeBytes(d, "/U/new", "twelve bytes");
  std::vector<std::string> sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "PUT "), 2);
  EXPECT_EQ(sent.back(), "GET /v1.0/me/drive/root:/U/new");
  EXPECT_EQ(readAll(d, "/U/new"), "twelve bytes");

  storeBytes(d, "/U/old", "same size 12");
  d.server.fail("match=PUT&mode=drop&count=2");
  try {
    storeBytes(d, "/U/old", "new size 12!", true);
    ADD_FAILURE() << "an old file of that size passed for the upload";
  } catch (const CError& e) {
    EXPECT_EQ(e.getProp("oneDrive.uploadState"), "1") << chainOf(e);
  }
  EXPECT_EQ(readAll(d, "/U/old"), "same size 12");

  // "201" and then the connection cut: the destination is looked at at once.
  d.server.fail("match=PUT&mode=created-cut");
  before = d.server.requestCount();
  storeBytes(d, "/U/created", "created then cut");
  sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "PUT "), 1);
  EXPECT_EQ(readAll(d, "/U/created"), "created then cut");
}

TEST(OneDriveSequences, MovesFollowTheirStateTable) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  d.server.mkdirs("/A");
  d.server.mkdirs("/B/sub");
  storeBytes(d, "/A/x.txt", "x");
  size_t before = d.server.requestCount();
  d.fs->moveFileOrFolder(u("/A/x.txt"), u("/A/y.txt"), false);
  std::vector<Json::Value> patches = entries(d, "PATCH", before);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["path"].asString(), "/v1.0/me/drive/root:/A/x.txt");
  EXPECT_EQ(readAll(d, "/A/y.txt"), "x");

  // Onto an existing file: refused without overwrite, replaced with it.
  storeBytes(d, "/B/y.txt", "in the way");
  before = d.server.requestCount();
  EXPECT_EQ(problemOf([&] { d.fs->moveFileOrFolder(u("/A/y.txt"), u("/B/y.txt"), false); }),
            CFileSystemError::alreadyExists);
  EXPECT_EQ(entries(d, "PATCH", before).size(), 0u);
  d.fs->moveFileOrFolder(u("/A/y.txt"), u("/B/y.txt"), true);
  EXPECT_EQ(readAll(d, "/B/y.txt"), "x");
  EXPECT_FALSE(d.fs->pathExists(u("/A/y.txt")));
  // Onto a folder: problem 2 even with overwrite.
  storeBytes(d, "/A/sub", "file");
  EXPECT_EQ(problemOf([&] { d.fs->moveFileOrFolder(u("/A/sub"), u("/B/sub"), true); }),
            CFileSystemError::alreadyExists);
  EXPECT_TRUE(d.fs->folderExists(u("/B/sub")));
  // A name that needs protecting, into the root.
  d.fs->moveFileOrFolder(u("/A/sub"), u("/.cfg"), false);
  EXPECT_FALSE(d.server.itemAt("/!!.cfg").isNull());
  // A missing source: the 400-free path ends as not found.
  EXPECT_EQ(problemOf([&] { d.fs->moveFileOrFolder(u("/A/gone"), u("/A/there"), false); }),
            CFileSystemError::notFound);
  // "resourceModified" once: the same PATCH again by the maker itself.
  storeBytes(d, "/A/r", "r");
  d.server.fail("match=PATCH&status=409&code=resourceModified");
  before = d.server.requestCount();
  d.fs->moveFileOrFolder(u("/A/r"), u("/A/r2"), false);
  EXPECT_EQ(entries(d, "PATCH", before).size(), 2u);
  // A 400 for a source that is there: problem 0 around the 400.
  d.server.fail("match=PATCH&status=400&code=invalidRequest&message=odd");
  EXPECT_EQ(problemOf([&] { d.fs->moveFileOrFolder(u("/A/r2"), u("/A/r3"), false); }), CFileSystemError::unspecified);
  // A folder moves whole.
  d.server.mkdirs("/F/inner");
  d.fs->moveFileOrFolder(u("/F"), u("/B/F"), false);
  EXPECT_TRUE(d.fs->folderExists(u("/B/F/inner")));
}

// A PATCH whose answer is lost may still have moved the item: a source
// gone and a destination there mean the move is done; the caller's
// overwrite setting stays as it was.
TEST(OneDriveSequences, MovesRecoverFromLostAnswersWithoutOverwriting) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  d.server.mkdirs("/M");
  storeBytes(d, "/M/a", "a");
  d.server.fail("match=PATCH&mode=drop-after");
  d.fs->moveFileOrFolder(u("/M/a"), u("/M/b"), false);
  EXPECT_EQ(readAll(d, "/M/b"), "a");

  // Three PATCHes lost before arriving: source and destination are looked
  // at, then the move is sent again.
  storeBytes(d, "/M/c", "c");
  d.server.fail("match=PATCH&mode=drop&count=3");
  size_t before = d.server.requestCount();
  d.fs->moveFileOrFolder(u("/M/c"), u("/M/d"), false);
  std::vector<std::string> sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "PATCH "), 4);
  EXPECT_EQ(count(sent, "GET /v1.0/me/drive/root:/M/c"), 1);
  EXPECT_EQ(readAll(d, "/M/d"), "c");

}

TEST(OneDriveSequences, CopiesRunTheirTypicalRuns) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  d.server.mkdirs("/src");
  d.server.mkdirs("/dst");
  storeBytes(d, "/src/f", "copied");
  // Free destination: 0, 1, job, 7, 8; the monitor without credentials.
  d.server.set("jobPolls=3");
  size_t before = d.server.requestCount();
  skyvaulttest::TestClock clock;
  d.fs->copyFile(u("/src/f"), u("/dst/f"), false);
  EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{100, 200, 400})) << "polls at 0, 100, 200 and 400 ms";
  std::vector<Json::Value> polls = entries(d, "/monitor/", before);
  EXPECT_EQ(polls.size(), 4u);
  for (const Json::Value& p : polls) EXPECT_TRUE(p["auth"].isNull());
  std::vector<std::string> sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "POST /v1.0/me/drive/root:/src/f:/copy"), 1);
  EXPECT_EQ(count(sent, "GET /v1.0/me/drive/items/"), 1);
  EXPECT_EQ(readAll(d, "/dst/f"), "copied");

  // An existing file without overwrite: refused before any copy.
  d.server.set("jobPolls=0");
  before = d.server.requestCount();
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/dst/f"), false); }), CFileSystemError::alreadyExists);
  EXPECT_EQ(count(d.server.requests(before), ":/copy"), 0);
  // With overwrite: 2, 3, 4, job, 7, 8.
  storeBytes(d, "/src/f", "second", true);
  d.fs->copyFile(u("/src/f"), u("/dst/f"), true);
  EXPECT_EQ(readAll(d, "/dst/f"), "second");
  // Onto a folder with overwrite: problem 2, nothing deleted.
  d.server.mkdirs("/dst/folder/keep");
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/dst/folder"), true); }), CFileSystemError::alreadyExists);
  EXPECT_TRUE(d.fs->folderExists(u("/dst/folder/keep")));
  // Into a folder that does not exist: not found, before any copy.
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/none/deeper/f"), false); }), CFileSystemError::notFound);

  // Another writer takes the name while the job runs: without overwrite
  // the stray copy goes and the other file stays.
  d.server.set("raceCreate=1");
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/dst/raced"), false); }), CFileSystemError::alreadyExists);
  EXPECT_EQ(readAll(d, "/dst/raced"), "race");
  EXPECT_EQ(names(d, "/dst"), (std::vector<std::string>{"f", "folder", "raced"}));
  // With overwrite the other file goes and the copy takes its name.
  d.fs->copyFile(u("/src/f"), u("/dst/raced2"), true);
  EXPECT_EQ(readAll(d, "/dst/raced2"), "second");
  EXPECT_EQ(names(d, "/dst"), (std::vector<std::string>{"f", "folder", "raced", "raced2"}));
  d.server.set("raceCreate=0");

  // A job that names no item deletes and renames nothing.
  d.server.set("jobResult=empty");
  before = d.server.requestCount();
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/dst/unnamed"), true); }), CFileSystemError::alreadyExists);
  EXPECT_EQ(count(d.server.requests(before), "DELETE "), 0);
  EXPECT_EQ(count(d.server.requests(before), "PATCH "), 0);
  // A job that fails ends the copy with Graph's error.
  d.server.set("jobResult=failed");
  EXPECT_EQ(problemOf([&] { d.fs->copyFile(u("/src/f"), u("/dst/failing"), false); }),
            CFileSystemError::insufficientSpace);
  d.server.set("jobResult=completed");
  // In the background too.
  P<basq::IBackgroundOp> op = d.fs->backgroundCopyFileOrFolder(u("/src/f"), u("/dst/bg"), false, nullptr);
  ASSERT_TRUE(op->waitFinished(60000));
  op->throwErrorIfFailed();
  EXPECT_EQ(readAll(d, "/dst/bg"), "second");
}

// A job that never reports anything new fails after half an hour (on the
// test's clock, where each second the monitor waits lasts five minutes, so
// that the half hour takes ten polls), naming the job.
TEST(OneDriveSequences, AJobThatNeverEndsFails) {
  SignedInOneDrive d;
  d.server.mkdirs("/j");
  storeBytes(d, "/j/f", "f");
  d.server.set("jobPolls=-1");
  skyvaulttest::TestClock clock(skyvaulttest::TestClock::kStartMicros, 300);
  const basq::CTime start = clock.now();
  try {
    d.fs->copyFile(SignedInOneDrive::uri("/j/f"), SignedInOneDrive::uri("/j/g"), false);
    ADD_FAILURE() << "no error";
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::deviceLost);
    EXPECT_NE(chainOf(e).find("/monitor/"), std::string::npos) << chainOf(e);
  }
  EXPECT_GE((clock.now() - start).toMillis(), skyvault::COneDriveRequestMaker::kStuckJobMillis);
  EXPECT_EQ(entries(d, "/monitor/").size(), 10u) << "at 0, 30 s, 1.5, 3.5, 7.5 min, then every five minutes";
}

TEST(OneDriveSequences, BigDeletesGoDownAsFarAsNeeded) {
  SignedInOneDrive d;
  auto u = SignedInOneDrive::uri;
  for (const char* folder : {"/big/s1", "/big/s2"}) {
    const std::string id = d.server.mkdirs(folder);
    d.server.create(id, "x", false, "1");
    d.server.create(id, "y", false, "2");
  }
  d.server.create(d.server.itemAt("/big")["id"].asString(), "top", false, "3");
  d.server.set("maxDeleteItems=4");
  basq::CLogCapture log;
  size_t before = d.server.requestCount();
  d.fs->deleteFile(u("/big"), false);
  std::vector<std::string> sent = d.server.requests(before);
  EXPECT_EQ(count(sent, "DELETE "), 4) << "the folder, its two sub-folders, the folder again";
  EXPECT_EQ(skyvaulttest::countLogLines(log, "OneDrive big delete finished: 3 folders explicitly deleted"), 1);
  EXPECT_FALSE(d.fs->pathExists(u("/big")));

  // With force every item goes one by one, contents before their folder.
  for (const char* folder : {"/f/s1", "/f/s2"}) {
    const std::string id = d.server.mkdirs(folder);
    d.server.create(id, "x", false, "1");
  }
  d.server.set("maxDeleteItems=1");
  before = d.server.requestCount();
  d.fs->unlinkFolder(u("/f"));
  EXPECT_EQ(count(d.server.requests(before), "DELETE "), 6);
  EXPECT_FALSE(d.fs->pathExists(u("/f")));

  // Only files and no force: the refusal itself is reported.
  const std::string files = d.server.mkdirs("/files");
  for (const char* name : {"a", "b", "c"}) d.server.create(files, name, false, "z");
  d.server.set("maxDeleteItems=2");
  try {
    d.fs->deleteFile(u("/files"), false);
    ADD_FAILURE() << "no error";
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::accessDenied);
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getProp("oneDrive.innerCode1"), "totalAffectedItemCountExceeded") << chainOf(e);
    EXPECT_EQ(e.getCause()->getProp("currentDeleteUri"), SignedInOneDrive::uri("/files").toString(true));
  }
  d.server.set("maxDeleteItems=0");

  // "accessDenied" for a folder with contents: the contents first.
  const std::string locked = d.server.mkdirs("/locked/in");
  d.server.create(locked, "f", false, "f");
  d.server.set("lockedFolders=" + d.server.itemAt("/locked")["id"].asString());
  d.fs->deleteFile(u("/locked"), false);
  EXPECT_FALSE(d.fs->pathExists(u("/locked")));
  // A missing item is deleted already.
  d.fs->deleteFile(u("/never/was"), true);
  P<basq::IBackgroundOp> op = d.fs->backgroundDeleteFile(u("/never"), nullptr);
  ASSERT_TRUE(op->waitFinished(60000));
  op->throwErrorIfFailed();
}

// A file above 4 GiB from a sparse source: every fragment at its offset
// above 2^32, the server's hash equal to sha256sum's of the source.
TEST(OneDriveSequences, A45GiBUploadFromASparseSource) {
  SignedInOneDrive d;
  d.server.mkdirs("/huge");
  d.server.set("discard=1");
  strxtest::TempDir local;
  const std::string path = local.file("big.bin");
  const int64_t size = int64_t(9) << 29;
  strxtest::mustRunTool("truncate -s " + std::to_string(size) + " " + strxtest::shellQuote(path));
  {
    P<basq::CFileStream> out = new basq::CFileStream(basq::fromHostPath(path), basq::IIOStream::accessReadWrite,
                                                     basq::TFlags<basq::IIOStream::Flags>());
    for (int64_t at : {int64_t(0), (int64_t(1) << 32) - 5, (int64_t(1) << 32) + 123456, size - 8}) {
      out->seek(at);
      out->write("markmark", 8);
    }
    out->close();
  }
  P<basq::CFileStream> in = new basq::CFileStream(basq::fromHostPath(path), basq::IIOStream::accessRead,
                                                  basq::TFlags<basq::IIOStream::Flags>());
  P<basq::IBackgroundOp> op = d.fs->backgroundStore(SignedInOneDrive::uri("/huge/big.bin"), size, in.get(), false, nullptr);
  ASSERT_TRUE(op->waitFinished(900000));
  op->throwErrorIfFailed();
  in->close();
  const Json::Value item = d.server.itemAt("/huge/big.bin");
  EXPECT_EQ(item["size"].asInt64(), size);
  EXPECT_EQ(item["sha"].asString(),
            strxtest::mustRunTool("sha256sum " + strxtest::shellQuote(path)).substr(0, 64));
  bool above = false;
  for (const Json::Value& e : entries(d, "PUT /upload/"))
    above = above || e["contentRange"].asString().find("bytes 4299161600-") == 0;
  EXPECT_TRUE(above);
}

// Tokens that live three requests, shared by requests on several threads,
// from a proxy that rotates refresh tokens: each expiry is refreshed by one
// request at a time, the others take its tokens, and none sends a refresh
// token that was traded already.
TEST(OneDriveSequences, TokensThatLiveAFewRequestsAreRefreshedOneAtATime) {
  basq::CLogCapture log;
  SignedInOneDrive d;
  String url;
  P<skyvault::COAuthClient> client =
      new skyvault::COAuthClient(CURI(String(d.server.proxy())), "test-app", "en", "onedrive",
                                 skyvault::COAuthClient::purposeAppDataAccess(), [&](const String& u) { url = u; });
  String record, secret;
  client->beginAuthorize(record, secret);
  skyvaulttest::fetch(url.toUTF8());
  P<skyvault::COAuthResult> signedIn = client->tryFinishAuthorize(record, secret);
  ASSERT_TRUE(signedIn);
  d.logins->setLoginInfo(basq::CURISelector::fromURI(CURI("onedrivegraph://ann@graph/"), true),
                         signedIn->toLoginInfo());
  P<skyvault::COneDriveFileSystem> fs =
      new skyvault::COneDriveFileSystem(new skyvault::CRequestRecycler(10), CURI(String(d.server.proxy())),
                                        "test-app", true, "Strx Vendor", "Strx Backup", "1.2.3");
  fs->setLoginManager(d.logins);
  d.fs = fs;
  d.server.mkdirs("/M");
  d.server.proxyControl("uses=3");

  constexpr int kThreads = 6, kFiles = 8;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/M/f" + std::to_string(t) + "-" + std::to_string(i);
        const std::string bytes = "file " + path;
        try {
          P<basq::IBackgroundOp> op = startStore(d, path, bytes, false);
          if (!op->waitFinished(120000)) throw CError(String("the store of " + path + " did not end"));
          op->throwErrorIfFailed();
          if (readAll(d, path) != bytes) throw CError(String("the read of " + path + " differs"));
        } catch (const CError& e) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(path + ": " + e.toString().toUTF8());
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(skyvaulttest::countLogLines(log, "Skyvault: Refreshing authorization"), kThreads * kFiles / 3);
  EXPECT_EQ(0, skyvaulttest::countLogLines(log, "Error refreshing authorization"));
  EXPECT_EQ(kThreads * kFiles, int(names(d, "/M").size()));
}
