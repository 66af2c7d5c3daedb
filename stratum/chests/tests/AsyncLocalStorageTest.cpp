#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "basq/LocalFileSystem.h"
#include "reliq/CipherManager.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemHeader.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FolderRevisionID.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/HookedFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

namespace {

const String kRev = "QUJD-1a";

CURI uriOf(const fs::path& p) { return CURI(basq::fromHostPath(p.string()), false); }
CNativePath pathOf(const fs::path& p) { return basq::fromHostPath(p.string()); }

std::string batchBytes(int64_t num) {
  std::string s = "batch " + std::to_string(num) + " ";
  while (s.size() < 700) s += static_cast<char>('a' + num % 26);
  return s;
}

P<CAsyncLocalStorage> openStorage(basq::IFileSystem* files, const fs::path& root, int pendingLimit = 0,
                                  bool withWriteCache = false) {
  fs::create_directories(root / "chest");
  fs::create_directories(root / "work" / "postponedOps");
  return new CAsyncLocalStorage(files, uriOf(root / "chest"), uriOf(root / "tmp"), withWriteCache, pendingLimit,
                                pathOf(root / "work" / "storageState"), pathOf(root / "work" / "postponedOps"),
                                nullptr);
}

std::string downloadedBatch(IBackupStorage* storage, int64_t num) {
  P<IOperation> op = storage->downloadDataBatch(CDataBatchID(kRev, static_cast<int32_t>(num)).toString());
  op->waitFinished(-1);
  auto data = basq::dynamicCast<basq::TBuffer<unsigned char>>(op->getResult());
  return data ? std::string(reinterpret_cast<const char*>(data->getData()), data->getUsed()) : std::string();
}

struct AsyncLocalStorage : ::testing::Test {
  strxtest::TempDir dir;
  P<basq::IFileSystem> files = new basq::CFileSystem();
};

TEST_F(AsyncLocalStorage, AQueueLeftAtDestructionIsDeliveredByTheNextStorageInItsOrder) {
  {
    P<CAsyncLocalStorage> storage = openStorage(files, dir.path());
    basq::CError refused("the disk refuses");
    storage->getInnerStorage()->setFakeStoreFileError(&refused);
    for (int i = 0; i < 3; ++i) storage->uploadDataBatch(kRev, i, batchBytes(i).data(), 700);
    storage->setUploadSyncPoint("after three");
  }
  // The queue, decoded by an outside reader.
  auto decoded = strxtest::runTool("python3 chests/tests/storage_state.py " +
                                   strxtest::shellQuote((dir.path() / "work" / "storageState").string()));
  ASSERT_EQ(decoded.exitCode, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "msg 124 QUJD-1a 0 700\nmsg 124 QUJD-1a 1 700\nmsg 124 QUJD-1a 2 700\nsync after three\n");

  P<CAsyncLocalStorage> again = openStorage(files, dir.path());
  again->uploadDataBatch(kRev, 3, batchBytes(3).data(), 700);
  ASSERT_TRUE(again->waitAllUploadsDone(10000));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(downloadedBatch(again, i), batchBytes(i)) << i;
  again->makeChangesCrashSafe();
  auto rows = strxtest::runTool("sqlite3 " + strxtest::shellQuote((dir.path() / "chest" / "index").string()) +
                                " 'select name from files order by id'");
  EXPECT_EQ(rows.out, "F-QUJD-1a-B-0\nF-QUJD-1a-B-1\nF-QUJD-1a-B-2\nF-QUJD-1a-B-3\n");
  // An empty queue is written as a state without entries.
  decoded = strxtest::runTool("python3 chests/tests/storage_state.py " +
                              strxtest::shellQuote((dir.path() / "work" / "storageState").string()));
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.out, "");
}

