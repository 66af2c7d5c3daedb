#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RunDriverTestSupport.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/InternalEncrypt.h"
#include "strx/LegacyBackupHistoryStager.h"
#include "strx/LegacyBackupState.h"
#include "strx/RootFolderLoader.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strxtest/TestMachine.h"

using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

namespace {

// A plan over C:\data with its control folder C:\control and its chest
// C:\chest, on drive C: of the machine whose work folder is given.
struct BootWorld {
  explicit BootWorld(const std::string& work) : work(work) {}
  std::string work;
  std::string control = work + "/control";
  P<basq::IFileSystem> files = new basq::CFileSystem();
  P<CBackupPlan> plan = new CBackupPlan();
  P<CBackupParams> params = new CBackupParams();
  rundrivertest::MemoryReport report;

  // The plan takes what C:\\data holds of that name pattern.
  void takeFromData(const char16_t* pattern) {
    P<CBackupRules> rules(new CBackupRules());
    rules->add(
        P<CRule>(new CRule(P<CFileSet>(new CFileSet(CBackupPathSet(String(u"C:\\data")), pattern, CFileSet::Recursive,
                                                    CFileSet::FoldersTransparent, CFileSet::CaseInsensitive)),
                           true)));
    plan->setInclusionRules(rules);
  }
  void setUp() {
    takeFromData(u"*");
    plan->setControlFolder(u"C:\\control");
    params->setUseShadowFileSystem(false);
    storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                        getControlFolderEncryptPasswordFilePath(SecretsFolder(u"C:\\control")));
  }
  P<IBackupChest> chest() {
    return new CFileSystemBackupChest(
        files,
        CFileSystemBackupLocation(String("chest"), CVolumeBasedURI(), basq::CURI(basq::fromHostPath(work), false)),
        CNativePath(), static_cast<BackupFormat>(-1), false, false);
  }
  CRunOptions runOptions;
  P<CBackuperBootStrapper> boot() { return new CBackuperBootStrapper(plan.get(), params.get(), runOptions); }
  void init(CBackuperBootStrapper& b) {
    b.initBackuper(chest().get(), nullptr, report.writer.get(), files.get(), nullptr);
  }
  // Works the backuper to its end as plan control does.
  static void runToEnd(CBackuperBootStrapper& b) {
    P<IBackuper> backuper = b.getBackuperInterface();
    for (int i = 0; i < 2000 && !backuper->isFinished(); ++i) {
      backuper->work();
      if (backuper->shouldStoreState()) b.storeState();
    }
    ASSERT_TRUE(backuper->isFinished());
  }
  std::string sqlite(const std::string& sql) {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(control + "/stateDB") + " " + strxtest::shellQuote(sql))
        .out;
  }
  bool exists(const char* name) const { return fs::exists(fs::path(control) / name); }
};

struct WorkFolder {
  strxtest::TempDir m_work;
};

struct BootStrapperFixture : ::testing::Test, WorkFolder, BootWorld {
  BootStrapperFixture() : BootWorld(m_work.str()) {}
  // The configuration and its key come from the build's product folder,
  // which the test machine's drives do not map: loaded before it.
  bool configLoaded = (CAppConfig::get(), CInternalEncrypt::get(), true);
  strxtest::CTestMachine machine;

  void SetUp() override {
    machine.write("drives.ini", "[drives]\nC=" + m_work.str() + "\n");
    machine.setEnv("TMPDIR", work + "/tmp");
    for (const char* f : {"tmp", "control", "chest", "data/a", "data/b"}) fs::create_directories(m_work.path() / f);
    strxtest::writeFile(work + "/data/a/x.txt", "x");
    setUp();
  }
};

}  // namespace

