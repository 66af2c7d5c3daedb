#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "RunDriverTestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupPlan.h"
#include "strx/BackupVerifierOp.h"
#include "strx/Backuper.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/PieceOrderedStorage.h"
#include "strx/PieceWorkers.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/MemoryStorage.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// The memory storage with maintenance that ends at once, and pending work
// of its own when asked.
class CRunStorage : public strxtest::CMemoryBackupStorage {
 public:
  int workCallsLeft = 0;
  int workCalls = 0;
  bool needsToWork() override { return workCallsLeft > 0; }
  void work() override {
    --workCallsLeft;
    ++workCalls;
  }
  P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream*, reliq::CPasswordKeyCache*) override {
    return new CDummyBackupStorageMaintenance();
  }
  P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& cutOff,
                                                           reliq::CPasswordKeyCache*) override {
    this->cutOff = cutOff;
    return new CDummyBackupStorageMaintenance();
  }
  basq::CTime cutOff;
};

// Fails the report's mailing.
class CFailingMailer : public basq::CBase, public virtual ILogMailer {
 public:
  P<IOperation> mailLog(netloom::IAsyncNetRequestManager*) override {
    throw basq::CError("SMTP server refused", "smtp", 554);
  }
};

struct BackuperFixture : ::testing::Test {
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  P<CRunStorage> storage = new CRunStorage();
  P<CBackupStateDB> db = new CBackupStateDB(String::fromUTF8(dir.file("stateDB")), 209715200, 10000);
  P<IBackupFileSystem> fs = new CBackupFileSystem(P<basq::IFileSystem>(new basq::CFileSystem()).get(), nullptr);
  P<CBackupParams> params = new CBackupParams();
  P<CVolumeIDManager> volumes = new CVolumeIDManager(fs.get());
  P<CNodeIDManager> nodes =
      new CNodeIDManager(db.get(), fs.get(), volumes.get(), basq::fromHostPath(dir.file("nodeIDs")));
  rundrivertest::MemoryReport report;
  CBackuper::WindowsPath runManagerState = basq::fromHostPath(dir.file("backupRunManagerState"));

  void SetUp() override {
    params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
    for (const char* f : {"data/a", "data/b/c", "data/d"}) machine.hostFolder(f);
    strxtest::writeFile(machine.hostFolder("data/a") + "/x.txt", "x");
  }
  // With workers, the run's storage is the one that orders their writes.
  P<CBackuper> fresh(CBackupReportWriter* reportWriter = nullptr, CBackupVerifierOp* verifier = nullptr,
                     CPieceWorkers* workers = nullptr) {
    auto sets = rundrivertest::fileSets({rundrivertest::fileSet(u"C:\\data", u"*")});
    P<IBackupStorage> runStorage = workers ? P<IBackupStorage>(new CPieceOrderedStorage(storage.get(), workers))
                                           : P<IBackupStorage>(storage);
    return new CBackuper(sets.get(), fs.get(), params.get(), runStorage.get(), db.get(), volumes.get(), nodes.get(),
                         runManagerState, reportWriter ? reportWriter : report.writer.get(), nullptr, verifier,
                         basq::CTimeSpan::fromSeconds(3600), true, true, workers);
  }
  P<CBackuper> resumed(basq::TBuffer<unsigned char>& blob) {
    basq::CBufferStream stream(&blob);
    basq::CDataInStream in(stream);
    return new CBackuper(fs.get(), params.get(), storage.get(), db.get(), volumes.get(), nodes.get(), runManagerState,
                         report.writer.get(), nullptr, in, nullptr);
  }
  static basq::TBuffer<unsigned char> blobOf(const CBackuper& b) {
    basq::CBufferStream stream;
    basq::CDataOutStream out(stream);
    b.storeState(out);
    return stream.getBuffer();
  }
  // Works to the end; with resume the backuper is stored and rebuilt
  // after every call. Returns the states it went through, each once.
  std::vector<int> run(P<CBackuper> b, bool resume) {
    std::vector<int> states{b->getStateInt()};
    for (int i = 0; i < 1000 && !b->isFinished(); ++i) {
      b->work();
      if (resume) {
        basq::TBuffer<unsigned char> blob = blobOf(*b);
        b = nullptr;
        b = resumed(blob);
      }
      if (states.back() != b->getStateInt()) states.push_back(b->getStateInt());
    }
    EXPECT_TRUE(b->isFinished());
    return states;
  }
  // The storage's files whose names start with the prefix.
  std::vector<std::string> names(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& [name, file] : storage->files)
      if (name.toUTF8().rfind(prefix, 0) == 0) out.push_back(name.toUTF8());
    return out;
  }
};

}  // namespace

