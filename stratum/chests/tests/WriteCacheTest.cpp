#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LocalStorageTestUtil.h"
#include "basq/Log.h"
#include "basq/RemoteLock.h"
#include "basq/SystemInfo.h"
#include "strx/LocalStorageWriteCache.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/HookedFileSystem.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/WaitFor.h"

using basq::P;
using basq::String;
using chesttest::CTestLocalStorage;
using strx::CLocalStorageWriteCache;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class WriteCacheTest : public ::testing::Test, public chesttest::StorageFolder {
 protected:
  std::string cacheFile(const std::string& n) const { return base() + "/writeCache/" + n; }
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(base() + "/writeCache")) return names;
    for (const auto& e : std::filesystem::directory_iterator(base() + "/writeCache"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A cache file as an earlier run left it.
  void leave(const std::string& number, const std::string& name, const std::string& data, int64_t micros = 1) {
    std::filesystem::create_directories(base() + "/writeCache");
    P<strx::CLocalStorageFileWriter> w(new strx::CLocalStorageFileWriter());
    w->writeFile(fs.get(), chesttest::uriOf(cacheFile(number)), String(name), basq::CTime::fromMicros(micros),
                 data.data(), static_cast<int32_t>(data.size()));
  }
};

TEST_F(WriteCacheTest, AdoptionAtStart) {
  struct Case {
    const char* label;
    std::function<void()> leaveFiles;
    std::vector<std::string> stays;  // in writeCache before the first store
    std::string nextName;            // of the first new cache file
    std::map<std::string, std::string> flushed;
  } cases[] = {
      {"fresh", [] {}, {}, "1", {}},
      {"7 and 3", [&] { leave("7", "F-b", "seven"); leave("3", "F-a", "three"); }, {"3", "7"}, "8",
       {{"F-a", "three"}, {"F-b", "seven"}}},
      {"not a number", [&] { leave("x1", "F-c", "c"); }, {"x1"}, "1", {}},
      {"bad checksum", [&] {
         leave("5", "F-d", "d");
         std::string bytes = strxtest::readFile(cacheFile("5"));
         bytes[6] ^= 1;
         strxtest::writeFile(cacheFile("5"), bytes);
       }, {}, "1", {}},
      // Of two files of one name the higher number is the later store.
      {"two of one name", [&] { leave("12", "F-e", "newer", 20); leave("9", "F-e", "older", 10); }, {"12", "9"}, "13",
       {{"F-e", "newer"}}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base());
    std::filesystem::create_directories(base());
    c.leaveFiles();
    P<CTestLocalStorage> s = open(true);
    std::vector<std::string> stays = c.stays;
    std::sort(stays.begin(), stays.end());
    EXPECT_EQ(cacheFiles(), stays) << c.label;
    s->getWriteCache()->storeFile(u"F-new", "n", 1);
    EXPECT_TRUE(std::filesystem::exists(cacheFile(c.nextName))) << c.label;
    for (const auto& [name, data] : c.flushed) EXPECT_EQ(s->get(name), data) << c.label;
    EXPECT_EQ(s->get("F-new"), "n");
    EXPECT_EQ(indexRows(), treeAsIndexRows()) << c.label;
    EXPECT_EQ(cacheFiles(), c.label == std::string("not a number") ? std::vector<std::string>{"x1"}
                                                                   : std::vector<std::string>{})
        << c.label;
  }
}

// A cache file that cannot be read when a run adopts it (a network error,
// a full server) is not damage: the index may already name it, so it stays
// and the next run adopts it.
TEST_F(WriteCacheTest, ACacheFileThatCannotBeReadWaitsForTheNextRun) {
  const int struck = strxtest::forEachNthCall([&](int n) {
    std::filesystem::remove_all(base());
    std::filesystem::create_directories(base());
    leave("4", "F-a", "four");
    basq::P<strxtest::CFailingFileSystem> failing(new strxtest::CFailingFileSystem(fs.get()));
    failing->failNth(strxtest::StreamCall::read, n,
                     strxtest::throwProblem(basq::CFileSystemError::insufficientSpace));
    try {
      P<CTestLocalStorage>(new CTestLocalStorage(failing.get(), baseURI(), tempURI(), true, {}, nullptr));
    } catch (const basq::CError&) {
      EXPECT_EQ(cacheFiles(), std::vector<std::string>{"4"}) << n;
    }
    const int reads = failing->getCount(strxtest::StreamCall::read);
    EXPECT_EQ(open(true)->get("F-a"), "four") << n;
    return reads;
  });
  EXPECT_GE(struck, 1);
}

// Moves that the storage does, then fails to confirm (an answer lost, and
// the state check that would have told could not ask either).
class CMovesThenFails : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  int unconfirmed = 0;
  void moveFileOrFolder(const basq::CURI& from, const basq::CURI& to, bool overwrite) override {
    CForwardingFileSystem::moveFileOrFolder(from, to, overwrite);
    if (unconfirmed > 0) {
      --unconfirmed;
      throw basq::CFileSystemError(basq::CFileSystemError::deviceLost, "no answer");
    }
  }
};