TEST_F(BootStrapperFixture, AnEmptyControlFolderStartsARunAndStoresItAtOnce) {
  P<CBackuperBootStrapper> b = boot();
  basq::CLogCapture log;
  init(*b);
  EXPECT_TRUE(log.contains(u"Creating new state DB file."));
  EXPECT_TRUE(log.contains(u"CBackuperBootStrapper: Starting new backup run."));
  // The state's mark of its storage (the run's begin file until the
  // storage holds it) is stored with it.
  EXPECT_EQ(sqlite("SELECT name FROM blobs ORDER BY name"),
            "backuperState\nrunBaseFolders\nstorageRun\nvolumeIDManagerState\n");
  runToEnd(*b);
  b->deinitBackuper(true);
  // The mark stays: the next run's state is judged by it.
  EXPECT_EQ(sqlite("SELECT name FROM blobs ORDER BY name"), "runBaseFolders\nstorageRun\nvolumeIDManagerState\n");
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  // The finished run's blob is gone: the next activation starts anew.
  log.clear();
  init(*b);
  EXPECT_TRUE(log.contains(u"CBackuperBootStrapper: Starting new backup run."));
}

TEST_F(BootStrapperFixture, EachBootStrapperRunsWithTheOptionsItWasGiven) {
  P<CRunHooks> hooks(new CRunHooks());
  std::vector<std::string> steps;
  std::atomic<int> pieces{0};
  hooks->checkpointStep = [&](const char* step) { steps.push_back(step); };
  hooks->pieceFault = [&] { ++pieces; };
  runOptions.workers = 3;
  runOptions.hooks = hooks;
  P<CBackuperBootStrapper> threaded = boot();
  runOptions = CRunOptions();
  runOptions.workers = 1;
  P<CBackuperBootStrapper> oneThread = boot();

  init(*threaded);
  EXPECT_EQ(threaded->getWorkerThreadCount(), 3);
  EXPECT_EQ(steps, (std::vector<std::string>{"crashSafe", "blobs", "commit", "legacyFiles"}));
  runToEnd(*threaded);
  threaded->deinitBackuper(true);
  EXPECT_GT(pieces.load(), 0) << "the run's pieces went to its workers";

  // The other bootstrapper of the process neither calls those hooks nor
  // gets workers.
  steps.clear();
  pieces = 0;
  strxtest::writeFile(work + "/data/b/y.txt", "y");
  init(*oneThread);
  EXPECT_EQ(oneThread->getWorkerThreadCount(), 0);
  runToEnd(*oneThread);
  oneThread->deinitBackuper(true);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(pieces.load(), 0);
}

// Each of the six workers takes a part of one large file and holds it until
// all six hold one: a bound that lets fewer pieces be in flight never lets
// them all in. The escape after minutes only keeps a failure from hanging.
TEST_F(BootStrapperFixture, ThePartsOfOneLargeFileGoToEveryWorkerAtOnce) {
  constexpr int kWorkers = 6;
  {
    std::string big((kWorkers + 1) * (10 << 20), '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    strxtest::writeFile(work + "/data/a/big.bin", big);
  }
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool allInside = false;
  P<CRunHooks> hooks(new CRunHooks());
  hooks->pieceFault = [&] {
    std::unique_lock lock(mutex);
    if (++inside == kWorkers) allInside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(5), [&] { return allInside; });
    --inside;
  };
  runOptions.workers = kWorkers;
  runOptions.hooks = hooks;
  P<CBackuperBootStrapper> b = boot();
  init(*b);
  runToEnd(*b);
  b->deinitBackuper(true);
  EXPECT_TRUE(allInside) << "the pieces in flight never reached every worker";
}

// The root folders the run's end record names, as a restore reads them.
std::vector<std::string> storedRootFolders(IBackupChest& chest) {
  P<IReadOnlyBackupStorage> storage = chest.createReadOnlyStorageObject();
  P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw")));
  P<CRootFolderLoader> loader(new CRootFolderLoader(storage.get(), keys.get(), basq::CTime()));
  for (int i = 0; i < 10000 && !loader->isFinished(); ++i) loader->work();
  EXPECT_TRUE(loader->isFinished()) << "the root folder loader";
  std::vector<std::string> roots;
  for (const CBackupPath& root : loader->getRootFolders()) roots.push_back(root.getPath().toUTF8());
  return roots;
}