TEST(BackuperSpeedEmulation, WaitTimesOfTheOlderFolderBackup) {
  struct Case {
    int items, millis;
  };
  for (Case c : {Case{0, 20}, Case{1, 22}, Case{10, 68}, Case{1000, 3090}})
    EXPECT_EQ(CBackuper::calcPreGen6FolderBackupSpeedEmulationWaitTime(c.items), c.millis) << c.items;
}

TEST_F(BackuperFixture, ANewRunGoesThroughEveryStepAlsoWhenStoredAndResumedAfterEachCall) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    storage->files.clear();
    db->storeBlob("x", nullptr);
    basq::CLogCapture log;
    P<CBackuper> b = fresh();
    EXPECT_TRUE(b->isPreparing());
    EXPECT_FALSE(b->isFinished());
    EXPECT_EQ(b->getRunID(), -1);
    EXPECT_EQ(b->getStateInt(), 9);
    EXPECT_EQ(b->getCurrFolderPath().getPath(), String());
    const std::vector<int> states = run(b, resume);
    // The first run rebuilds the empty state database; the second has item infos.
    const std::vector<int> first{9, 12, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 8, 10, 4, 7, 11, 6, 5};
    const std::vector<int> second{9, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 8, 10, 4, 7, 11, 6, 5};
    EXPECT_EQ(states, resume ? second : first);
    if (!resume) {
      EXPECT_TRUE(
          log.contains(u"Beginning state DB rebuilding because it is either empty or its 'needRebuild' "
                       u"flag is set (empty: true, needRebuild: false)"));
    }
    // Folders of the second run all have item infos from the first.
    if (resume) {
      EXPECT_TRUE(log.contains(u"Ending backup run file with 0 additional root folders."));
    }
    const std::string run = resume ? "2" : "1";
    EXPECT_EQ(names("R-"), (std::vector<std::string>{"R-" + run, "R-" + run + "-B-F", "R-" + run + "-E"}));
    // The folders went through the folder backup manager: index revisions of this run.
    int indexes = 0;
    for (const std::string& name : names("F-")) indexes += name.find("=-" + run + "-I-") != std::string::npos;
    EXPECT_GT(indexes, 0);
    EXPECT_EQ(report.count("FINALIZED"), resume ? 2 : 1);
  }
}

// The chest's folder holds no storage: the verification fails.
TEST_F(BackuperFixture, AFailingVerificationIsReportedAndTheRunStillFinishes) {
  P<CBackupPlan> plan(new CBackupPlan(u"p"));
  plan->setControlFolder(u"C:\\control");
  plan->getOptions()->setAutoVerifyAfterBackup(true);
  machine.hostFolder("control");
  const std::string storageParent = machine.hostFolder("chest");
  P<basq::IFileSystem> files(new basq::CFileSystem());
  const CFileSystemBackupLocation location(u"storage", CVolumeBasedURI(),
                                           basq::CURI(basq::fromHostPath(storageParent), false));
  P<IBackupChest> chest(new CFileSystemBackupChest(files, location, CNativePath(), backupFormatStandard, false, false));
  P<CBackupVerifierOp> verifier(new CBackupVerifierOp(plan.get(), chest.get(), report.writer.get(), nullptr));
  ASSERT_TRUE(verifier->canVerify());
  const std::vector<int> states = run(fresh(nullptr, verifier.get()), false);
  EXPECT_EQ(states, (std::vector<int>{9, 12, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 8, 10, 13, 4, 7, 11, 6, 5}));
  EXPECT_GE(report.count("Could not verify the created backup. But the backup is still existing."), 1) << report.text();
  EXPECT_EQ(report.count("VERIFIED"), 1) << report.text();
  EXPECT_EQ(report.count("VERIFICATION FAILED"), 1) << report.text();
  EXPECT_EQ(report.count("FINALIZED"), 1);
}