// A move the storage did but could not confirm counts as done: the file is
// at its place and no longer in the cache. Before, the flush failed, and
// every later flush of the run asked for the move again and failed on the
// missing cache file.
TEST_F(WriteCacheTest, AMoveDoneButNotConfirmedCountsAsDone) {
  basq::P<CMovesThenFails> moves(new CMovesThenFails(fs.get()));
  P<CTestLocalStorage> s(new CTestLocalStorage(moves.get(), baseURI(), tempURI(), true, {}, nullptr));
  CLocalStorageWriteCache* cache = s->getWriteCache();
  for (const char* n : {"F-a", "F-b"}) s->put(n, n);
  moves->unconfirmed = 1;
  EXPECT_NO_THROW(cache->flush());
  EXPECT_EQ(cache->getEntryCount(), 0);
  EXPECT_EQ(moves->unconfirmed, 0);
  for (const char* n : {"F-a", "F-b"}) EXPECT_EQ(s->get(n), n);
  EXPECT_EQ(indexRows(), treeAsIndexRows());
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{});
}

TEST_F(WriteCacheTest, StoresWaitUntilAFlushOrAFullCache) {
  const int full = CLocalStorageWriteCache::kMaxEntries;
  P<CTestLocalStorage> s = open(true);
  CLocalStorageWriteCache* cache = s->getWriteCache();
  for (int i = 1; i <= full; ++i) s->put("F-" + std::to_string(i), "x");
  EXPECT_EQ(cache->getEntryCount(), full);
  EXPECT_TRUE(cache->hasEntryForFile(u"F-" + basq::toString(int64_t(full))));
  EXPECT_TRUE(indexRows().empty());
  s->put("F-next", "x");
  EXPECT_EQ(indexRows().size(), static_cast<size_t>(full) + 1);
  cache->makeDurable();  // which waits for the files' moves behind the flush
  EXPECT_EQ(cache->getEntryCount(), 0);
  EXPECT_FALSE(cache->hasEntryForFile(u"F-" + basq::toString(int64_t(full))));
  EXPECT_EQ(indexRows().size(), static_cast<size_t>(full) + 1);
  // The same name twice before a flush: one entry, the second content; no
  // ".bak" is ever made, the move replaces the file. The name stays known
  // to the cache until its last file has moved.
  s->put("F-same", "first");
  s->put("F-same", "second");
  EXPECT_EQ(cache->getEntryCount(), 2);
  EXPECT_TRUE(cache->hasEntryForFile(u"F-same"));
  s->put("F-1", "replaced");
  EXPECT_EQ(s->get("F-same"), "second");
  EXPECT_FALSE(cache->hasEntryForFile(u"F-same"));
  EXPECT_EQ(s->get("F-1"), "replaced");
  EXPECT_EQ(indexRows(), treeAsIndexRows());
  for (const auto& r : tree()) EXPECT_NE(r[0], "other") << r[1];
}