// Sets opened once a file in the folder is opened (inotify).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
    m_thread = std::thread([this] {
      while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += ssize_t(sizeof(inotify_event) + event->len);
          // Listing the folder opens it too.
          if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
          std::lock_guard lock(mutex);
          opened = true;
          changed.notify_all();
        }
      }
    });
  }
  ~OpenWatch() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;

 private:
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Every piece waits on its worker until the run reads the large file of
// the sub-folder: the folder above it has not ended then, its records
// waiting behind the pieces, while the run has handed out the sub-folders.
// Whatever the counts, a sub-folder that its folder names is no root of its
// own; with only text files backed up, the folders whose folder does not
// name them are roots, the same ones whatever the counts.
TEST_F(BootStrapperFixture, SubFoldersAreNoRootsWhateverTheWorkersAndReadersAndHowLongAPieceTakes) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  struct Case {
    const char16_t* pattern;
    int workers, readers;
  };
  std::vector<std::string> oneThreadTextRoots;
  for (const Case c : {Case{u"*", 1, 1}, Case{u"*", 2, 1}, Case{u"*", 2, 3}, Case{u"*", 4, 4},
                       Case{u"*.txt", 1, 1}, Case{u"*.txt", 2, 3}, Case{u"*.txt", 4, 4}}) {
    const bool all = String(c.pattern) == u"*";
    SCOPED_TRACE(String(c.pattern).toUTF8() + ", " + std::to_string(c.workers) + " workers, " +
                 std::to_string(c.readers) + " readers");
    for (const char* f : {"control", "chest", "data"}) fs::remove_all(m_work.path() / f);
    for (const char* f : {"control", "chest", "data/a/sub/deeper", "data/b"}) fs::create_directories(m_work.path() / f);
    for (const char* f : {"data/a/big.bin", "data/a/sub/big.bin", "data/a/sub/deeper/big.bin"})
      strxtest::writeFile(work + "/" + f, big);
    for (const char* f : {"data/a/x.txt", "data/b/y.txt", "data/a/sub/deeper/z.txt"})
      strxtest::writeFile(work + "/" + f, f);
    setUp();
    P<CBackupRules> rules(new CBackupRules());
    rules->add(P<CRule>(new CRule(P<CFileSet>(new CFileSet(CBackupPathSet(String(u"C:\\data")), c.pattern,
                                                           CFileSet::Recursive, CFileSet::FoldersTransparent,
                                                           CFileSet::CaseInsensitive)),
                                  true)));
    plan->setInclusionRules(rules);
    OpenWatch sub(work + "/data/a/sub");
    P<CRunHooks> hooks(new CRunHooks());
    hooks->pieceFault = [&] {
      std::unique_lock lock(sub.mutex);
      // The escape only keeps a failure from hanging.
      if (all) sub.changed.wait_for(lock, std::chrono::seconds(20), [&] { return sub.opened; });
    };
    runOptions = CRunOptions();
    runOptions.workers = c.workers;
    runOptions.readers = c.readers;
    runOptions.hooks = hooks;
    P<CBackuperBootStrapper> b = boot();
    basq::CLogCapture log;
    init(*b);
    runToEnd(*b);
    b->deinitBackuper(true);
    const std::vector<std::string> roots = storedRootFolders(*chest());
    if (all) {
      EXPECT_EQ(roots, std::vector<std::string>{"C:\\data"});
      EXPECT_TRUE(log.contains(u"Ending backup run file with 0 additional root folders."));
    } else if (oneThreadTextRoots.empty()) {
      oneThreadTextRoots = roots;
      EXPECT_GT(roots.size(), 1u) << "no folder of the run was a root of its own";
    } else {
      EXPECT_EQ(roots, oneThreadTextRoots);
    }
  }
}