TEST_F(BackuperFixture, RetentionSetsTheMaintenanceCutOff) {
  basq::CTime t = basq::CTime::fromMicros(1000LL * 86400 * 1000000);
  basq::CTime::setClock([&] { return t; });
  run(fresh(), false);
  basq::CTime::setClock(nullptr);
  EXPECT_EQ(storage->cutOff.toMicros(), t.toMicros() - 3600LL * 1000000);
}

TEST_F(BackuperFixture, StoredStatesOfUnknownVersionsOrStatesAreRefused) {
  const basq::TBuffer<unsigned char> good = blobOf(*fresh());
  struct Case {
    size_t at;
    unsigned char value;
    const char* message;
    int code;
  } cases[] = {{0, 1, "Invalid backuper state version 1", 1},
               {0, 14, "Invalid backuper state version 14", 1},
               {3, 0, "Invalid backuper state.", 0},
               {3, 14, "Invalid backuper state.", 0}};
  for (const Case& c : cases) {
    basq::TBuffer<unsigned char> blob = good;
    blob[c.at] = c.value;
    try {
      resumed(blob);
      ADD_FAILURE() << c.message;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage().toUTF8(), c.message);
      EXPECT_EQ(e.getCode(), c.code);
    }
  }
  for (size_t cut = 1; cut < good.getUsed(); cut += 7) {
    basq::TBuffer<unsigned char> blob(good.getData(), cut);
    EXPECT_THROW(resumed(blob), basq::CError) << cut;
  }
  // Version 12 ended before the folders passed over unchanged and those
  // gone (none here).
  basq::TBuffer<unsigned char> older(good.getData(), good.getUsed() - 8);
  older[0] = 12;
  EXPECT_NO_THROW(resumed(older));
}

TEST_F(BackuperFixture, StorageWorkGoesFirstInEveryState) {
  P<CBackuper> b = fresh();
  storage->workCallsLeft = 3;
  for (int i = 0; i < 3; ++i) b->work();
  EXPECT_EQ(storage->workCalls, 3);
  EXPECT_EQ(b->getStateInt(), 9);
  run(b, false);
  storage->workCallsLeft = 2;
  b->work();
  b->work();
  EXPECT_EQ(storage->workCalls, 5);
  EXPECT_TRUE(b->isFinished());
}

TEST_F(BackuperFixture, AStoreIsDueAfterTenMinutesOrAfterEachFolderWhenAsked) {
  basq::CTime t = basq::CTime::fromMicros(5000000000000);
  basq::CTime::setClock([&] { return t; });
  P<CBackuper> b = fresh();
  t = t + basq::CTimeSpan::fromMicros(10LL * 60 * 1000000 - 1);
  EXPECT_FALSE(b->shouldStoreState());
  t = t + basq::CTimeSpan::fromMicros(1);
  EXPECT_TRUE(b->shouldStoreState());
  blobOf(*b);
  EXPECT_FALSE(b->shouldStoreState());
  // Unasked, a folder's steps make no store due: each store syncs the state
  // and the storage.
  while (b->getState() != CBackuper::ProcessFolder) b->work();
  b->work();
  ASSERT_EQ(b->getState(), CBackuper::ProcessFolder);
  EXPECT_FALSE(b->shouldStoreState());

  b->setStoreStateAfterEachFolder(true);
  while (b->getState() != CBackuper::ProcessFolder) b->work();
  EXPECT_FALSE(b->shouldStoreState());
  while (b->getState() != CBackuper::NextFolder) b->work();
  EXPECT_TRUE(b->shouldStoreState());
  blobOf(*b);
  EXPECT_FALSE(b->shouldStoreState());
  basq::CTime::setClock(nullptr);
}