// A few large files fill the cache by their bytes, long before its count.
TEST_F(WriteCacheTest, LargeStoresFlushByTheirBytes) {
  P<CTestLocalStorage> s = open(true);
  CLocalStorageWriteCache* cache = s->getWriteCache();
  const std::string large(static_cast<size_t>(CLocalStorageWriteCache::kMaxBytes / 4), 'L');
  for (int i = 0; i < 4; ++i) s->put("F-large" + std::to_string(i), large);
  EXPECT_EQ(cache->getEntryCount(), 4);
  s->put("F-one-more", "x");
  cache->makeDurable();
  EXPECT_EQ(cache->getEntryCount(), 0);
  EXPECT_EQ(indexRows().size(), 5u);
  s->put("F-small", "x");
  EXPECT_EQ(cache->getEntryCount(), 1);
  EXPECT_EQ(s->get("F-large3"), large);
}

TEST_F(WriteCacheTest, UploadSlotsInBlocks) {
  P<CTestLocalStorage> s = open(true);
  CLocalStorageWriteCache* cache = s->getWriteCache();
  EXPECT_EQ(cache->newUploadSlotID(), 1);
  auto counter = [&] {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(base() + "/index") +
                             " \"select value from counters where name='nextUploadSlotID'\"")
        .out;
  };
  EXPECT_EQ(counter(), "101\n");
  EXPECT_EQ(cache->newUploadSlotID(), 2);
  EXPECT_EQ(cache->newUploadSlotID(), 3);
  cache->flush();  // 4 to 100 go back
  EXPECT_EQ(counter(), "4\n");
  EXPECT_EQ(cache->newUploadSlotID(), 4);
  // A full cache flushes itself and keeps the block: a run would otherwise
  // reserve again, one more index commit, for each data item.
  for (int i = 0; i <= CLocalStorageWriteCache::kMaxEntries; ++i)
    cache->storeFile(u"F-full" + basq::toString(int64_t(i)), "x", 1);
  cache->makeDurable();
  EXPECT_EQ(cache->getEntryCount(), 0);
  EXPECT_EQ(counter(), "104\n");
  EXPECT_EQ(cache->newUploadSlotID(), 5);
  cache->flush();
  EXPECT_EQ(counter(), "6\n");
}

// Failures before the commit roll everything back; after it, the files that
// moved have moved and the others wait for the next flush.
TEST_F(WriteCacheTest, FailingFlushes) {
  struct Case {
    const char* label;
    int countdown;  // -1: the commit test error
    size_t indexed, waiting;
  } cases[] = {
      // Checkpoints: one before each of the 3 registrations, one before the
      // commit, one before each of the 3 moves, one at the end.
      {"first checkpoint", 1, 0, 3},
      {"before the commit", 4, 0, 3},
      {"commit test error", -1, 0, 3},
      {"before the second move", 6, 3, 2},
      {"at the end", 8, 3, 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base());
    P<CTestLocalStorage> s = open(true);
    CLocalStorageWriteCache* cache = s->getWriteCache();
    for (const char* n : {"F-a", "F-b", "F-c"}) s->put(n, n);
    if (c.countdown == -1) cache->setFlushCommitTestError(true);
    else cache->setFlushOpsBeforeTestError(c.countdown);
    try {
      cache->flush();
      ADD_FAILURE() << c.label;
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Test error"));
    }
    EXPECT_EQ(indexRows().size(), c.indexed) << c.label;
    EXPECT_EQ(cacheFiles().size(), c.waiting) << c.label;
    EXPECT_EQ(cache->getEntryCount(), static_cast<int>(c.waiting)) << c.label;
    cache->setFlushCommitTestError(false);
    for (const char* n : {"F-a", "F-b", "F-c"}) EXPECT_EQ(s->get(n), n) << c.label;
    Rows index = indexRows();
    EXPECT_EQ(index, treeAsIndexRows()) << c.label;
    EXPECT_EQ(index.size(), 3u) << c.label;
    // The IDs a rolled-back flush would have used are used again, for the
    // same files: nothing lies at a place the index does not give.
    EXPECT_EQ(index[0][0], "1") << c.label;
  }
}