TEST_F(BootStrapperFixture, TheRunsCheckpointSpanHoldsForANewAndAResumedBackuper) {
  for (int i = 0; i < 40; ++i) strxtest::writeFile(work + "/data/a/f" + std::to_string(i), "x");
  basq::CTime t = basq::CTime::fromMicros(5000000000000);
  basq::CTime::setClock([&] { return t; });
  runOptions.checkpointEvery = basq::CTimeSpan::fromSeconds(30);
  P<CBackuperBootStrapper> b = boot();
  // The second pass resumes from the checkpoint the first stored inside the
  // folder.
  for (const char* pass : {"new", "resumed"}) {
    SCOPED_TRACE(pass);
    init(*b);
    P<CBackuper> backuper = b->getBackuper();
    while (backuper->getState() != CBackuper::ProcessFolder) backuper->work();
    backuper->work();
    ASSERT_EQ(backuper->getState(), CBackuper::ProcessFolder);
    EXPECT_FALSE(backuper->shouldStoreState()) << "a folder step alone";
    t = t + basq::CTimeSpan::fromSeconds(30);
    EXPECT_TRUE(backuper->shouldStoreState());
    b->storeState();
    EXPECT_FALSE(backuper->shouldStoreState());
    b->deinitBackuper(false);
  }
  basq::CTime::setClock(nullptr);
  init(*b);
  runToEnd(*b);
  b->deinitBackuper(true);
}

TEST_F(BootStrapperFixture, DeinitWithoutStoringResumesFromTheLastCheckpoint) {
  P<CBackuperBootStrapper> b = boot();
  init(*b);
  const std::string rowid = sqlite("SELECT rowid FROM blobs WHERE name='runBaseFolders'");
  for (int i = 0; i < 6; ++i) b->getBackuperInterface()->work();
  EXPECT_NE(b->getBackuperInterface()->getStateInt(), CBackuper::PreBackupWaitUploadsDone);
  b->deinitBackuper(false);
  basq::CLogCapture log;
  init(*b);
  EXPECT_TRUE(log.contains(u"CBackuperBootStrapper: Resuming backup run (legacy state: false)"));
  EXPECT_EQ(b->getBackuperInterface()->getStateInt(), CBackuper::PreBackupWaitUploadsDone);
  EXPECT_EQ(sqlite("SELECT rowid FROM blobs WHERE name='runBaseFolders'"), rowid) << "not rewritten on a resume";
  runToEnd(*b);
  b->deinitBackuper(true);
}