TEST_F(BackuperFixture, AStoreIsDueOnceTheAskedSpanHasPassedAndAFolderStepRan) {
  basq::CTime t = basq::CTime::fromMicros(5000000000000);
  basq::CTime::setClock([&] { return t; });
  P<CBackuper> b = fresh();
  b->setStoreStateAfterFolderEvery(basq::CTimeSpan::fromMicros(30LL * 1000000));
  blobOf(*b);
  t = t + basq::CTimeSpan::fromMicros(30LL * 1000000);
  // The span alone is no reason: nothing of a folder was done since.
  while (b->getState() != CBackuper::ProcessFolder) {
    EXPECT_FALSE(b->shouldStoreState()) << "state " << b->getStateInt();
    b->work();
  }
  EXPECT_FALSE(b->shouldStoreState());
  // Inside the folder, after one of its steps.
  b->work();
  ASSERT_EQ(b->getState(), CBackuper::ProcessFolder);
  EXPECT_TRUE(b->shouldStoreState());
  basq::TBuffer<unsigned char> blob = blobOf(*b);
  EXPECT_FALSE(b->shouldStoreState());
  // At the folder's end once the span has passed again.
  t = t + basq::CTimeSpan::fromMicros(30LL * 1000000 - 1);
  while (b->getState() != CBackuper::NextFolder) b->work();
  EXPECT_FALSE(b->shouldStoreState());
  t = t + basq::CTimeSpan::fromMicros(1);
  EXPECT_TRUE(b->shouldStoreState());
  // What was stored in the folder goes on there.
  b = nullptr;
  P<CBackuper> again = resumed(blob);
  EXPECT_EQ(again->getState(), CBackuper::ProcessFolder);
  EXPECT_TRUE(again->getCurrFolderBackupManager());
  basq::CTime::setClock(nullptr);
}

TEST_F(BackuperFixture, AFailingReportMailingStillFinishesTheRunWithAnErrorEntry) {
  rundrivertest::MemoryReport failing;
  P<CBackupReportWriter> writer(new CBackupReportWriter(
      basq::P<IStructuredLogWriter>(new CStructuredLogWriterBase(failing.stream)), new CFailingMailer()));
  basq::CLogCapture log;
  run(fresh(writer.get()), false);
  EXPECT_TRUE(log.contains(u"Error committing/mailing the backup report. Logging as warning and finishing backup."));
  EXPECT_EQ(failing.count("Error sending backup report via email"), 1) << failing.text();
  EXPECT_EQ(failing.count("SMTP server refused"), 1);
}

namespace {

// The source as a run sees it: the folders it lists, how often it looks at
// each file, and which files it opens on a thread other than the one that
// made it.
class CWatchedSource : public strxtest::CForwardingFileSystem {
 public:
  CWatchedSource() : CForwardingFileSystem(basq::CFileSystem::getDefault().get()) {}
  P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override {
    note(m_listed, uri);
    return CForwardingFileSystem::getFolderContents(uri);
  }
  P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override {
    note(m_looks, uri);
    return CForwardingFileSystem::getFileInfo(uri, followSymLinks);
  }
  P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                  basq::TFlags<basq::IIOStream::Flags> flags) override {
    note(std::this_thread::get_id() == m_home ? m_openedHere : m_openedElsewhere, uri);
    return CForwardingFileSystem::createStream(uri, access, flags);
  }
  int listed(const std::string& name) { return count(m_listed, name); }
  int looks(const std::string& name) { return count(m_looks, name); }
  int openedHere(const std::string& name) { return count(m_openedHere, name); }
  int openedElsewhere(const std::string& name) { return count(m_openedElsewhere, name); }

