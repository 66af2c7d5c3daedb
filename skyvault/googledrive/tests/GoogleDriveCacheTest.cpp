// The ID cache against the Drive server: the reconciliation of a listing
// with what the cache knew, each case staged behind a warm cache (objects
// renamed, moved, deleted, a listing that lags behind); many makers in one
// folder; the entry lock across listings.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "GoogleDriveTestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using gdrivetest::SignedInDrive;
using gdrivetest::count;
using gdrivetest::idOf;

namespace {

std::set<std::string> nameSet(SignedInDrive& d, const std::string& path) {
  const std::vector<std::string> listed = gdrivetest::names(d, path);
  return std::set<std::string>(listed.begin(), listed.end());
}

}  // namespace

// Each row: the folder /root/f holds "a" (and the cache knows it) before the
// staging; after it the folder is listed again.
TEST(GoogleDriveCache, TheNineReconciliationRows) {
  struct Row {
    const char* name;
    std::function<void(SignedInDrive&, const std::string& folderID, const std::string& aID)> stage;
    std::set<std::string> listed;
    const char* logText;
    const char* itemName;  // its fate afterwards
    bool exists;
  };
  const std::vector<Row> rows = {
      {"cached ID renamed, another object took the name",
       [](SignedInDrive& d, const std::string& f, const std::string& a) {
         d.server.control("/_control/rename?id=" + a + "&title=a2");
         d.server.create(f, "a", false, "new a");
       },
       {"a", "a2"}, "Cache item still exists in the folder, but it now has a different name. Using list info.", "a",
       true},
      {"cached ID not listed, but there under the name",
       [](SignedInDrive& d, const std::string&, const std::string& a) {
         d.server.control("/_control/stale?id=" + a + "&hidden=1");
       },
       {"a"}, "Skyvault: Cache is correct.", "a", true},
      {"cached ID moved away",
       [](SignedInDrive& d, const std::string&, const std::string& a) {
         d.server.control("/_control/move?id=" + a + "&parent=root");
       },
       {}, "Cache item still exists, but is not in the same folder anymore. Using list info.", "a", false},
      {"cached ID deleted",
       [](SignedInDrive& d, const std::string&, const std::string& a) {
         d.server.control("/_control/remove?id=" + a);
       },
       {}, "Error accessing item from cache. Assuming that it is gone and that list info is correct.", "a", false},
      {"cached as absent, created since",
       [](SignedInDrive& d, const std::string& f, const std::string&) { d.server.create(f, "b", false, "b"); },
       {"a", "b"}, "Skyvault: List is correct.", "b", true},
      {"cached as absent, listed under a title it no longer has",
       [](SignedInDrive& d, const std::string& f, const std::string&) {
         const std::string b = d.server.create(f, "b2", false, "b");
         d.server.control("/_control/stale?id=" + b + "&title=b");
       },
       {"a"}, "Listed item exists in the folder, but it now has a different name.", "b", false},
      {"cached as absent, listed in a folder it has left",
       [](SignedInDrive& d, const std::string& f, const std::string&) {
         const std::string b = d.server.create("root", "b", false, "b");
         d.server.control("/_control/stale?id=" + b + "&parent=" + f);
       },
       {"a"}, "Listed item exists, but is not in the same folder anymore.", "b", false},
      {"cached as absent, listed but gone",
       [](SignedInDrive& d, const std::string& f, const std::string&) {
         d.server.control("/_control/ghost?parent=" + f + "&title=b");
       },
       {"a"}, "Error accessing item from list. Assuming that it really does not exist anymore", "b", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignedInDrive d;
    d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
    const std::string f = idOf(d, "f");
    const std::string a = d.server.create(f, "a", false, "old a");
    EXPECT_EQ(nameSet(d, "/root/f"), (std::set<std::string>{"a"}));
    row.stage(d, f, a);
    basq::CLogCapture log;
    EXPECT_EQ(nameSet(d, "/root/f"), row.listed);
    EXPECT_TRUE(log.contains(String(row.logText))) << row.logText;
    // The outcome stands in the cache: no listing to answer it.
    const size_t before = d.server.requestCount();
    EXPECT_EQ(d.fs->pathExists(SignedInDrive::uri(std::string("/root/f/") + row.itemName)), row.exists);
    EXPECT_EQ(count(d.server.requests(before), "GET /drive/v2/files?"), 0);
  }
}

// The ninth row: a name the cache holds as several objects stays so without a look-up.
TEST(GoogleDriveCache, ANameHeldAsSeveralObjectsIsNotLookedUpAgain) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string f = idOf(d, "f");
  // Listed first (IDs sort before the real one's), but gone.
  d.server.control("/_control/ghost?parent=" + f + "&title=d");
  d.server.create(f, "d", false, "real d");
  basq::CLogCapture log;
  nameSet(d, "/root/f");
  EXPECT_TRUE(log.contains("Google Drive folder contains two items with the same name"));
  EXPECT_NE(log.records().size(), 0u);
  try {
    d.fs->fileExists(SignedInDrive::uri("/root/f/d"));
    ADD_FAILURE() << "several objects of one name were taken as one";
  } catch (const CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), CFileSystemError::unspecified);
    EXPECT_NE(e.toString().toUTF8().find("There are multiple object with the same name"), std::string::npos);
  }
  const size_t before = d.server.requestCount();
  nameSet(d, "/root/f");
  // The listing again, and no metadata look-up for the name.
  for (const std::string& r : d.server.requests(before)) EXPECT_EQ(r.rfind("GET /drive/v2/files?", 0), 0u) << r;
}