// A full cache registers its files and moves them while the next stores go
// on; a move that fails there fails the next flush, and loses nothing.
TEST_F(WriteCacheTest, AFullCacheMovesItsFilesBehindTheStoresThatFollow) {
  for (int failAt : {0, 6, 9}) {
    std::filesystem::remove_all(base());
    P<CTestLocalStorage> s = open(true);
    CLocalStorageWriteCache* cache = s->getWriteCache();
    cache->setMaxEntries(3);
    for (const char* n : {"F-a", "F-b", "F-c"}) s->put(n, n);
    // Checkpoints of the flush of 4: 4 registrations, the commit, 4 moves, the end.
    if (failAt > 0) cache->setFlushOpsBeforeTestError(failAt);
    s->put("F-d", "F-d");
    EXPECT_EQ(indexRows().size(), 4u) << failAt;
    bool failed = false;
    try {
      for (const char* n : {"F-e", "F-f", "F-g", "F-h"}) s->put(n, n);
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Test error")) << failAt;
      failed = true;
    }
    EXPECT_EQ(failed, failAt > 0) << failAt;
    for (const char* n : {"F-a", "F-b", "F-c", "F-d", "F-e"}) EXPECT_EQ(s->get(n), n) << failAt;
    cache->makeDurable();
    EXPECT_TRUE(cacheFiles().empty()) << failAt;
    EXPECT_EQ(indexRows(), treeAsIndexRows()) << failAt;
  }
}

TEST_F(WriteCacheTest, OneCacheAtATime) {
  P<CTestLocalStorage> first = open(true);
  EXPECT_THROW(open(true), basq::CLockFileError);
  EXPECT_NO_THROW(open(false));  // a storage without cache takes no lock
  first->getWriteCache()->releaseLock();
  EXPECT_NO_THROW(open(true));
}