TEST_F(AsyncLocalStorage, APermanentFailureStopsTheRunInsteadOfWaitingForEver) {
  P<CAsyncLocalStorage> storage = openStorage(files, dir.path());
  basq::CError refused("the disk refuses");
  storage->getInnerStorage()->setFakeStoreFileError(&refused);
  storage->uploadDataBatch(kRev, 0, "x", 1);
  // Three tries three seconds apart, then the error blocks the waits.
  EXPECT_THROW(storage->waitAllUploadsDone(-1), basq::CError);
  storage->getInnerStorage()->setFakeStoreFileError(nullptr);
  // The error blocks until the next try delivers the upload.
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    try {
      done = storage->waitAllUploadsDone(1000);
    } catch (const basq::CError&) {
    }
  }
  EXPECT_TRUE(done);
}

TEST_F(AsyncLocalStorage, TheMaintenanceComesAfterTheQueueAndInsideTheDeliveryLock) {
  P<CAsyncLocalStorage> storage = openStorage(files, dir.path(), 10);
  for (int i = 0; i < 5; ++i) storage->uploadDataBatch(kRev, i, batchBytes(i).data(), 700);
  P<IBackupStorageMaintenance> maintenance = storage->createPostBackupMaintenance(basq::CTime::now(), nullptr);
  EXPECT_TRUE(storage->waitAllUploadsDone(0));
  while (!maintenance->isFinished()) maintenance->work();
  EXPECT_EQ(downloadedBatch(storage, 4), batchBytes(4));
}

P<CBackupParams> nullCipherParams() {
  P<CBackupParams> params(new CBackupParams());
  params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params->setEncryptKeyIterations(1);
  return params;
}

// The same content under the same name (in another folder of the run) is
// one item: announced again while the first one's head still waits in the
// queue, it is found, not stored a second time.
TEST_F(AsyncLocalStorage, AnItemWhoseHeadIsStillQueuedIsFoundWhenAnnouncedAgain) {
  P<CAsyncLocalStorage> storage = openStorage(files, dir.path(), 10);
  P<CBackupParams> params = nullCipherParams();
  // The worker may deliver a head before the next announcement: many items
  // make it all but sure that some head is still queued.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string content = strxtest::randomContent(size_t(70000 + i), unsigned(i));
    const strxtest::CreatedItem first = strxtest::createItem(storage, params, content);
    EXPECT_TRUE(first.uploaded);
    const strxtest::CreatedItem again = strxtest::createItem(storage, params, content);
    EXPECT_FALSE(again.uploaded);
    EXPECT_EQ(again.id, first.id);
  }
  ASSERT_TRUE(storage->waitAllUploadsDone(-1));
}

namespace {

// Files reached from any thread but the one that made this wait while it
// holds: the channel's worker stops inside its next delivery.
struct CWorkerHeldInADelivery {
  P<strxtest::CHookedFileSystem> files;
  std::mutex m;
  std::condition_variable changed;
  bool holding = false, heldOne = false;
  explicit CWorkerHeldInADelivery(basq::IFileSystem* inner) : files(new strxtest::CHookedFileSystem(inner)) {
    const uint64_t caller = basq::CThread::getCurrentID();
    files->hook = [this, caller](strxtest::CHookedFileSystem::Call, const CURI&, const CURI&) {
      std::unique_lock<std::mutex> lock(m);
      if (holding && basq::CThread::getCurrentID() != caller) {
        heldOne = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holding; });
      }
      return strxtest::CHookedFileSystem::Fault::none;
    };
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(m);
    holding = on;
    changed.notify_all();
  }
  bool held() {
    std::lock_guard<std::mutex> lock(m);
    return heldOne;
  }
  void waitHeld() {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return heldOne; });
  }
};

}  // namespace