// Twin folders of one title on a path (a lost answer to a folder's
// creation left them, before such answers were settled by looking): an item
// is read, found and removed in whichever twin holds it, through the
// file system's own lookups and through a maker's resolution; a name that
// no twin holds is not there, and a new file goes into one of them.
TEST(GoogleDriveCache, AnItemIsFoundInWhicheverTwinFolderHoldsIt) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/s"), 0);
  const std::string s = idOf(d, "s");
  const std::string first = d.server.create(s, "0", true), second = d.server.create(s, "0", true);
  d.server.create(first, "a", false, "in the first");
  d.server.create(second, "b", false, "in the second");
  EXPECT_EQ(gdrivetest::readAll(d, "/root/s/0/a"), "in the first");
  EXPECT_EQ(gdrivetest::readAll(d, "/root/s/0/b"), "in the second");
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/s/0/b")));
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/s/0/none")));
  d.fs->deleteFile(SignedInDrive::uri("/root/s/0/b"), false);
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/s/0/b")));
  gdrivetest::storeBytes(d, "/root/s/0/c", "new");
  EXPECT_EQ(gdrivetest::readAll(d, "/root/s/0/c"), "new");
  EXPECT_EQ(gdrivetest::readAll(d, "/root/s/0/a"), "in the first") << "the other twin's item is still found";
}

TEST(GoogleDriveCache, TrashedObjectsAndUnsafeTitlesAreNotListed) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string f = idOf(d, "f");
  const std::string trashed = d.server.create(f, "old", false, "x");
  d.server.control("/_control/trash?id=" + trashed);
  for (const char* title : {"..", ".", "a/b", "a\\b"}) d.server.create(f, title, false, "x");
  d.server.create(f, "kept", false, "x");
  EXPECT_EQ(nameSet(d, "/root/f"), (std::set<std::string>{"kept"}));
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/old")));
  // The trashed title is free for a new file.
  P<basq::IIOStream> s = d.fs->createStream(SignedInDrive::uri("/root/f/old"), basq::IIOStream::accessReadWrite,
                                            basq::IIOStream::flagNone);
  s->write("new", 3);
  s->close();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/old")));
}