// A plan of "*.txt" backs up a folder of such files as a root of the run; a
// folder that holds none is passed over. A run killed before the checkpoint
// after it stored such a folder's index resumed to find the folder holding
// none (its file deleted): it passed the folder over, so the killed
// session's index stood as the run's, and every restore after gave the
// deleted file back and called the storage damaged. Each commit of the run
// is the kill in turn (an error there drops the session unstored, as a
// kill does).
TEST_F(BootStrapperFixture, AFolderAKilledSessionStoredThatHoldsNothingOfThePlanAtTheResumeIsStoredAgain) {
  takeFromData(u"*.txt");
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(m_work.path() / "data")) fs::last_write_time(e.path(), hourAgo);
  const auto run = [&](P<CRunHooks> hooks) {
    runOptions.hooks = hooks;
    P<CBackuperBootStrapper> b = boot();
    bool killed = false;
    try {
      init(*b);
      b->getBackuper()->setStoreStateAfterEachFolder(true);
      runToEnd(*b);
      b->deinitBackuper(true);
    } catch (const basq::CError& e) {
      killed = std::string(e.what()).find("killed here") != std::string::npos;
      if (!killed) throw;
      b->deinitBackuper(false);
    }
    return killed;
  };
  ASSERT_FALSE(run(nullptr));
  const fs::path before = m_work.path() / "before";
  fs::create_directories(before);
  for (const char* f : {"chest", "control"}) fs::copy(m_work.path() / f, before / f, fs::copy_options::recursive);
  const std::string tools = std::string(std::getenv("STRX_TEST_BINARY_DIR")) + "/../tools/";
  int killedBeforeACommit = 0;
  for (int killAt = 1; killAt < 40; ++killAt) {
    SCOPED_TRACE("killed at commit " + std::to_string(killAt));
    for (const char* f : {"chest", "control", "restored"}) fs::remove_all(m_work.path() / f);
    for (const char* f : {"chest", "control"}) fs::copy(before / f, m_work.path() / f, fs::copy_options::recursive);
    fs::create_directories(m_work.path() / "data/a/new");
    strxtest::writeFile(work + "/data/a/new/y.txt", "new");
    P<CRunHooks> hooks(new CRunHooks());
    hooks->checkpointStep = [commits = 0, killAt](const char* step) mutable {
      if (std::string(step) == "commit" && ++commits == killAt) throw basq::CError(u"killed here");
    };
    const bool killed = run(hooks);
    fs::remove(work + "/data/a/new/y.txt");
    if (!killed) break;
    ++killedBeforeACommit;
    ASSERT_FALSE(run(nullptr)) << "the resumed run";
    ASSERT_FALSE(run(nullptr)) << "the next run";
    const strxtest::ToolResult restore = strxtest::runTool(
        "env -u WINSIM_ROOT STRX_PASSWORD=pw " + strxtest::shellQuote(tools + "strx_restore") + " " +
        strxtest::shellQuote(work + "/chest") + " " + strxtest::shellQuote(work + "/restored") + " 2>&1");
    EXPECT_EQ(restore.exitCode, 0) << restore.out;
    bool deletedCameBack = false;
    for (const auto& e : fs::recursive_directory_iterator(m_work.path() / "restored"))
      deletedCameBack = deletedCameBack || e.path().filename() == "y.txt";
    EXPECT_FALSE(deletedCameBack);
    const strxtest::ToolResult verify =
        strxtest::runTool("env -u WINSIM_ROOT STRX_PASSWORD=pw " + strxtest::shellQuote(tools + "strx_storage") +
                          " verify " + strxtest::shellQuote(work + "/chest") + " 2>&1");
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
  }
  EXPECT_GE(killedBeforeACommit, 2);
}