 private:
  void note(std::map<std::string, int>& counts, const basq::CURI& uri) {
    std::lock_guard lock(m_mutex);
    ++counts[uri.getName().toUTF8()];
  }
  int count(std::map<std::string, int>& counts, const std::string& name) {
    std::lock_guard lock(m_mutex);
    return counts[name];
  }
  std::mutex m_mutex;
  std::map<std::string, int> m_listed, m_looks, m_openedHere, m_openedElsewhere;
  const std::thread::id m_home = std::this_thread::get_id();
};

}  // namespace

// The readers are handed the files of the folders the walk listed next
// before the run comes to them: once every folder is listed, the run is
// let on, and when it comes to b the readers have opened b's files (where
// the readers read only in the folder at hand, none of b's is opened
// before b's first change). Each file is opened once and looked at once,
// after it was read, whichever thread read it: what the walk listed stands
// for the look before the read and for the one that made its streams, so
// nothing is read again, and what a read found is what the run records.
TEST_F(BackuperFixture, TheReadersReadTheFilesOfTheNextFoldersBeforeTheRunComesToThem) {
  const std::vector<std::string> files{"a/a1", "a/a2", "b/b1", "b/b2", "b/b3", "b/c/c1", "d/d1", "d/d2"};
  for (const std::string& f : files) strxtest::writeFile(machine.hostFolder("data") + "/" + f, f);
  P<CWatchedSource> source(new CWatchedSource());
  fs = new CBackupFileSystem(source.get(), nullptr);
  volumes = new CVolumeIDManager(fs.get());
  nodes = new CNodeIDManager(db.get(), fs.get(), volumes.get(), basq::fromHostPath(dir.file("nodeIDs2")));
  P<CSourceReaders> readers(new CSourceReaders(2));
  P<CBackuper> b = fresh();
  b->setReaders(readers.get());
  bool listedAll = false, cameToB = false;
  for (int i = 0; i < 100000 && !b->isFinished(); ++i) {
    b->work();
    P<CFolderBackupManager> m = b->getCurrFolderBackupManager();
    if (!m) continue;
    if (!listedAll) {
      listedAll = strxtest::waitFor("the walk to list every folder", [&] {
        for (const char* folder : {"data", "a", "b", "c", "d"})
          if (source->listed(folder) == 0) return false;
        return true;
      });
      ASSERT_TRUE(listedAll);
    }
    if (!cameToB && m->getFolderPath().getPath() == u"C:\\data\\b") {
      cameToB = true;
      ASSERT_TRUE(strxtest::waitFor(
          "the readers to open b's files before the run handles b's first change",
          [&] { return source->openedElsewhere("b1") + source->openedElsewhere("b2") + source->openedElsewhere("b3") == 3; },
          [&] {
            return std::to_string(source->openedElsewhere("b1")) + " " + std::to_string(source->openedElsewhere("b2")) +
                   " " + std::to_string(source->openedElsewhere("b3"));
          },
          std::chrono::seconds(30)));
      EXPECT_EQ(m->getState(), CFolderBackupManager::GoToNextChange);
    }
  }
  ASSERT_TRUE(b->isFinished());
  EXPECT_TRUE(cameToB);
  EXPECT_EQ(b->getStats().getErrorCount(), 0);
  for (const std::string& f : files) {
    const std::string name = f.substr(f.rfind('/') + 1);
    SCOPED_TRACE(name);
    EXPECT_EQ(source->openedHere(name) + source->openedElsewhere(name), 1);
    EXPECT_EQ(source->looks(name), 1);
  }
}