TEST(GoogleDriveCache, ListingsOfManyPagesKeepTheEntryLockedAndCompleteIt) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string f = idOf(d, "f");
  for (int i = 0; i < 7; ++i) d.server.create(f, "n" + std::to_string(i), false, "x");
  d.server.control("/_control/set?pageSize=2");
  const size_t before = d.server.requestCount();
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { found += d.fs->fileExists(SignedInDrive::uri("/root/f/n" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
  const auto requests = d.server.requests(before);
  // One listing of four pages, the second and later carrying the token.
  EXPECT_EQ(count(requests, "GET /drive/v2/files?"), 4);
  EXPECT_EQ(count(requests, "pageToken=page%3A"), 3);
  // Names that are not there are known without a request.
  const size_t after = d.server.requestCount();
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/none")));
  EXPECT_EQ(d.server.requestCount(), after);
}

TEST(GoogleDriveCache, EightThreadsStoreIntoOneFolderWithOneListingAndNoDuplicateTitle) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const size_t before = d.server.requestCount();
  std::vector<P<basq::IBackgroundOp>> ops;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::mutex m;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Two stores of each name at once: the second is refused while the first runs, or finds it done.
        std::string bytes = "content " + std::to_string(i);
        P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
        b->append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        P<basq::IBackgroundOp> op = d.fs->backgroundStore(SignedInDrive::uri("/root/f/file" + std::to_string(i)),
                                                          int64_t(bytes.size()), new basq::CBufferStream(b), false, nullptr);
        std::lock_guard<std::mutex> g(m);
        ops.push_back(op);
      });
    for (auto& t : threads) t.join();
  }
  int failed = 0;
  for (auto& op : ops) {
    ASSERT_TRUE(op->waitFinished(60000));
    try {
      op->throwErrorIfFailed();
    } catch (const CFileSystemError& e) {
      ++failed;
      const std::string text = e.toString().toUTF8();
      EXPECT_TRUE(text.find("An upload for this Google Drive file is already in progress.") != std::string::npos ||
                  text.find("File already exists") != std::string::npos)
          << text;
    }
  }
  EXPECT_EQ(failed, 8);
  const auto requests = d.server.requests(before);
  EXPECT_EQ(count(requests, "GET /drive/v2/files?"), 1);
  EXPECT_EQ(count(requests, "POST /upload/drive/v2/files?uploadType=multipart"), 8);
  std::multiset<std::string> titles;
  Json::Value tree = d.server.tree();
  for (const std::string& id : tree.getMemberNames()) titles.insert(tree[id]["title"].asString());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(titles.count("file" + std::to_string(i)), 1u);
}

TEST(GoogleDriveCache, ASecondUploadOfANameInCreationIsRefused) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/x")));
  d.server.control("/_control/fail?match=POST%20/upload/&mode=delay&ms=3000");
  P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
  b->append(reinterpret_cast<const unsigned char*>("abc"), 3);
  P<basq::IBackgroundOp> first = d.fs->backgroundStore(SignedInDrive::uri("/root/f/x"), 3, new basq::CBufferStream(b), false, nullptr);
  P<basq::IBackgroundOp> second = d.fs->backgroundStore(SignedInDrive::uri("/root/f/x"), 3, new basq::CBufferStream(b), true, nullptr);
  ASSERT_TRUE(second->waitFinished(60000));
  try {
    second->throwErrorIfFailed();
    ADD_FAILURE() << "a second upload of a name in creation went through";
  } catch (const CFileSystemError& e) {
    EXPECT_NE(e.toString().toUTF8().find("An upload for this Google Drive file is already in progress."), std::string::npos);
  }
  ASSERT_TRUE(first->waitFinished(60000));
  first->throwErrorIfFailed();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/x")));
  // A failed upload leaves the name free again.
  d.server.control("/_control/fail?match=POST%20/upload/&status=403&reason=forbidden");
  P<basq::IBackgroundOp> refused = d.fs->backgroundStore(SignedInDrive::uri("/root/f/y"), 3, new basq::CBufferStream(b), false, nullptr);
  ASSERT_TRUE(refused->waitFinished(60000));
  EXPECT_THROW(refused->throwErrorIfFailed(), CFileSystemError);
  P<basq::IBackgroundOp> again = d.fs->backgroundStore(SignedInDrive::uri("/root/f/y"), 3, new basq::CBufferStream(b), false, nullptr);
  ASSERT_TRUE(again->waitFinished(60000));
  again->throwErrorIfFailed();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/y")));
}

// Makers whose caller let go at once: each completion still runs to its end
// on its own thread, and the maker goes with that thread (ASan checks).
TEST(GoogleDriveCache, MakersDroppedWhileTheirCompletionsRun) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  for (int i = 0; i < 12; ++i) d.fs->backgroundCreateFolder(SignedInDrive::uri("/root/f/d" + std::to_string(i)), 0, nullptr);
  ASSERT_TRUE(strxtest::waitFor(
      "the server's 12 new folders (folders named d...)",
      [&] {
        int n = 0;
        Json::Value tree = d.server.tree();
        for (const std::string& id : tree.getMemberNames()) n += tree[id]["title"].asString().rfind("d", 0) == 0;
        return n;
      },
      [](int n) { return n == 12; }));
  // Each new folder's ID reaches the cache: found without a listing.
  ASSERT_TRUE(strxtest::waitFor(
      "every new folder found without a listing (found, listings)",
      [&] {
        const size_t before = d.server.requestCount();
        int found = 0;  // up to the first one missing
        while (found < 12 && d.fs->folderExists(SignedInDrive::uri("/root/f/d" + std::to_string(found)))) ++found;

        return std::pair(found, count(d.server.requests(before), "GET /drive/v2/files?"));
      },
      [](const auto& seen) { return seen.first == 12 && seen.second == 0; }));
}