// On a server (no lock of the kernel there) the lock is a folder made only
// where none is, with its holder's record: a second writer is refused while
// the first holds it, and the next takes it once it is let go. A lock left
// behind is taken over by its record (a process of this machine that
// ended, no whole record) or by the server's dates, and only so: the time
// the record gives, its writer's clock's, counts for nothing.
TEST_F(WriteCacheTest, OneWriterOnAServerAndWhatALeftLockGivesWay) {
  P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("https://host/storage");
  server->createFolder(folder, 0777);
  const basq::CURI lockFolder = folder << String(u"writeCache.lock"), owner = lockFolder << String(u"owner");
  {
    P<basq::CLockFile> first = CLocalStorageWriteCache::takeLock(server.get(), folder);
    EXPECT_TRUE(first->isHeld());
    EXPECT_THROW(CLocalStorageWriteCache::takeLock(server.get(), folder), basq::CLockFileError);
    first->unlock();
    EXPECT_FALSE(server->pathExists(lockFolder));
    EXPECT_NO_THROW(CLocalStorageWriteCache::takeLock(server.get(), folder));
  }
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  const std::string host = basq::CSystemInfo::getComputerName().toUTF8();
  std::string start;
  {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    for (int i = 3; i <= 22; ++i) fields >> start;
  }
  const pid_t child = strxtest::endedProcessID();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto record = [&](const std::string& machine, const std::string& pid, const std::string& started, int64_t renewed) {
    return "boot " + boot + "\nmachine " + machine + "\npid " + pid + "\nrenewed " + std::to_string(renewed) +
           "\nstart " + started + "\ntoken left\n";
  };
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* what;
    std::string left;  // the owner record; "file" for an empty file in the folder's place, "none" for no record
    int64_t age;       // seconds the server dates the record back
    bool takenOver;
  } cases[] = {
      {"a process of this machine that ended", record(host, std::to_string(child), start, now), 0, true},
      {"another process under a running one's ID", record(host, self, start + "1", now), 0, true},
      {"a running process of this machine", record(host, self, start, now), 0, false},
      {"another machine's, written now", record("elsewhere", "1", "1", now), 0, false},
      {"another machine's, written nine minutes ago", record("elsewhere", "1", "1", now - 9 * 60), 9 * 60, false},
      {"another machine's, written eleven minutes ago", record("elsewhere", "1", "1", now - 11 * 60), 11 * 60, true},
      {"another machine's, written now by a clock eleven minutes behind", record("elsewhere", "1", "1", now - 11 * 60),
       0, false},
      {"another machine's, written eleven minutes ago by a clock a day ahead",
       record("elsewhere", "1", "1", now + 24 * 60 * 60), 11 * 60, true},
      {"an empty file of earlier versions", "file", 0, true},
      {"a folder whose record never came", "none", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.left == "file") {
      server->ensureFileExists(lockFolder);
    } else {
      server->createFolder(lockFolder, 0777);
      if (c.left != "none") {
        P<basq::IIOStream> out = server->createStream(
            owner, basq::IIOStream::accessWrite,
            basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagCreate | basq::IIOStream::flagTruncate));
        out->write(c.left.data(), static_cast<int64_t>(c.left.size()));
        out->close();
        P<basq::IFileMetaModifier> dated = server->createMetaModifier(owner, false);
        dated->setDataModifiedTime(basq::CTime::now() - basq::CTimeSpan::fromMicros(c.age * 1000000));
        dated->applyCachedChanges();
      }
    }
    if (c.takenOver) {
      P<basq::CLockFile> lock = CLocalStorageWriteCache::takeLock(server.get(), folder);
      EXPECT_TRUE(lock->isHeld());
      EXPECT_THROW(CLocalStorageWriteCache::takeLock(server.get(), folder), basq::CLockFileError);
    } else {
      try {
        CLocalStorageWriteCache::takeLock(server.get(), folder);
        ADD_FAILURE() << "taken over";
      } catch (const basq::CLockFileError& e) {
        EXPECT_EQ(e.getProp("uri"), lockFolder.toString(true));
      }
      // The holder's record stands as it was.
      P<basq::IIOStream> in = server->createStream(owner, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
      std::string text(static_cast<size_t>(in->getLength()), '\0');
      in->read(text.data(), in->getLength());
      EXPECT_EQ(text, c.left);
      server->deleteFile(owner, false);
      server->deleteEmptyFolder(lockFolder, false);
    }
    EXPECT_FALSE(server->pathExists(lockFolder));
  }
}