// The answer to an announcement of an item whose head is queued is known
// before the worker delivers anything: a tree that holds one file many times
// does not wait for the queue at each copy.
TEST_F(AsyncLocalStorage, AnItemAnnouncedAgainWhileItsHeadWaitsIsAnsweredBeforeTheDelivery) {
  CWorkerHeldInADelivery worker(files);
  P<CAsyncLocalStorage> storage = openStorage(worker.files, dir.path(), 10);
  P<CBackupParams> params = nullCipherParams();
  const std::string content = strxtest::randomContent(size_t(70000), 3u);
  worker.hold(true);
  const strxtest::CreatedItem first = strxtest::createItem(storage, params, content);
  EXPECT_TRUE(first.uploaded);
  std::atomic<bool> answered{false};
  strxtest::CreatedItem again;
  std::thread announcing([&] {
    again = strxtest::createItem(storage, params, content, nullptr, String(), true, u"Zm9sZGVy-2");
    answered = true;
  });
  strxtest::waitFor("the second announcement's answer while the worker holds the first upload",
                    [&] { return answered.load(); });
  EXPECT_TRUE(worker.held());
  worker.hold(false);
  announcing.join();
  EXPECT_FALSE(again.uploaded);
  EXPECT_EQ(again.id, first.id);
  ASSERT_TRUE(storage->waitAllUploadsDone(-1));
  // Its revision's link to the item went through the queue as well.
  auto rows = strxtest::runTool("sqlite3 " + strxtest::shellQuote((dir.path() / "chest" / "index").string()) +
                                " \"select count(*) from files where name like 'D-%-LF-%'\"");
  EXPECT_EQ(rows.out, "2\n") << "the links of both revisions";
}

// A storage that held no item when it was first asked answers for its new
// items itself: announced while the worker is held inside a delivery, each
// takes the next upload slot at once, the slots following one another as
// the storage hands them out; an item queued from here is found when
// announced again, and an item that an earlier storage (an earlier run)
// stored is found by the next one, which asks.
TEST_F(AsyncLocalStorage, AStorageOfNoItemsAnswersForItsNewItemsWithoutWaitingForADelivery) {
  for (const bool writeCache : {false, true}) {
    SCOPED_TRACE(writeCache ? "with a write cache" : "without a write cache");
    const fs::path root = dir.path() / (writeCache ? "cached" : "direct");
    CWorkerHeldInADelivery worker(files);
    P<CBackupParams> params = nullCipherParams();
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 4; ++i) contents.push_back(strxtest::randomContent(size_t(70000 + i), 40u + i));
    std::vector<strxtest::CreatedItem> items;
    {
      P<CAsyncLocalStorage> storage = openStorage(worker.files, root, 10, writeCache);
      items.push_back(strxtest::createItem(storage, params, contents[0]));
      ASSERT_TRUE(storage->waitAllUploadsDone(-1));
      worker.hold(true);
      storage->uploadDataBatch(kRev, 0, batchBytes(0).data(), 700);
      worker.waitHeld();
      std::atomic<bool> answered{false};
      std::thread announcing([&] {
        for (size_t i = 1; i < contents.size(); ++i) items.push_back(strxtest::createItem(storage, params, contents[i]));
        answered = true;
      });
      strxtest::waitFor("the new items' answers while the worker is held in a delivery",
                        [&] { return answered.load(); });
      worker.hold(false);
      announcing.join();
      const strxtest::CreatedItem again = strxtest::createItem(storage, params, contents[2]);
      EXPECT_FALSE(again.uploaded);
      EXPECT_EQ(again.id, items[2].id);
      ASSERT_TRUE(storage->waitAllUploadsDone(-1));
      for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(items[i].uploaded) << i;
        // Slot i + 1, as the storage's first slots are: its head says.
        const std::string head = strxtest::downloadBytes(storage->downloadDataItemHead(items[i].id, 0, -1).get());
        basq::TBuffer<unsigned char> bytes(strxtest::ucharsOf(head), head.size());
        basq::CBufferStream in(&bytes);
        basq::CDataInStream data(in);
        CDataItemHeader header;
        header.load(data, true);
        EXPECT_EQ(header.getItemUniqueNum(), i + 1) << i;
      }
    }
    P<CAsyncLocalStorage> next = openStorage(files, root, 10, writeCache);
    const strxtest::CreatedItem stored = strxtest::createItem(next, params, contents[1]);
    EXPECT_FALSE(stored.uploaded);
    EXPECT_EQ(stored.id, items[1].id);
    const strxtest::CreatedItem fresh = strxtest::createItem(next, params, strxtest::randomContent(size_t(80000), 9u));
    EXPECT_TRUE(fresh.uploaded);
    ASSERT_TRUE(next->waitAllUploadsDone(-1));
  }
}