// What the readers keep whole of the next folder's files counts in the
// run's bytes in flight from the hand-over until the run is done with each
// file: when the run comes to b, whose files the readers were handed while
// it was in a, their content holds the bound with every piece committed;
// at the end nothing is left.
TEST_F(BackuperFixture, TheContentTheReadersKeepWholeCountsInTheRunsBytesInFlight) {
  // Above the batch limit, so kept whole only for the read ahead.
  const size_t size = size_t(params->getMaxBatchStreamSize()) * 3;
  const std::vector<std::string> small{"a/a1", "a/a2", "d/d1"};
  const std::vector<std::string> large{"b/b1", "b/b2", "b/b3"};
  for (const std::string& f : small) strxtest::writeFile(machine.hostFolder("data") + "/" + f, f);
  for (const std::string& f : large)
    strxtest::writeFile(machine.hostFolder("data") + "/" + f, std::string(size, f.back()));
  P<CWatchedSource> source(new CWatchedSource());
  fs = new CBackupFileSystem(source.get(), nullptr);
  volumes = new CVolumeIDManager(fs.get());
  nodes = new CNodeIDManager(db.get(), fs.get(), volumes.get(), basq::fromHostPath(dir.file("nodeIDs2")));
  P<CSourceReaders> readers(new CSourceReaders(2));
  P<CPieceWorkers> workers(new CPieceWorkers(2, int64_t(64) << 20));
  P<CBackuper> b = fresh(nullptr, nullptr, workers.get());
  b->setReaders(readers.get());
  bool listedAll = false, cameToB = false;
  for (int i = 0; i < 100000 && !b->isFinished(); ++i) {
    b->work();
    P<CFolderBackupManager> m = b->getCurrFolderBackupManager();
    if (!m) continue;
    if (!listedAll) {
      listedAll = strxtest::waitFor("the walk to list every folder", [&] {
        for (const char* folder : {"data", "a", "b", "c", "d"})
          if (source->listed(folder) == 0) return false;
        return true;
      });
      ASSERT_TRUE(listedAll);
    }
    if (!cameToB && m->getFolderPath().getPath() == u"C:\\data\\b") {
      cameToB = true;
      ASSERT_EQ(m->getState(), CFolderBackupManager::GoToNextChange);
      workers->commitAll();
      EXPECT_GE(workers->getBytesInFlight(), int64_t(large.size() * size));
    }
  }
  ASSERT_TRUE(b->isFinished());
  EXPECT_TRUE(cameToB);
  EXPECT_EQ(b->getStats().getErrorCount(), 0);
  b = nullptr;
  EXPECT_EQ(workers->getBytesInFlight(), 0);
}

// Making a file's streams takes no look of its own: what the run found the
// file to be (the look before the driving thread hashes it, or the one after
// a reader read it) stands for it, for a file that goes into a batch and for
// one stored as a data item of its own, read once or hashed first.
TEST_F(BackuperFixture, EachChangedFileIsLookedAtOnceWhicheverThreadHashesIt) {
  struct Case {
    const char16_t* root;
    int readers;
  } cases[] = {{u"C:\\data\\byRun", 0}, {u"C:\\data\\byReaders", 2}};
  const std::vector<std::pair<std::string, size_t>> files{{"small", 10}, {"mid", 200000}, {"sub/other", 3000}};
  // A run before, of nothing: a first run starts from an empty state and
  // learns its volume again, from the first item it meets.
  {
    machine.hostFolder("data");
    P<CBackuper> first = fresh();
    for (int i = 0; i < 100000 && !first->isFinished(); ++i) first->work();
    ASSERT_TRUE(first->isFinished());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.root).toUTF8());
    const std::string host = machine.hostFolder("data/" + String(c.root).toUTF8().substr(8));
    machine.hostFolder("data/" + String(c.root).toUTF8().substr(8) + "/sub");
    for (const auto& [name, size] : files) strxtest::writeFile(host + "/" + name, std::string(size, 'q'));
    P<CWatchedSource> source(new CWatchedSource());
    fs = new CBackupFileSystem(source.get(), nullptr);
    volumes = new CVolumeIDManager(fs.get());
    nodes = new CNodeIDManager(db.get(), fs.get(), volumes.get(), basq::fromHostPath(dir.file("nodeIDs3")));
    // The volume is known, as after an earlier run: its one look is not a
    // file's.
    const CBackupPath root{String(c.root)};
    volumes->getPersistentVolumeID(fs->tryGetTemporaryVolumeID(root, false), root, false);
    auto sets = rundrivertest::fileSets({rundrivertest::fileSet(c.root, u"*")});
    P<CBackuper> b(new CBackuper(sets.get(), fs.get(), params.get(), storage.get(), db.get(), volumes.get(),
                                 nodes.get(), runManagerState, report.writer.get(), nullptr, nullptr,
                                 basq::CTimeSpan::fromSeconds(3600), true, true));
    P<CSourceReaders> readers;
    if (c.readers > 0) {
      readers = new CSourceReaders(c.readers);
      b->setReaders(readers.get());
    }
    for (int i = 0; i < 100000 && !b->isFinished(); ++i) b->work();
    ASSERT_TRUE(b->isFinished());
    EXPECT_EQ(b->getStats().getErrorCount(), 0);
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(source->looks(name.substr(name.rfind('/') + 1)), 1);
    }
  }
}