// Every file of a server, with its bytes: what a writer left there.
std::map<std::string, std::string> filesOnServer(basq::IFileSystem& server, const basq::CURI& folder) {
  std::map<std::string, std::string> files;
  P<basq::IFolderContentsIterator> it = server.getFolderContents(folder);
  while (it->nextItem()) {
    const basq::CURI item = folder << it->getItemName();
    if (it->getItemInfo()->isFolder()) {
      for (auto& [name, bytes] : filesOnServer(server, item)) files[name] = bytes;
      continue;
    }
    P<basq::IIOStream> in = server.createStream(item, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    std::string bytes(static_cast<size_t>(in->getLength()), '\0');
    in->read(bytes.data(), in->getLength());
    files[item.toString(false).toUTF8()] = bytes;
  }
  return files;
}

// A writer away past the lease (a laptop that slept) whose lock another
// writer took over meanwhile writes nothing more once it is back: no stored
// file, no index (its write-back is what the lock guards), not even as it
// closes; what the newcomer wrote (here an index of its own) stays.
// A reader of this process opened a remote storage's index before another
// writer's run stored into it (the plan's check before its run): the
// writer that then holds the lock reads the index afresh, not the reader's
// older copy, which it would have written over the other's.
TEST_F(WriteCacheTest, AWriterReadsTheIndexAfreshOnceItHoldsTheLock) {
  P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("https://host/storage"), index = folder << String(u"index");
  server->createFolder(folder, 0777);
  P<CTestLocalStorage> reader = new CTestLocalStorage(server.get(), folder, tempURI(), false, {}, nullptr);
  EXPECT_FALSE(reader->storageFileExists(u"theirs"));
  {
    // The other writer's index, made as its own copy would make it.
    const basq::CURI elsewhere = folder << String(u"elsewhere");
    P<strx::CLocalStorageDB> theirs = new strx::CLocalStorageDB(server.get(), elsewhere, tempURI(), false);
    theirs->newFileEntry(u"theirs", basq::CTime::fromMicros(1), 5);
    theirs = nullptr;
    server->moveFileOrFolder(elsewhere, index, true);
  }
  P<CTestLocalStorage> writer = new CTestLocalStorage(server.get(), folder, tempURI(), true, {}, nullptr);
  EXPECT_NO_THROW({
    writer->put("ours", "data");
    writer->flushWriteCache();
  });
  writer = nullptr;
  reader = nullptr;
  P<strx::CLocalStorageDB> after = new strx::CLocalStorageDB(server.get(), index, tempURI(), true, true);
  EXPECT_GE(after->findFileEntry(u"theirs"), 0) << "the other's entry stays";
  EXPECT_GE(after->findFileEntry(u"ours"), 0);
}

TEST_F(WriteCacheTest, AWriterWhoseServerLockWasTakenOverWritesNothingMore) {
  P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
  const basq::CURI folder("https://host/storage");
  std::atomic<int64_t> now{1'800'000'000};
  server->setClock([&now] { return basq::CTime::fromMicros(now.load() * 1000000); });
  server->createFolder(folder, 0777);
  auto party = [&](const char* machine) {
    basq::RemoteLockParty p;
    p.machine = machine;
    p.clock = [&now] { return now.load(); };
    p.renewsByItself = false;
    return p;
  };
  struct Restore {
    ~Restore() { basq::setDefaultRemoteLockParty(basq::RemoteLockParty()); }
  } restore;
  basq::setDefaultRemoteLockParty(party("laptop"));
  P<CTestLocalStorage> away = new CTestLocalStorage(server.get(), folder, tempURI(), true, {}, nullptr);
  away->put("F-a", "before it slept");
  away->flushWriteCache();
  away->put("F-b", "waiting in its cache");
  // Its cache sends the file to the server in the background, begun while
  // it held the lock: the takeover comes after that write, not inside it.
  ASSERT_TRUE(strxtest::waitFor(
      "the cached file written to the server",
      [&] {
        for (const auto& [name, bytes] : filesOnServer(*server, folder))
          if (bytes.find("waiting in its cache") != std::string::npos) return true;
        return false;
      },
      [](bool written) { return written; }));
  now += 11 * 60;
  P<basq::CRemoteLockHold> newcomer =
      basq::holdRemoteLock(server.get(), folder << String(u"writeCache.lock"), party("desktop"));
  {
    P<basq::IIOStream> out = server->createStream(
        folder << String(u"index"), basq::IIOStream::accessWrite,
        basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagCreate | basq::IIOStream::flagTruncate));
    out->write("the newcomer's index", 20);
    out->close();
  }
  const auto left = filesOnServer(*server, folder);
  EXPECT_THROW(away->put("F-c", "after it woke"), basq::CLockLostError);
  EXPECT_THROW(away->flushWriteCache(), basq::CLockLostError);
  away = nullptr;
  EXPECT_EQ(filesOnServer(*server, folder), left);
  EXPECT_NO_THROW(newcomer->check(true));
}

}  // namespace