// The links of an item are written by the channel's worker, not by the
// thread that announces the item, and in the order of the uploads: after
// what was queued before the announcement, before the item's own parts and
// head. So what a crash leaves follows the order of the calls.
TEST_F(AsyncLocalStorage, AnItemsLinksAreWrittenByTheWorkerInTheOrderOfTheUploads) {
  P<strxtest::CHookedFileSystem> hooked = new strxtest::CHookedFileSystem(files);
  std::atomic<bool> watching{false};
  std::atomic<int> writesOnTheCaller{0};
  const uint64_t caller = basq::CThread::getCurrentID();
  hooked->hook = [&](strxtest::CHookedFileSystem::Call, const CURI&, const CURI&) {
    if (watching && basq::CThread::getCurrentID() == caller) ++writesOnTheCaller;
    return strxtest::CHookedFileSystem::Fault::none;
  };
  P<CAsyncLocalStorage> storage = openStorage(hooked, dir.path(), 10);
  P<CBackupParams> params = nullCipherParams();
  const std::string baseContent = strxtest::randomContent(size_t(300000), 7u);
  const String baseID = strxtest::createItem(storage, params, baseContent).id;
  ASSERT_TRUE(storage->waitAllUploadsDone(-1));
  P<CBackupDataInfo> old = strxtest::oldDataOf(storage, baseID);
  std::string changed = baseContent;
  changed[150000] ^= 0x5a;

  struct Case {
    const char* what;
    std::string content;
    bool onBase;
    bool storedAlready;
  };
  const std::vector<Case> cases{
      {"a new item", strxtest::randomContent(size_t(90000), 1u), false, false},
      {"a new item of two parts and a head", strxtest::randomContent(size_t(11) << 20, 2u), false, false},
      {"an item on a base", changed, true, false},
      {"an item stored already", baseContent, false, true},
  };
  int revision = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A revision of its own, so that no link of an earlier case counts.
    const String rev = u"Zm9sZGVy-" + basq::toHexString(++revision);
    // A batch queued before the item's announcement.
    const int before = 0;
    storage->uploadDataBatch(rev, before, batchBytes(before).data(), 700);
    writesOnTheCaller = 0;
    watching = true;
    const strxtest::CreatedItem item = strxtest::createItem(storage, params, c.content, c.onBase ? old.get() : nullptr,
                                                            c.onBase ? baseID : String(), true, rev);
    watching = false;
    EXPECT_EQ(writesOnTheCaller.load(), 0) << "the announcing thread wrote a file";
    EXPECT_EQ(item.uploaded, !c.storedAlready);
    ASSERT_TRUE(storage->waitAllUploadsDone(-1));
    storage->makeChangesCrashSafe();

    auto rows = strxtest::runTool("sqlite3 " + strxtest::shellQuote((dir.path() / "chest" / "index").string()) +
                                  " 'select name from files order by id'");
    ASSERT_EQ(rows.exitCode, 0) << rows.out;
    std::vector<std::string> names;
    std::istringstream lines(rows.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    auto rowOf = [&](const String& name) {
      const auto at = std::find(names.begin(), names.end(), name.toUTF8());
      return at == names.end() ? -1 : int(at - names.begin());
    };
    const CDataItemID id(item.id);
    const int batchRow = rowOf(u"F-" + CDataBatchID(rev, before).toString());
    const int linkRow = rowOf(CDataBasedFileID::createFolderRevisionToDataItemLinkID(CFolderRevisionID(rev), id));
    const int headRow = rowOf(CDataBasedFileID::createDataItemHeadID(id));
    ASSERT_NE(batchRow, -1) << rows.out;
    ASSERT_NE(linkRow, -1) << rows.out;
    ASSERT_NE(headRow, -1) << rows.out;
    EXPECT_LT(batchRow, linkRow) << rows.out;
    if (!c.storedAlready) {
      EXPECT_LT(linkRow, headRow) << rows.out;
    }
    if (!c.storedAlready) {
      const std::string parts = (u"D-" + item.id + u"-P-").toUTF8();
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].rfind(parts, 0) == 0) {
          EXPECT_LT(linkRow, int(i)) << names[i] << "\n" << rows.out;
        }
      }
    }
    if (c.onBase) {
      const int baseLinkRow = rowOf(CDataBasedFileID::createDataItemToDataItemLinkID(id, CDataItemID(baseID)));
      ASSERT_NE(baseLinkRow, -1) << rows.out;
      EXPECT_LT(batchRow, baseLinkRow) << rows.out;
      EXPECT_LT(baseLinkRow, headRow) << rows.out;
    }
  }
}