// A folder the walk listed, replaced by a file before its parent's item is
// handled, while the parent's end waits behind pieces the workers have not
// finished: the run goes on to the next folders before that end writes the
// folder's "deleted" index, and still passes over the walk's listing of it
// (no index of it as a folder in the run that its parent calls a file).
TEST_F(BackuperFixture, AFolderReplacedBeforeItsParentsItemIsPassedOverThoughTheParentsEndWaits) {
  const std::string data = machine.hostFolder("data");
  strxtest::writeFile(data + "/big", std::string(size_t(params->getMaxBatchStreamSize()) * 3, 'b'));
  for (const char* f : {"z1", "z2"}) strxtest::writeFile(machine.hostFolder("data/z") + "/" + f, f);
  P<CWatchedSource> source(new CWatchedSource());
  fs = new CBackupFileSystem(source.get(), nullptr);
  volumes = new CVolumeIDManager(fs.get());
  nodes = new CNodeIDManager(db.get(), fs.get(), volumes.get(), basq::fromHostPath(dir.file("nodeIDs2")));
  P<CPieceWorkers> workers(new CPieceWorkers(2, int64_t(64) << 20));
  // The workers compute nothing until let go.
  std::mutex mutex;
  std::condition_variable letGo;
  bool released = false, heldTooLong = false;
  workers->setWorkerFault([&] {
    std::unique_lock lock(mutex);
    if (!letGo.wait_for(lock, std::chrono::seconds(120), [&] { return released; })) heldTooLong = true;
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    letGo.notify_all();
  };
  P<CBackuper> b = fresh(nullptr, nullptr, workers.get());
  bool replaced = false, cameToZ = false;
  for (int i = 0; i < 100000 && !b->isFinished(); ++i) {
    if (b->getStateInt() == CBackuper::EndRun) release();
    b->work();
    P<CFolderBackupManager> m = b->getCurrFolderBackupManager();
    if (!m) continue;
    if (!replaced) {
      ASSERT_EQ(m->getFolderPath().getPath(), u"C:\\data");
      ASSERT_TRUE(strxtest::waitFor("the walk to list z", [&] { return source->listed("z") > 0; }));
      std::filesystem::remove_all(data + "/z");
      strxtest::writeFile(data + "/z", "now a file");
      replaced = true;
    }
    if (m->getFolderPath().getPath() == u"C:\\data\\z") {
      cameToZ = true;
      release();
    }
  }
  release();
  ASSERT_TRUE(b->isFinished());
  EXPECT_FALSE(heldTooLong) << "the run waited for the workers before it was done with the folders";
  EXPECT_FALSE(cameToZ) << "the walk's listing of z was backed up as a folder";
  EXPECT_EQ(b->getStats().getErrorCount(), 0);
}