namespace {

// Every stored file's bytes below folder, by path: none of them may be a
// writer's that lost the lock.
std::vector<std::string> placesHolding(basq::IFileSystem& server, const basq::CURI& folder, const std::string& bytes) {
  std::vector<std::string> found;
  for (const auto& [path, held] : filesOnServer(server, folder))
    if (held.find(bytes) != std::string::npos && path.find("/writeCache/") == std::string::npos) found.push_back(path);
  return found;
}

}  // namespace

// A holder paused where its clocks did not see it (its host stopped it),
// with one upload held on its way: another writer takes the lock over once
// the server dates the record a lease old, adopts what the holder had sent,
// and stores and places its own files. The held upload then goes on: it
// finds its writer's folder gone (a server that refuses an upload into a
// missing folder), or one the server makes for it, which no writer made and
// no writer adopts. Either way it never lands in place, the holder stops
// with the lock's words, and the newcomer's files stand as it stored them.
TEST_F(WriteCacheTest, AHeldUploadReleasedAfterATakeoverNeverLandsInPlace) {
  for (const bool serverMakesFolders : {false, true}) {
    SCOPED_TRACE(serverMakesFolders ? "the server makes an upload's folder" : "the server refuses it");
    P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
    std::atomic<int64_t> now{1'800'000'000};
    server->setClock([&now] { return basq::CTime::fromMicros(now.load() * 1000000); });
    const basq::CURI folder("https://host/storage");
    server->createFolder(folder, 0777);
    const int64_t paused = now;
    auto party = [&](const char* machine, bool frozen) {
      basq::RemoteLockParty p;
      p.machine = machine;
      p.clock = frozen ? std::function<int64_t()>([paused] { return paused; }) : [&now] { return now.load(); };
      p.renewsByItself = false;
      return p;
    };
    struct Restore {
      ~Restore() { basq::setDefaultRemoteLockParty(basq::RemoteLockParty()); }
    } restore;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, held = false, released = false;
    P<strxtest::CHookedFileSystem> laptopsView = new strxtest::CHookedFileSystem(server.get());
    using Call = strxtest::CHookedFileSystem::Call;
    using Fault = strxtest::CHookedFileSystem::Fault;
    laptopsView->hook = [&](Call c, const basq::CURI& uri, const basq::CURI&) {
      std::unique_lock lock(mutex);
      if (c != Call::writeFile || !holding || held) return Fault::none;
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      if (serverMakesFolders) server->ensureFolderExists(uri.getParent(), 0777);
      return Fault::none;
    };
    basq::setDefaultRemoteLockParty(party("laptop", true));
    P<CTestLocalStorage> laptop = new CTestLocalStorage(laptopsView.get(), folder, tempURI(), true, {}, nullptr);
    laptop->put("F-1", "the laptop's first");
    laptop->flushWriteCache();
    laptop->put("F-2", "the laptop's second, sent");
    laptop->getWriteCache()->makeDurable();
    {
      std::lock_guard lock(mutex);
      holding = true;
    }
    laptop->put("F-3", "the laptop's third, held");
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }))
          << "the laptop's upload of its third file never began";
    }
    now += 11 * 60;
    basq::setDefaultRemoteLockParty(party("desktop", false));
    P<CTestLocalStorage> desktop = new CTestLocalStorage(server.get(), folder, tempURI(), true, {}, nullptr);
    desktop->put("F-3", "the desktop's third");
    desktop->put("F-4", "the desktop's fourth");
    desktop->flushWriteCache();
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    EXPECT_THROW(laptop->flushWriteCache(), basq::CLockLostError);
    EXPECT_THROW(laptop->put("F-5", "the laptop's fifth"), basq::CLockLostError);
    laptop = nullptr;
    desktop = nullptr;
    EXPECT_EQ(placesHolding(*server, folder, "the laptop's third"), std::vector<std::string>{});
    // The next writer adopts nothing of the laptop's late upload, and finds
    // every file as the desktop left it.
    P<CTestLocalStorage> next = new CTestLocalStorage(server.get(), folder, tempURI(), true, {}, nullptr);
    EXPECT_EQ(next->getWriteCache()->getEntryCount(), 0);
    EXPECT_EQ(next->get("F-1"), "the laptop's first");
    EXPECT_EQ(next->get("F-2"), "the laptop's second, sent");
    EXPECT_EQ(next->get("F-3"), "the desktop's third");
    EXPECT_EQ(next->get("F-4"), "the desktop's fourth");
    next = nullptr;
    EXPECT_EQ(placesHolding(*server, folder, "the laptop's third"), std::vector<std::string>{});
    EXPECT_TRUE(server->isFolderEmpty(folder << String(u"writeCache")));
  }
}