// Runs only as the child of the kill test below: uploads batches from
// STRX_ASYNC_KILL_FIRST on, making the changes crash-safe every 20 uploads
// and then writing the number below which everything is safe.
TEST(AsyncLocalStorageKillChild, Uploads) {
  const char* root = std::getenv("STRX_ASYNC_KILL_ROOT");
  if (!root) GTEST_SKIP() << "run by AsyncLocalStorage.KilledRunsLoseNothingBeforeTheLastCrashSafePoint";
  const int64_t first = std::atoll(std::getenv("STRX_ASYNC_KILL_FIRST"));
  P<basq::IFileSystem> files = new basq::CFileSystem();
  P<CAsyncLocalStorage> storage = openStorage(files, root, 10);
  std::ofstream safe(fs::path(root) / "safe", std::ios::app);
  for (int64_t i = first;; ++i) {
    storage->uploadDataBatch(kRev, static_cast<int>(i), batchBytes(i).data(), 700);
    while (storage->needsToWork()) storage->work();
    if ((i + 1) % 20 == 0) {
      storage->makeChangesCrashSafe();
      safe << (i + 1) << std::endl;
    }
  }
}

TEST_F(AsyncLocalStorage, KilledRunsLoseNothingBeforeTheLastCrashSafePoint) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::mt19937 random(std::random_device{}());
  int64_t next = 0;
  std::set<int64_t> safe;
  for (int round = 0; round < 4; ++round) {
    fs::remove(dir.path() / "safe");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("STRX_ASYNC_KILL_ROOT", dir.path().c_str(), 1);
      ::setenv("STRX_ASYNC_KILL_FIRST", std::to_string(next).c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=AsyncLocalStorageKillChild.*", nullptr);
      ::_exit(127);
    }
    // Kill at a random moment after the child made its first crash-safe
    // point: a loaded machine may take long to start it.
    const fs::path safeFile = dir.path() / "safe";
    strxtest::waitFor(
        "the child's first crash-safe point in " + safeFile.string() + " (bytes, -1 without a file)",
        [&] {
          std::error_code error;
          const uintmax_t size = fs::file_size(safeFile, error);
          return error ? int64_t(-1) : int64_t(size);
        },
        [](int64_t size) { return size > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    std::ifstream in(dir.path() / "safe");
    int64_t last = next, n;
    while (in >> n) last = n;
    for (int64_t i = next; i < last; ++i) safe.insert(i);
    next = last + 1000;  // what came after the last safe point may be lost; new numbers for the next round
  }
  P<CAsyncLocalStorage> storage = openStorage(files, dir.path());
  ASSERT_TRUE(storage->waitAllUploadsDone(30000));
  ASSERT_FALSE(safe.empty()) << "no round reached a crash-safe point";
  for (int64_t i : safe) ASSERT_EQ(downloadedBatch(storage, i), batchBytes(i)) << "batch " << i;
}

}  // namespace