TEST_F(BootStrapperFixture, StoredRunStateThatIsIncompleteOrDoesNotLoadStartsANewRun) {
  {
    P<CBackuperBootStrapper> b = boot();
    init(*b);
    b->deinitBackuper(false);
  }
  struct Case {
    const char* name;
    const char* sql;
    const char16_t* logged;
  } cases[] = {
      {"no base folders", "DELETE FROM blobs WHERE name='runBaseFolders'", u"Starting new backup run."},
      {"unknown version", "UPDATE blobs SET data=X'0D00' WHERE name='backuperState'",
       u"The stored state of the interrupted backup run does not load."},
      {"cut off", "UPDATE blobs SET data=substr(data, 1, 9) WHERE name='backuperState'",
       u"The stored state of the interrupted backup run does not load."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite(c.sql);
    P<CBackuperBootStrapper> b = boot();
    basq::CLogCapture log;
    init(*b);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_TRUE(log.contains(u"CBackuperBootStrapper: Starting new backup run."));
    EXPECT_EQ(b->getBackuperInterface()->getStateInt(), CBackuper::PreBackupWaitUploadsDone);
    EXPECT_EQ(sqlite("SELECT count(*) FROM blobs WHERE name IN ('runBaseFolders', 'backuperState')"), "2\n");
    b->deinitBackuper(false);
  }
}

TEST_F(BootStrapperFixture, PermanentStateGoesOnRequestAndTheCountKeepsUp) {
  P<CBackuperBootStrapper> b = boot();
  init(*b);
  strxtest::writeFile(control + "/historyDB", "old");
  strxtest::writeFile(control + "/backupState", "old");
  b->deletePermanentState();
  EXPECT_FALSE(exists("stateDB"));
  EXPECT_FALSE(exists("historyDB"));
  EXPECT_TRUE(exists("backupState")) << "run state stays";
  EXPECT_TRUE(exists("chestState"));
  b->deletePermanentState();
  EXPECT_EQ(b->getDeletedPermanentStateCount(), 2);
  basq::TArray<String> names;
  names.add("first");
  CBackuperBootStrapper::getControlFolderStateObjectNames(names);
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(names[1], String("backupState"));
  EXPECT_EQ(names[8], String("chestState"));
}

TEST_F(BootStrapperFixture, ALegacyStateDBIsClonedIntoAMissingOneAndIgnoredBesideAFilledOne) {
  const std::string legacy = control + "/historyDB";
  strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(legacy) +
                        " \"CREATE TABLE itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL ); "
                        "INSERT INTO itemInfo VALUES (77, X'00');\"");
  P<CBackuperBootStrapper> b = boot();
  basq::CLogCapture log;
  init(*b);
  EXPECT_TRUE(log.contains(u"Importing legacy state DB..."));
  EXPECT_FALSE(exists("historyDB")) << "deleted by the checkpoint";
  EXPECT_EQ(sqlite("SELECT pathID FROM itemInfo WHERE pathID=77"), "77\n");
  b->deinitBackuper(false);

  strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(legacy) +
                        " \"CREATE TABLE itemInfo (pathID INTEGER NOT NULL PRIMARY KEY, data BLOB NOT NULL ); "
                        "INSERT INTO itemInfo VALUES (99, X'00');\"");
  log.clear();
  init(*b);
  EXPECT_TRUE(log.contains(u"New-style state DB exists and is not empty. Ignoring legacy state file."));
  EXPECT_EQ(sqlite("SELECT count(*) FROM itemInfo WHERE pathID=99"), "0\n");
  b->storeState();
  EXPECT_FALSE(exists("historyDB"));
  b->deinitBackuper(false);
}

namespace {

// Writes the legacy files of an interrupted run as an older version left
// them: the backup state with a stored backuper, the history staging file
// and a run manager journal.
void writeLegacyRun(BootWorld& f) {
  P<CBackuperBootStrapper> b = f.boot();
  f.init(*b);
  basq::TBuffer<unsigned char> blob;
  {
    basq::CBufferStream stream(&blob);
    basq::CDataOutStream out(stream);
    b->getBackuper()->storeState(out);
  }
  b->deinitBackuper(false);
  fs::remove(fs::path(f.control) / "stateDB");
  CLegacyBackupState state;
  state.getVolumeRoots()->getFolders().add(u"C:\\data");
  state.newBackuperStateOutStream()->out().write(blob.getData(), static_cast<int64_t>(blob.getUsed()));
  state.store(basq::fromHostPath(f.control + "/backupState"));
  P<CLegacyBackupHistoryStager> stager(new CLegacyBackupHistoryStager(
      basq::fromHostPath(f.control + "/historyDBStaging"), f.params->getBlockDigestType().get(), true, 1000));
  CFolderIndexMetaInfo info;
  info.setSize(4242);
  stager->storeItemInfo(4242, &info);
  strxtest::writeFile(f.control + "/backupRunManagerState", std::string("\x01", 1));
}

}  // namespace

TEST(BootStrapperKillChild, DiesAtTheFirstCommit) {
  if (!std::getenv("STRX_BOOT_KILL_CHILD")) GTEST_SKIP() << "run by BootStrapperFixture.LegacyRunState...";
  P<CRunHooks> hooks(new CRunHooks());
  hooks->checkpointStep = [](const char* step) {
    if (std::string(step) == "commit") ::raise(SIGKILL);
  };
  // The parent's machine: the configuration is read before its drives apply.
  const std::string root = std::getenv("WINSIM_ROOT");
  ::unsetenv("WINSIM_ROOT");
  basq::CCachedEnvVars::clear();
  CAppConfig::get();
  CInternalEncrypt::get();
  ::setenv("WINSIM_ROOT", root.c_str(), 1);
  basq::CCachedEnvVars::clear();
  BootWorld child(std::getenv("STRX_BOOT_KILL_CHILD"));
  child.runOptions.hooks = hooks;
  child.setUp();
  child.init(*child.boot());
}