// A file moves into a new row's place only where nothing stands there, and
// a refused or unanswered move is settled by looking at the place: its own
// file there (an earlier try whose answer was lost) is done; another file
// there is another writer's when the lock was taken over meanwhile (the
// lock's words), else a file the index lost (the internal error); that file
// stays as it was.
TEST_F(WriteCacheTest, AMoveIntoANewPlaceGoesOnlyWhereNothingStands) {
  using Call = strxtest::CHookedFileSystem::Call;
  using Fault = strxtest::CHookedFileSystem::Fault;
  const struct {
    const char* what;
    Fault fault;
    bool plant, takeOver;
    const char* said;  // empty: the flush succeeds
  } cases[] = {
      {"the move's answer is lost", Fault::loseAnswer, false, false, ""},
      {"the move is made again after its lost answer", Fault::loseAnswerRetried, false, false, ""},
      {"a file the index does not name stands there", Fault::none, true, false, "The index must be rebuilt"},
      {"another writer's file stands there, the lock taken over", Fault::none, true, true, "not this writer's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
    std::atomic<int64_t> now{1'800'000'000};
    server->setClock([&now] { return basq::CTime::fromMicros(now.load() * 1000000); });
    const basq::CURI folder("https://host/storage");
    server->createFolder(folder, 0777);
    basq::RemoteLockParty party;
    party.machine = "laptop";
    party.clock = [&now] { return now.load(); };
    party.renewsByItself = false;
    basq::setDefaultRemoteLockParty(party);
    P<strxtest::CHookedFileSystem> view = new strxtest::CHookedFileSystem(server.get());
    P<CTestLocalStorage> s = new CTestLocalStorage(view.get(), folder, tempURI(), true, {}, nullptr);
    s->put("F-a", "ours");
    const basq::CURI place = folder << strx::localStorageFileIDToRelURI(1);
    P<basq::CRemoteLockHold> other;
    view->hook = [&](Call call, const basq::CURI&, const basq::CURI& to) {
      if (call != Call::move || to != place) return Fault::none;
      if (c.plant) {
        server->ensureFolderExists(place.getParent(), 0777);
        P<strx::CLocalStorageFileWriter>(new strx::CLocalStorageFileWriter())
            ->writeFile(server.get(), place, u"F-other", basq::CTime::fromMicros(7), "theirs", 6, true);
      }
      if (c.takeOver) {
        server->deleteFile(folder << String(u"writeCache.lock/owner"), false);
        server->deleteEmptyFolder(folder << String(u"writeCache.lock"), false);
        basq::RemoteLockParty desktop = party;
        desktop.machine = "desktop";
        other = basq::holdRemoteLock(server.get(), folder << String(u"writeCache.lock"), desktop);
      }
      return c.fault;
    };
    std::string said;
    try {
      s->flushWriteCache();
    } catch (const basq::CError& e) {
      said = e.getMessage().toUTF8();
    }
    view->hook = nullptr;
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      P<strx::CLocalStorageFileVerifier> verifier(new strx::CLocalStorageFileVerifier(server.get()));
      verifier->verifyFile(place);
      EXPECT_EQ(verifier->getFilename(), u"F-other");
    } else {
      EXPECT_EQ(said, "");
      EXPECT_EQ(s->get("F-a"), "ours");
    }
    s = nullptr;
    other = nullptr;
  }
  basq::setDefaultRemoteLockParty(basq::RemoteLockParty());
}