// A delete takes its own DELETE's 404 as "already gone", never a 404 of a
// listing page of its resolution: that would mark the folder complete with
// its unlisted children missing.
TEST(GoogleDriveCache, ADeleteTakesOnlyItsOwn404AsSuccess) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string f = idOf(d, "f");
  d.server.create(f, "kept", false, "x");
  d.server.control("/_control/fail?match=GET%20/drive/v2/files%3F&status=404&reason=notFound");
  int problem = -1;
  try {
    d.fs->deleteFile(SignedInDrive::uri("/root/f/kept"), true);
  } catch (const CFileSystemError& e) {
    problem = e.getProblem();
  }
  EXPECT_EQ(problem, CFileSystemError::notFound);
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/kept")));
  // Gone behind the cache: the DELETE's 404 is success and the name reads as absent.
  d.server.control("/_control/remove?id=" + idOf(d, "kept"));
  d.fs->deleteFile(SignedInDrive::uri("/root/f/kept"), true);
  const auto requests = d.server.requests();
  EXPECT_EQ(requests.back().rfind("DELETE /drive/v2/files/", 0), 0u);
  const size_t n = d.server.requestCount();
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/kept")));
  EXPECT_EQ(d.server.requestCount(), n);
}

// Names an upload is creating are neither looked up nor changed by a listing
// that does not show them yet.
TEST(GoogleDriveCache, ANameInCreationIsLeftAloneByAListing) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/x")));
  d.server.control("/_control/fail?match=POST%20/upload/&mode=delay&ms=2000");
  P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
  b->append(reinterpret_cast<const unsigned char*>("abc"), 3);
  P<basq::IBackgroundOp> upload =
      d.fs->backgroundStore(SignedInDrive::uri("/root/f/x"), 3, new basq::CBufferStream(b), false, nullptr);
  const size_t n = d.server.requestCount();
  EXPECT_EQ(nameSet(d, "/root/f"), std::set<std::string>{});
  for (const std::string& r : d.server.requests(n)) EXPECT_EQ(r.rfind("GET /drive/v2/files?", 0) == 0 || r.rfind("POST /upload", 0) == 0, true) << r;
  // The name still reads as in creation.
  P<basq::IBackgroundOp> second =
      d.fs->backgroundStore(SignedInDrive::uri("/root/f/x"), 3, new basq::CBufferStream(b), true, nullptr);
  ASSERT_TRUE(second->waitFinished(60000));
  try {
    second->throwErrorIfFailed();
    ADD_FAILURE() << "the listing forgot the name in creation";
  } catch (const CFileSystemError& e) {
    EXPECT_NE(e.toString().toUTF8().find("already in progress"), std::string::npos);
  }
  ASSERT_TRUE(upload->waitFinished(60000));
  upload->throwErrorIfFailed();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/x")));
}

// A token refreshed between the opening of a file to write and its upload:
// the listing made with the new token before the upload ended and the
// upload's ID both reach the one cache of the account, so the file is found
// by the next operation (the write cache's move of its file) and is made
// only once.
TEST(GoogleDriveCache, AFileWrittenAcrossATokenRefreshIsFoundAfterIt) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  P<basq::IIOStream> s = d.fs->createStream(SignedInDrive::uri("/root/f/x"), basq::IIOStream::accessReadWrite,
                                            basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagTruncate));
  s->write("abc", 3);
  d.server.control("/_control/token?expire=at-first");
  // A listing refreshes the token; then one with the new token shows the
  // folder without x.
  EXPECT_EQ(nameSet(d, "/root/f"), std::set<std::string>{});
  basq::CProps login;
  ASSERT_TRUE(d.logins->getLoginInfo(SignedInDrive::uri("/root"), login));
  ASSERT_NE(login.get("accessToken").toUTF8(), "at-first");
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/y")));
  s->flush();
  s->close();
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/x"), SignedInDrive::uri("/root/f/z"), true);
  EXPECT_EQ(gdrivetest::readAll(d, "/root/f/z"), "abc");
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/x")));
  // A second file of the name is a new object beside none.
  gdrivetest::storeBytes(d, "/root/f/x", "again");
  std::multiset<std::string> titles;
  Json::Value tree = d.server.tree();
  for (const std::string& id : tree.getMemberNames()) titles.insert(tree[id]["title"].asString());
  EXPECT_EQ(titles.count("x"), 1u);
  EXPECT_EQ(titles.count("z"), 1u);
}