TEST_F(BootStrapperFixture, ALegacyRunStateIsResumedAndItsFilesGoOnlyWithTheCheckpointThatCommitsIt) {
  writeLegacyRun(*this);
  // Killed before the first checkpoint commits: everything is there again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("STRX_BOOT_KILL_CHILD", work.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=BootStrapperKillChild.*", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at its commit";
  EXPECT_TRUE(exists("backupState"));
  EXPECT_TRUE(exists("historyDBStaging")) << "its rows were not committed";
  EXPECT_TRUE(exists("backupRunManagerState"));
  EXPECT_EQ(sqlite("SELECT count(*) FROM itemInfo WHERE pathID=4242"), "0\n");

  P<CBackuperBootStrapper> b = boot();
  basq::CLogCapture log;
  init(*b);
  EXPECT_TRUE(log.contains(u"CBackuperBootStrapper: Resuming backup run (legacy state: true)"));
  EXPECT_FALSE(exists("backupState"));
  EXPECT_FALSE(exists("historyDBStaging"));
  EXPECT_FALSE(exists("backupRunManagerState"));
  EXPECT_EQ(sqlite("SELECT count(*) FROM itemInfo WHERE pathID=4242"), "1\n");
  EXPECT_EQ(sqlite("SELECT name FROM blobs ORDER BY name"), "backuperState\nrunBaseFolders\nvolumeIDManagerState\n");
  runToEnd(*b);
  b->deinitBackuper(true);
}

// Small files go into a batch that is stored when it fills or its folder
// ends, but a checkpoint inside a folder commits the state database naming
// that batch; a run discarded after it must not leave the next run keeping
// the unchanged files in a batch that was never stored.
TEST_F(BootStrapperFixture, ARunDiscardedAfterACheckpointInsideAFolderLeavesEveryNamedBatchStored) {
  for (int abortAfter : {22, 26, 30, 34, 38}) {
    SCOPED_TRACE(abortAfter);
    // Every run finds the files changed.
    for (int i = 0; i < 12; ++i)
      strxtest::writeFile(work + "/data/b/f" + std::to_string(i) + ".txt",
                          "small " + std::to_string(i) + std::string(size_t(abortAfter), '.'));
    {
      P<CBackuperBootStrapper> b = boot();
      init(*b);
      P<IBackuper> backuper = b->getBackuperInterface();
      for (int i = 0; i < abortAfter && !backuper->isFinished(); ++i) {
        backuper->work();
        if (backuper->shouldStoreState()) b->storeState();
      }
      ASSERT_FALSE(backuper->isFinished()) << "to be discarded mid-run";
      // A timed checkpoint inside a folder, then the abort.
      b->storeState();
      b->deleteRunState();
    }
    P<CBackuperBootStrapper> b = boot();
    init(*b);
    runToEnd(*b);
    b->deinitBackuper(true);
    const std::string ids = sqlite("SELECT DISTINCT containerID FROM streamInfo WHERE containerType=2");
    ASSERT_FALSE(ids.empty());
    P<IReadOnlyBackupStorage> storage = chest()->createReadOnlyStorageObject();
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      P<IOperation> download = storage->downloadDataBatch(String(id));
      ASSERT_TRUE(download->waitFinished(-1));
      EXPECT_TRUE(dynamic_cast<basq::TBuffer<unsigned char>*>(download->getResult().get()))
          << "the batch " << id << " is not stored";
    }
  }
}
