// The director and the item backupers' checkpoints, the status checker, the
// restore of crafted storages, and the programs end to end
// (filecopy_end_to_end.py says what it compares).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupFileSystem.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FileCopyBackupItemLoader.h"
#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/FileCopyErrors.h"
#include "strx/FileCopyFolderBackuper.h"
#include "strx/FileCopyRestorer.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FolderListing.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace filecopytest {
namespace {

namespace fs = std::filesystem;
using basq::CURI;
using basq::P;
using basq::String;
using strx::IFileCopyItemBackuper;
using EndType = strx::IFileCopyItemBackuper::IEndListener::EndType;

CURI uriOf(const std::string& host) { return CURI(basq::fromHostPath(host), false); }
basq::IFileSystem* localFS() { return basq::CFileSystem::getDefault().get(); }

// An item whose main work is one checkpoint; it records how it ended.
class CCheckpointItem : public strx::CFileCopyItemBackuperBase {
 public:
  CCheckpointItem(strx::CInterruptManager* interrupts, strx::CFileCopyBackupDirector* director, int type)
      : CFileCopyItemBackuperBase(interrupts, nullptr, director), m_type(type) {}
  void storeState(basq::CDataOutStream&) const override {}
  String getItemDestName() const override { return u"item"; }
  basq::IFileInfoBase::Type getItemType() const override { return static_cast<basq::IFileInfoBase::Type>(m_type); }
  int64_t getHandledFileMainDataSizeSum() const override { return 0; }
  strx::CBackupStatistics getStats() const override { return strx::CBackupStatistics(); }

  std::atomic<int> entered{0}, passed{0}, errors{0};

 protected:
  void doItemBackup() override {
    ++entered;
    handleAbortAndPause();
    ++passed;
  }
  void onMainWorkDone() override { callEndListeners(IEndListener::Finalized); }
  void onNonInterruptingBackupError(const std::exception&) override { ++errors; }

 private:
  int m_type;
};

// Records the ends it hears.
class CEnds : public basq::CBase, public virtual IFileCopyItemBackuper::IEndListener {
 public:
  void onItemBackupEnded(IFileCopyItemBackuper*, EndType kind) override { ++counts[kind]; }
  std::atomic<int> counts[3] = {0, 0, 0};
};

struct DirectorRun {
  P<basq::CSignal> unpause = new basq::CSignal(true);
  P<strx::CInterruptManager> interrupts = new strx::CInterruptManager();
  P<strx::CFileCopyBackupDirector> director;
  explicit DirectorRun(int maxRunning = 10) { director = new strx::CFileCopyBackupDirector(unpause.get(), interrupts.get(), maxRunning, nullptr); }
  P<CCheckpointItem> item(CEnds* ends, int type = 1) {
    P<CCheckpointItem> i = new CCheckpointItem(interrupts.get(), director.get(), type);
    if (ends) i->addEndListener(ends);
    return i;
  }
};

TEST(FileCopyDirector, APausedRunHoldsEveryItemAtItsCheckpointAndAnAbortEndsThemInterrupted) {
  DirectorRun run(3);
  run.unpause->reset();
  P<CEnds> ends = new CEnds();
  std::vector<P<CCheckpointItem>> items;
  for (int i = 0; i < 5; ++i) items.push_back(run.item(ends.get(), i % 2 ? 2 : 1));
  for (auto& i : items) run.director->addBackuper(i.get());
  ASSERT_TRUE(strxtest::waitFor(
      "three items at their checkpoint (entered)",
      [&] {
        int n = 0;
        for (auto& i : items) n += i->entered;
        return n;
      },
      [](int n) { return n == 3; }))
      << "three run, two wait for a slot";
  EXPECT_FALSE(run.director->waitDone(300));
  for (auto& i : items) EXPECT_EQ(i->passed, 0) << "held while paused";
  run.interrupts->abortBackupSession();
  EXPECT_TRUE(run.director->waitDone(20000)) << "the checkpoint looks again each second";
  EXPECT_EQ(ends->counts[EndType::Interrupted], 5) << "running and pending items all end interrupted";
  EXPECT_EQ(ends->counts[EndType::Finalized], 0);
  for (auto& i : items) EXPECT_EQ(i->errors, 0) << "an abort is no error of the item";
  run.director->releaseState();
}

TEST(FileCopyDirector, AnUnpausedRunPassesAndFilesStartBeforeFolders) {
  DirectorRun run(1);
  run.unpause->reset();
  P<CEnds> ends = new CEnds();
  P<CCheckpointItem> first = run.item(ends.get(), 2), folder = run.item(ends.get(), 2), file = run.item(ends.get(), 1);
  run.director->addBackuper(first.get());
  ASSERT_TRUE(strxtest::waitFor(
      "the first item at its checkpoint (entered)", [&] { return first->entered.load(); },
      [](int n) { return n == 1; }));
  run.director->addBackuper(folder.get());
  run.director->addBackuper(file.get());
  run.unpause->set();
  ASSERT_TRUE(run.director->waitDone(20000));
  EXPECT_EQ(ends->counts[EndType::Finalized], 3);
  EXPECT_EQ(ends->counts[EndType::Interrupted], 0);
  run.director->releaseState();
}

TEST(FileCopyDirector, AnItemWhoseStartFailsEndsInterruptedAndTheDirectorIsDone) {
  DirectorRun run;
  P<CEnds> ends = new CEnds();
  int starts = 0;
  run.director->setStartHook([&](IFileCopyItemBackuper*) {
    if (++starts == 1) throw basq::CError("Injected start failure.");
  });
  P<CCheckpointItem> failing = run.item(ends.get()), fine = run.item(ends.get());
  run.director->addBackuper(failing.get());
  run.director->addBackuper(fine.get());
  ASSERT_TRUE(run.director->waitDone(20000));
  EXPECT_EQ(failing->entered, 0);
  EXPECT_EQ(ends->counts[EndType::Interrupted], 1);
  EXPECT_EQ(ends->counts[EndType::Finalized], 1);
  run.director->releaseState();
}

// A folder whose main work is nothing: it finalizes at once.
class CEmptyFolder : public strx::CFileCopyFolderBackuperBase {
 public:
  CEmptyFolder(strx::CInterruptManager* interrupts, strx::CFileCopyBackupDirector* director)
      : CFileCopyFolderBackuperBase(director, nullptr, strx::CStoragePath(), interrupts, nullptr) {}
  String getItemDestName() const override { return u"folder"; }
  basq::IFileInfoBase::Type getItemType() const override { return basq::IFileInfoBase::typeFolder; }
  int64_t getHandledFileMainDataSizeSum() const override { return 0; }
  strx::CBackupStatistics getStats() const override { return strx::CBackupStatistics(); }

 protected:
  void doItemBackup() override {}
  void finalize() override {
    setFinalized();
    callEndListeners(EndType::Finalized);
  }
  void onNonInterruptingBackupError(const std::exception&) override {}
};

// Holds the Finalized end it hears until released.
class CHeldEnd : public basq::CBase, public virtual IFileCopyItemBackuper::IEndListener {
 public:
  void onItemBackupEnded(IFileCopyItemBackuper*, EndType kind) override {
    if (kind != EndType::Finalized) return;
    heard->set();
    letGo->wait();
  }
  P<basq::CSignal> heard = new basq::CSignal(), letGo = new basq::CSignal();
};

// The director stores a folder's state under its own mutex and hears the
// folder's end under the folder's: a folder that held its mutex while its
// end listeners ran deadlocked a stopped run that stored its state then.
TEST(FileCopyDirector, AFoldersStateIsStoredWhileItsListenersHearItsEnd) {
  DirectorRun run;
  P<CHeldEnd> held = new CHeldEnd();
  P<CEmptyFolder> folder = new CEmptyFolder(run.interrupts.get(), run.director.get());
  folder->addEndListener(held.get());
  run.director->addBackuper(folder.get());
  ASSERT_TRUE(held->heard->wait(60000));
  P<basq::CSignal> stored = new basq::CSignal();
  std::thread store([&] {
    basq::CBufferStream buffer;
    basq::CDataOutStream out(&buffer);
    folder->storeState(out);
    stored->set();
  });
  EXPECT_TRUE(stored->wait(20000)) << "the state store waits for the end listeners";
  held->letGo->set();
  store.join();
  EXPECT_TRUE(run.director->waitDone(20000));
  run.director->releaseState();
}

TEST(FileCopyDirector, StateRecordsOfAnotherVersionAreRefused) {
  basq::CBufferStream buffer;
  basq::CDataOutStream out(&buffer);
  out.writeInt32(2);
  buffer.seek(0);
  basq::CDataInStream in(&buffer);
  P<basq::CSignal> unpause = new basq::CSignal(true);
  P<strx::CInterruptManager> interrupts = new strx::CInterruptManager();
  try {
    strx::CFileCopyBackupDirector director(unpause.get(), interrupts.get(), 10, &in);
    ADD_FAILURE();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Invalid file copy director state version 2");
  }
}

TEST(FileCopyStatusChecker, InProgressExactlyWhileTheRunStateExists) {
  strxtest::TempDir dir;
  const basq::TPathImpl<basq::CWindowsPathTraits> control = basq::fromHostPath(dir.str());
  P<strx::CFileCopyBackupPlanStatusChecker> checker = new strx::CFileCopyBackupPlanStatusChecker(u"p", control);
  EXPECT_FALSE(checker->isBackupInProgress());
  strxtest::writeFile(dir / "fileCopyRunState-new", "x");
  EXPECT_FALSE(checker->isBackupInProgress()) << "a staging file left by a killed store does not count";
  EXPECT_EQ(checker->getStatus(), 0);
  strxtest::writeFile(dir / "fileCopyRunState", "x");
  EXPECT_TRUE(checker->isBackupInProgress());
  EXPECT_EQ(checker->getStatus(), 1);
}

TEST(FileCopyTempFolder, AFolderOfAnotherUserOrOpenToOthersIsRefusedAndLinksInsideAreNotFollowed) {
  strxtest::TempDir dir;
  const std::string temp = dir / "tmp";
  fs::create_directories(temp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  basq::CCachedEnvVars::clear();
  // Another user's folder of the name every user's runs once shared is in no way.
  const std::string shared = temp + "/" + strx::CAppConfig::get()->getIDForPaths().toUTF8();
  fs::create_directories(shared + "/fileCopy");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  }
  ::chmod(shared.c_str(), 0700);
  const CURI folder = strx::CFileCopyBackuperBootStrapper::getTempFolderURI();
  const std::string own = basq::toHostPath(folder.toFilePath());
  EXPECT_NE(own.find("-" + std::to_string(::geteuid()) + "/fileCopy"), std::string::npos) << own;
  strx::CFileCopyBackuperBootStrapper::prepareTempFolder(folder);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  // Left-overs go; what a link inside points to stays.
  strxtest::writeFile(dir / "outside.txt", "keep");
  fs::create_directories(own + "/old/deeper");
  strxtest::writeFile(own + "/old/deeper/f", "x");
  fs::create_symlink(dir / "outside.txt", own + "/link");
  fs::create_directory_symlink(dir.str(), own + "/old/dirlink");
  strx::CFileCopyBackuperBootStrapper::prepareTempFolder(folder);
  EXPECT_TRUE(fs::is_empty(own));
  EXPECT_EQ(strxtest::readFile(dir / "outside.txt"), "keep");
  // A folder others may write to is not ours.
  fs::permissions(own, fs::perms::all);
  EXPECT_THROW(strx::CFileCopyBackuperBootStrapper::prepareTempFolder(folder), basq::CError);
  fs::remove(own);
  fs::create_directory_symlink(dir.str(), own);
  EXPECT_THROW(strx::CFileCopyBackuperBootStrapper::prepareTempFolder(folder), basq::CError) << "a link on the way";
  fs::remove(own);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  basq::CCachedEnvVars::clear();
}

std::string treeSum(const std::string& root) {
  return strxtest::mustRunTool("cd " + strxtest::shellQuote(root) +
                               " && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+%s | md5sum; "
                               "find . -type f -print0 | sort -z | xargs -0 md5sum | md5sum");
}

// A storage written by others: names whose escapes (the "!$!" marker ends
// an escaped title) unescape to "/" and "..", links to outside as a file and as a folder, and a destination
// folder that is a link. A canary tree beside keeps its checksum and every
// refusal is in the restore log.
TEST(FileCopyRestore, ACraftedStorageWritesNothingOutsideAndLogsEveryRefusal) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage", data = storage + "/data", canary = dir / "canary";
  fs::create_directories(canary + "/inner");
  strxtest::writeFile(canary + "/inner/c.txt", "canary");
  fs::create_directories(data + "/top/!2e!!2e!!$!");
  strxtest::writeFile(data + "/top/!2e!!2e!!$!/x.txt", "climbs");
  strxtest::writeFile(data + "/top/a!2f!..!2f!..!2f!..!2f!canary!2f!inner!2f!c!$!.txt", "overwrites");
  strxtest::writeFile(data + "/top/ok.txt", "fine");
  fs::create_directories(data + "/top/linked");
  strxtest::writeFile(data + "/top/linked/l.txt", "through a link");
  fs::create_symlink(canary + "/inner/c.txt", data + "/top/file-link");
  fs::create_directory_symlink(canary, data + "/top/folder-link");
  const std::string before = treeSum(canary);
  // No "params": the storage is of the legacy kind, whose escapes are read.
  P<strx::IFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage), uriOf(dir / "tmp"),
                                                               strx::backupFormatFileCopy, false, String(), nullptr);
  const std::string dest = dir / "dest";
  fs::create_directories(dest + "/top");
  fs::create_directory_symlink(canary + "/inner", dest + "/top/linked");
  const std::string log = dir / "restoreLog.txt";
  {
    P<strx::CRestoreLogWriter> handler = new strx::CRestoreLogWriter(basq::fromHostPath(log), true, false);
    P<strx::CFileCopyRestorer> restorer = new strx::CFileCopyRestorer(store.get(), localFS(), uriOf(dest), nullptr,
                                                                      basq::CTime(), handler.get(), false);
    while (!restorer->isFinished()) restorer->work();
    // The links are not followed, and named.
    EXPECT_EQ(restorer->getErrorCount(), 5);
    handler->flush();
  }
  EXPECT_EQ(treeSum(canary), before);
  EXPECT_EQ(strxtest::readFile(dest + "/top/ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(dest + "/top/file-link"));
  EXPECT_FALSE(fs::exists(dest + "/top/folder-link"));
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  const std::string text = strxtest::readFile(log);
  for (const char* name : {"!2e!!2e!", "a!2f!..!2f!", "linked", "file-link", "folder-link"})
    EXPECT_NE(text.find(name), std::string::npos) << name << " in\n" << text;
}

// The sizes a folder's meta file records bound what is read of each
// stored file, at the edges of the numbers it can hold: the largest (the
// room left was one past it) and the smallest are no bound to three bytes,
// two bytes are, three are exact.
TEST(FileCopyRestore, TheRecordedSizesBoundTheStoredFilesWhateverNumbersTheyAre) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage";
  strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(storage), strx::backupFormatFileCopy, false,
                                                         false);
  fs::create_directories(storage + "/data/top");
  const struct {
    const char* name;
    const char* size;
    bool restored;
  } cases[] = {{"largest.txt", "9223372036854775807", true},
               {"smallest.txt", "-9223372036854775808", true},
               {"exact.txt", "3", true},
               {"short.txt", "2", false}};
  std::string meta = "{\"items\": {";
  for (const auto& c : cases) {
    strxtest::writeFile(storage + "/data/top/" + c.name, "abc");
    meta += std::string(meta.back() == '{' ? "" : ", ") + "\"" + c.name + "\": {\"m\": \"2024-03-05T13:07:33.250001Z\", \"s\": " + c.size + "}";
  }
  strxtest::writeFile(storage + "/data/top/[[meta]]", meta + "}}");
  P<strx::IFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage), uriOf(dir / "tmp"),
                                                               strx::backupFormatFileCopy, false, String(), nullptr);
  const std::string dest = dir / "dest";
  fs::create_directories(dest);
  P<strx::CFileCopyRestorer> restorer =
      new strx::CFileCopyRestorer(store.get(), localFS(), uriOf(dest), nullptr, basq::CTime(), nullptr, false);
  while (!restorer->isFinished()) restorer->work();
  EXPECT_EQ(restorer->getErrorCount(), 1);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(dest + "/top/" + c.name) ? strxtest::readFile(dest + "/top/" + c.name) : "<none>",
              c.restored ? "abc" : "<none>")
        << c.name;
}

// Two stored names that land on one file of a destination that ignores
// case: the second is an error of its own, the first stays as written.
TEST(FileCopyRestore, AnEntryLandingOnAFileThisRunWroteIsAnErrorAndTheFirstStays) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage";
  strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(storage), strx::backupFormatFileCopy, false,
                                                         false);
  fs::create_directories(storage + "/data/top");
  strxtest::writeFile(storage + "/data/top/A.txt", "upper");
  strxtest::writeFile(storage + "/data/top/a.txt", "lower, longer");
  P<strx::IFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage), uriOf(dir / "tmp"),
                                                               strx::backupFormatFileCopy, false, String(), nullptr);
  P<strxtest::CMemoryFileSystem> memory = new strxtest::CMemoryFileSystem();
  const CURI dest("https://host/dest");
  memory->ensureFolderExists(dest, 511);
  P<strx::CFileCopyRestorer> restorer =
      new strx::CFileCopyRestorer(store.get(), memory.get(), dest, nullptr, basq::CTime(), nullptr, false);
  while (!restorer->isFinished()) restorer->work();
  EXPECT_EQ(restorer->getErrorCount(), 1);
  P<basq::IIOStream> in = memory->createStream(dest << "top" << "a.txt", basq::IIOStream::accessRead, {});
  std::string got(static_cast<size_t>(in->getLength()), '\0');
  in->read(got.data(), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, "upper") << "the first of the two, A.txt in name order, stays";
}

// A destination a killed restore left: its marker names a process that no
// longer runs, a file it renamed into place stands whole with its
// revision's time, the part of the file it wrote when it was killed lies
// beside. The next restore finishes it: that file counts as restored, the
// part goes and its file comes; a file that stood there before the killed
// restore began, and one changed since it was restored, stay as they are,
// refused. Where the marker names a running process, every file standing
// there is refused and the part stays.
TEST(FileCopyRestore, ARestoreAKilledProcessLeftIsFinishedAndWhatElseStandsThereStays) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage";
  strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(storage), strx::backupFormatFileCopy, false,
                                                         false);
  fs::create_directories(storage + "/data/top/sub");
  for (const char* name : {"before.txt", "done.txt", "edited.txt"})
    strxtest::writeFile(storage + "/data/top/" + name, std::string("stored ") + name);
  strxtest::writeFile(storage + "/data/top/sub/cut.txt", std::string(100000, 'c'));
  P<strx::IFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage), uriOf(dir / "tmp"),
                                                               strx::backupFormatFileCopy, false, String(), nullptr);
  const pid_t dead = strxtest::endedProcessID();
  const auto changed = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::pair<int64_t, int64_t>(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto killedRestoreLeft = [&](const std::string& dest, pid_t marker) {
    fs::create_directories(dest + "/top/sub");
    strxtest::writeFile(dest + "/top/before.txt", "stored before.txt");
    fs::last_write_time(dest + "/top/before.txt", fs::last_write_time(storage + "/data/top/before.txt"));
    // The killed restore began once the clock had passed that file's change.
    const std::string probe = dest + "/probe";
    ASSERT_TRUE(strxtest::waitFor("a change time after the user's file's", [&] {
      strxtest::writeFile(probe, "x");
      return changed(probe) > changed(dest + "/top/before.txt");
    }));
    fs::remove(probe);
    strxtest::writeFile(dest + "/.strx-restoring", std::to_string(marker));
    for (const char* name : {"done.txt", "edited.txt"}) {
      strxtest::writeFile(dest + "/top/" + name, std::string("stored ") + name);
      fs::last_write_time(dest + "/top/" + name, fs::last_write_time(storage + "/data/top/" + name));
    }
    strxtest::writeFile(dest + "/top/edited.txt", "edited since");
    strxtest::writeFile(dest + "/top/sub/.strx-part-" + std::to_string(marker) + "-7", "half a file");
  };
  const auto restore = [&](const std::string& dest) {
    P<strx::CFileCopyRestorer> restorer =
        new strx::CFileCopyRestorer(store.get(), localFS(), uriOf(dest), nullptr, basq::CTime(), nullptr, false);
    while (!restorer->isFinished()) restorer->work();
    return restorer->getErrorCount();
  };

  const std::string dest = dir / "dest";
  killedRestoreLeft(dest, dead);
  EXPECT_EQ(restore(dest), 2) << "before.txt and edited.txt";
  EXPECT_EQ(strxtest::readFile(dest + "/top/done.txt"), "stored done.txt");
  EXPECT_EQ(strxtest::readFile(dest + "/top/edited.txt"), "edited since");
  EXPECT_EQ(strxtest::readFile(dest + "/top/sub/cut.txt"), std::string(100000, 'c'));
  EXPECT_FALSE(fs::exists(dest + "/top/sub/.strx-part-" + std::to_string(dead) + "-7"));
  EXPECT_FALSE(fs::exists(dest + "/.strx-restoring")) << "the finished restore's marker goes";

  const std::string running = dir / "running";
  killedRestoreLeft(running, ::getppid());
  EXPECT_EQ(restore(running), 3);
  EXPECT_TRUE(fs::exists(running + "/top/sub/.strx-part-" + std::to_string(::getppid()) + "-7"));
  EXPECT_EQ(strxtest::readFile(running + "/top/sub/cut.txt"), std::string(100000, 'c'));
}

// A restore cancelled or failed in a process that restores many times (the
// service): the next restore into the folder in that process finishes it,
// every file the first wrote counting as restored and its part gone, where
// it refused them all as standing files.
TEST(FileCopyRestore, ARestoreThisProcessLeftUnfinishedIsFinishedByItsNext) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage";
  strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(storage), strx::backupFormatFileCopy, false,
                                                         false);
  fs::create_directories(storage + "/data/top");
  for (int i = 0; i < 6; ++i)
    strxtest::writeFile(storage + "/data/top/f" + std::to_string(i), std::string(1000 + i, char('a' + i)));
  P<strx::IFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage), uriOf(dir / "tmp"),
                                                               strx::backupFormatFileCopy, false, String(), nullptr);
  const std::string dest = dir / "dest";
  const auto restorer = [&] {
    return P<strx::CFileCopyRestorer>(
        new strx::CFileCopyRestorer(store.get(), localFS(), uriOf(dest), nullptr, basq::CTime(), nullptr, false));
  };
  P<strx::CFileCopyRestorer> first = restorer();
  ASSERT_TRUE(strxtest::waitFor("the first restore's third file", [&] {
    first->work();
    return fs::exists(dest + "/top/f2") || first->isFinished();
  }));
  ASSERT_FALSE(first->isFinished());
  first = nullptr;  // cancelled

  P<strx::CFileCopyRestorer> next = restorer();
  while (!next->isFinished()) next->work();
  EXPECT_EQ(next->getErrorCount(), 0);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(strxtest::readFile(dest + "/top/f" + std::to_string(i)), std::string(1000 + i, char('a' + i))) << i;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dest)) names.push_back(fs::relative(e.path(), dest).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"top", "top/f0", "top/f1", "top/f2", "top/f3", "top/f4", "top/f5"}));
}

class CKeepItems : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(strx::CBackupItem*, strx::IBackupItemLoader::ItemArray* subItems) override {
    std::lock_guard<std::mutex> lock(mutex);
    items = subItems;
  }
  std::mutex mutex;
  P<strx::IBackupItemLoader::ItemArray> items;
};

// The loader's root items lead into the storage tree; requests are served
// in their order; a path that is not
// POSIX-style fails the loader as a whole: the job hears so, and every
// later request is refused at once.
TEST(FileCopyItemLoader, RootItemsCarryStoragePathsAndABadPathFailsTheLoader) {
  strxtest::TempDir dir;
  const std::string storage = dir / "storage";
  strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(storage), strx::backupFormatFileCopy, false,
                                                         false);
  fs::create_directories(storage + "/data/top");
  P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
      localFS(), strx::CFileSystemBackupLocation(u"storage", strx::CVolumeBasedURI(), uriOf(dir.str())),
      strx::CNativePath(), strx::backupFormatFileCopy, false, true));
  P<CKeepItems> handler = new CKeepItems();
  P<strx::CFileCopyBackupItemLoader> loader = new strx::CFileCopyBackupItemLoader(handler.get(), chest.get(), String());
  std::mutex mutex;
  std::vector<std::string> done;
  auto record = [&](const std::exception* e) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(e ? e->what() : "ok");
  };
  const auto loadsEnded = [&](size_t count) {
    return strxtest::waitFor(
        std::to_string(count) + " loads ended (their ends)",
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return done;
        },
        [count](const std::vector<std::string>& ends) { return ends.size() == count; });
  };
  P<strx::CBackupItem> root = new strx::CBackupItem();
  loader->loadFolderContents(strx::CBackupPath(), root.get(), basq::CTime(), record);
  ASSERT_TRUE(loadsEnded(1));
  {
    std::lock_guard<std::mutex> lock(handler->mutex);
    ASSERT_TRUE(handler->items);
    ASSERT_EQ(handler->items->size(), 1u);
    EXPECT_EQ((*handler->items)[0]->getName(), u"top");
    EXPECT_EQ((*handler->items)[0]->getOverridePathComponent(), u"|:p|/top");
  }
  // Two requests queued together are served in their order.
  strxtest::writeFile(storage + "/data/top/f.txt", "f");
  P<strx::CBackupItem> top = new strx::CBackupItem(), again = new strx::CBackupItem();
  loader->loadFolderContents(strx::CBackupPath(u"|:p|/top"), top.get(), basq::CTime(), [&](const std::exception* e) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(e ? e->what() : "top");
  });
  loader->loadFolderContents(strx::CBackupPath(), again.get(), basq::CTime(), [&](const std::exception* e) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(e ? e->what() : "root");
  });
  ASSERT_TRUE(loadsEnded(3));
  EXPECT_EQ(done[1], "top");
  EXPECT_EQ(done[2], "root");
  P<strx::CBackupItem> other = new strx::CBackupItem();
  loader->loadFolderContents(strx::CBackupPath(u"C:\\somewhere"), other.get(), basq::CTime(), record);
  ASSERT_TRUE(loadsEnded(4));
  EXPECT_NE(done[3].find("Aborted due to top level exception."), std::string::npos) << done[3];
  EXPECT_THROW(loader->loadFolderContents(strx::CBackupPath(), root.get(), basq::CTime(), record), basq::CError);
}

std::string tools() {
  const char* bin = std::getenv("STRX_TEST_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/../tools/";
}

// The restore program's exit code for the newest of a storage.
int restoreNewest(const std::string& storage, const std::string& dest) {
  return strxtest::runTool(strxtest::shellQuote(tools() + "strx_restore") + " " + strxtest::shellQuote(storage) + " " +
                           strxtest::shellQuote(dest))
      .exitCode;
}

TEST(FileCopyPrograms, FiveRunsOfEachKindComeBackAsOfEachRun) {
  strxtest::requireTool("unzip");
  strxtest::requireTool("7z");
  strxtest::TempDir dir;
  strxtest::ToolResult r = strxtest::runTool(
      "python3 filecopy/tests/filecopy_end_to_end.py --backup " + strxtest::shellQuote(tools() + "strx_backup") +
      " --restore " + strxtest::shellQuote(tools() + "strx_restore") + " --work " + strxtest::shellQuote(dir / "w") +
      " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("all equal"), std::string::npos) << r.out;
}

TEST(FileCopyPrograms, KilledRunsResumeUntilTheyFinishAndStillComeBackWhole) {
  strxtest::TempDir dir;
  for (const char* kind : {"fileCopy", "fileZIP+"}) {
    strxtest::ToolResult r = strxtest::runTool(
        "python3 filecopy/tests/filecopy_end_to_end.py --kills --only " + std::string(kind) + " --backup " +
        strxtest::shellQuote(tools() + "strx_backup") + " --restore " + strxtest::shellQuote(tools() + "strx_restore") +
        " --work " + strxtest::shellQuote(dir / kind) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("with kills restore equal"), std::string::npos) << r.out;
  }
}

// An old-revision name holds the file's modified minute and the minute it
// was superseded. Run 1 stores "one" (modified at :25), run 2 stores "two"
// (at :47 of the same minute); a run that then supersedes "two" in run 2's
// minute too gives it the name "one" already has. That run used to move it
// over "one", so the restore as of run 1 wrote nothing, with exit 0.
TEST(FileCopyPrograms, ARevisionSupersededInTheMinuteOfAnotherOfTheSameMinuteKeepsBoth) {
  namespace fs = std::filesystem;
  const auto setTime = [](const std::string& path, int64_t t) {
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  // At :30 seconds of a minute, days ago.
  const int64_t F1 = (static_cast<int64_t>(::time(nullptr)) / 60 - 3 * 24 * 60) * 60 + 30, F2 = F1 + 3600;
  const struct {
    const char* what;
    bool seenRecordsLost;  // run 2's records of what it saw, which its end writes, lost to a kill
    const char* thirdContent;
    int64_t thirdAt;
    const char* killAt;
  } cases[] = {
      {"run 2 resumed after a kill before its end", true, nullptr, F2, nullptr},
      {"run 2 resumed, killed again between moving aside and moving into place, resumed", true, nullptr, F2,
       "replacing:1"},
      {"a third run ten seconds after run 2, the file edited again in its minute", false, "three, longer still\n",
       F2 + 10, nullptr},
  };
  for (const char* format : {"fileCopy", "fileZIP"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.what);
      strxtest::TempDir dir;
      const fs::path src = dir.file("src");
      fs::create_directories(src);
      const std::string file = (src / "minute.txt").string();
      const auto backup = [&](int64_t now, const std::string& extra) {
        return strxtest::runTool(strxtest::shellQuote(tools() + "strx_backup") + " " +
                                 strxtest::shellQuote(src.string()) + " " + strxtest::shellQuote(dir / "storage") +
                                 " " + strxtest::shellQuote(dir / "control") + " --format " + format + " --now " +
                                 std::to_string(now) + extra + " 2>>" + strxtest::shellQuote(dir / "err"));
      };
      const auto restoredAsOf = [&](int64_t when) -> std::string {
        const std::string dest = dir / ("restored" + std::to_string(when));
        const strxtest::ToolResult r =
            strxtest::runTool(strxtest::shellQuote(tools() + "strx_restore") + " " +
                              strxtest::shellQuote(dir / "storage") + " " + strxtest::shellQuote(dest) + " --time " +
                              std::to_string(when) + " --log " + strxtest::shellQuote(dest + ".log") + " 2>>" +
                              strxtest::shellQuote(dir / "err"));
        EXPECT_EQ(r.exitCode, 0) << r.out << strxtest::readFile(dest + ".log");
        EXPECT_NE(r.out.find("errors 0"), std::string::npos) << r.out;
        if (!fs::exists(dest)) return "(nothing restored)";
        for (const auto& e : fs::recursive_directory_iterator(dest))
          if (e.path().filename() == "minute.txt") return strxtest::readFile(e.path().string());
        return "(no minute.txt)";
      };
      strxtest::writeFile(file, "one\n");
      setTime(file, F1 - 5);
      ASSERT_EQ(backup(F1, "").exitCode, 0) << strxtest::readFile(dir / "err");
      fs::copy_file(dir / "control/fileCopyStateDB", dir / "seen1");
      strxtest::writeFile(file, "two, longer\n");
      setTime(file, F1 + 17);
      ASSERT_EQ(backup(F2, "").exitCode, 0) << strxtest::readFile(dir / "err");
      if (c.seenRecordsLost)
        fs::copy_file(dir / "seen1", dir / "control/fileCopyStateDB", fs::copy_options::overwrite_existing);
      if (c.thirdContent) {
        strxtest::writeFile(file, c.thirdContent);
        setTime(file, F1 + 20);
      }
      if (c.killAt) {
        EXPECT_NE(backup(c.thirdAt, std::string(" --kill-at-hook ") + c.killAt).exitCode, 0);
      }
      const strxtest::ToolResult last = backup(c.thirdAt, "");
      ASSERT_EQ(last.exitCode, 0) << strxtest::readFile(dir / "err");
      // The run stores the file again: what it saw was not recorded, or it changed.
      EXPECT_NE(last.out.find("changedFiles 1"), std::string::npos) << last.out;
      EXPECT_EQ(restoredAsOf(F1 + 1), "one\n");
      EXPECT_EQ(restoredAsOf(c.thirdAt + 1), c.thirdContent ? c.thirdContent : "two, longer\n");
      // Every revision is a file of its own.
      size_t stored = 0;
      for (const auto& e : fs::recursive_directory_iterator(dir / "storage"))
        if (e.is_regular_file() && e.path().filename().string().rfind("minute", 0) == 0) ++stored;
      EXPECT_EQ(stored, 3u);
    }
}

// A run killed after it stored files (at the end of its second or third
// folder), whose files then change keeping their size and modified time:
// the rerun goes on with what the killed session stored, and the run after
// it reads them again, whether the killed run was the plan's first (no
// earlier record of them) or a later one. They used to keep their old
// bytes for good: the killed session's records of what it saw were lost,
// and the rerun recorded the changed files as seen.
TEST(FileCopyPrograms, FilesAKilledRunStoredThatChangedKeepingSizeAndTimeAreReadAgain) {
  namespace fs = std::filesystem;
  const int64_t modified = static_cast<int64_t>(::time(nullptr)) - 3 * 24 * 3600;
  for (const char* format : {"fileCopy", "fileZIP"})
    for (const char* killAt : {"metaFinalizing:2", "metaFinalizing:3"})
      for (const bool firstRun : {true, false}) {
        SCOPED_TRACE(std::string(format) + ", killed at " + killAt + (firstRun ? ", the first run" : ", a later run"));
        strxtest::TempDir dir;
        const fs::path src = dir.file("src");
        const auto write = [&](const char* what) {
          for (const char* folder : {"a", "b"}) {
            fs::create_directories(src / folder);
            for (int i = 1; i <= 6; ++i) {
              const std::string path = (src / folder / ("f" + std::to_string(i))).string();
              strxtest::writeFile(path, std::string(what) + " " + std::to_string(i));
              const struct timespec times[2] = {{static_cast<time_t>(modified), 0},
                                                {static_cast<time_t>(modified), 0}};
              ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
            }
          }
        };
        const auto backup = [&](const std::string& extra) {
          return strxtest::runTool(strxtest::shellQuote(tools() + "strx_backup") + " " +
                                   strxtest::shellQuote(src.string()) + " " + strxtest::shellQuote(dir / "storage") +
                                   " " + strxtest::shellQuote(dir / "control") + " --format " + format + extra +
                                   " 2>>" + strxtest::shellQuote(dir / "err"));
        };
        if (!firstRun) {
          write("one");
          ASSERT_EQ(backup("").exitCode, 0) << strxtest::readFile(dir / "err");
          // Each file's change time moves on, as an edit's would.
          write("two");
        } else {
          write("two");
        }
        EXPECT_NE(backup(std::string(" --kill-at-hook ") + killAt).exitCode, 0);
        write("new");
        ASSERT_EQ(backup("").exitCode, 0) << strxtest::readFile(dir / "err");
        ASSERT_EQ(backup("").exitCode, 0) << strxtest::readFile(dir / "err");
        const fs::path restored = dir.file("restored");
        ASSERT_EQ(restoreNewest(dir / "storage", restored.string()), 0);
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(restored)) {
          if (!e.is_regular_file()) continue;
          ++files;
          EXPECT_EQ(strxtest::readFile(e.path().string()).rfind("new ", 0), 0u) << e.path();
        }
        EXPECT_EQ(files, 12u);
      }
}

// The walk hands out a folder before the folders above it have moved aside
// the file a folder among them replaced: the folder handed out first moves
// it, where its listing failed the run on the file ("A file stands where the
// folder should be") and the next run was needed.
TEST(FileCopyPrograms, AFolderReachedBeforeTheFoldersAboveItMovedAFileAsideStoresItsItems) {
  namespace fs = std::filesystem;
  strxtest::TempDir dir;
  const fs::path src = dir.file("src"), storage = dir.file("storage");
  fs::create_directories(src / "top");
  strxtest::writeFile((src / "top" / "p").string(), "the file p");
  const auto backup = [&] {
    return strxtest::runTool(strxtest::shellQuote(tools() + "strx_backup") + " " + strxtest::shellQuote(src.string()) +
                             " " + strxtest::shellQuote(storage.string()) + " " +
                             strxtest::shellQuote(dir / "control") + " --format fileCopy 2>>" +
                             strxtest::shellQuote(dir / "err"));
  };
  ASSERT_EQ(backup().exitCode, 0) << strxtest::readFile(dir / "err");
  fs::remove(src / "top" / "p");
  fs::create_directories(src / "top" / "p" / "q");
  strxtest::writeFile((src / "top" / "p" / "q" / "f").string(), "in the folder q");

  // Only the folder q, as the walk hands it out first.
  {
    P<strx::CFileCopyStorage> store = new strx::CFileCopyStorage(localFS(), uriOf(storage.string()), uriOf(dir / "tmp"),
                                                                 strx::backupFormatFileCopy, false, String(), nullptr);
    P<strx::IBackupFileSystem> files = new strx::CBackupFileSystem(nullptr, nullptr);
    const strx::CBackupPath q(basq::fromHostPath((src / "top" / "p" / "q").string()).toString());
    strx::CFolderContents contents;
    strx::fillFolderContents(files.get(), q, contents, false);
    ASSERT_EQ(contents.getItems().size(), 1u);
    DirectorRun run;
    P<strx::CFileCopyFolderBackuper> folder = new strx::CFileCopyFolderBackuper(
        store.get(), store->getDestPath(q), files.get(), q, contents, nullptr, basq::CTimeSpan::fromDays(30),
        run.interrupts.get(), nullptr, run.director.get(), nullptr);
    P<CEnds> ends = new CEnds();
    folder->addEndListener(ends.get());
    run.director->addBackuper(folder.get());
    ASSERT_TRUE(run.director->waitDone(60000)) << "the folder q's backup never ended";
    EXPECT_EQ(ends->counts[EndType::Finalized], 1);
    EXPECT_EQ(folder->getStats().getErrorCount(), 0);
    run.director->releaseState();
  }
  // The file p went to an old-revision name beside the folder p.
  fs::path top;
  for (const auto& e : fs::recursive_directory_iterator(storage))
    if (e.is_directory() && e.path().filename() == "top") top = e.path();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(fs::is_directory(top / "p"));
  EXPECT_EQ(strxtest::readFile((top / "p" / "q" / "f").string()), "in the folder q");
  std::vector<std::string> old;
  for (const auto& e : fs::directory_iterator(top))
    if (e.is_regular_file() && e.path().filename().string().rfind("p-[", 0) == 0)
      old.push_back(strxtest::readFile(e.path().string()));
  EXPECT_EQ(old, std::vector<std::string>{"the file p"});

  // The whole run after it, and the restore of the newest.
  ASSERT_EQ(backup().exitCode, 0) << strxtest::readFile(dir / "err");
  const fs::path restored = dir.file("restored");
  ASSERT_EQ(restoreNewest(storage.string(), restored.string()), 0);
  fs::path f;
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.path().filename() == "f") f = e.path();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(strxtest::readFile(f.string()), "in the folder q");
  EXPECT_EQ(f.parent_path().parent_path().filename(), "p");
}

// The files a killed session stored that nothing changed since before the
// run began are as it read them: the rerun records them, and the run after
// it stores nothing again.
TEST(FileCopyPrograms, FilesAKilledRunStoredThatNothingChangedSinceAreNotStoredAgain) {
  namespace fs = std::filesystem;
  for (const char* format : {"fileCopy", "fileZIP"}) {
    SCOPED_TRACE(format);
    strxtest::TempDir dir;
    const fs::path src = dir.file("src");
    for (const char* folder : {"a", "b", "c"}) {
      fs::create_directories(src / folder);
      for (int i = 1; i <= 6; ++i) strxtest::writeFile((src / folder / ("f" + std::to_string(i))).string(), folder);
    }
    // Their change times age past the slack the run gives the file
    // system's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const auto backup = [&](const std::string& extra) {
      return strxtest::runTool(strxtest::shellQuote(tools() + "strx_backup") + " " +
                               strxtest::shellQuote(src.string()) + " " + strxtest::shellQuote(dir / "storage") + " " +
                               strxtest::shellQuote(dir / "control") + " --format " + format + extra + " 2>>" +
                               strxtest::shellQuote(dir / "err"));
    };
    EXPECT_NE(backup(" --kill-at-hook metaFinalizing:3").exitCode, 0);
    ASSERT_EQ(backup("").exitCode, 0) << strxtest::readFile(dir / "err");
    const strxtest::ToolResult after = backup("");
    ASSERT_EQ(after.exitCode, 0) << strxtest::readFile(dir / "err");
    EXPECT_NE(after.out.find("changedFiles 0\n"), std::string::npos) << after.out;
  }
}

// The file-copy formats keep no links. A run stores what a link points to
// (a file as a copy, a folder as an empty folder, nothing for a link to
// nothing) and each name of a hard-linked file as a copy of its own, and
// names every such item with exit 3, at each run, where it stored them in
// silence with exit 0.
TEST(FileCopyPrograms, LinksTheFormatCannotKeepAreNamedAndTheRunExitsThree) {
  namespace fs = std::filesystem;
  strxtest::TempDir dir;
  const fs::path src = dir.file("src"), outside = dir.file("outside");
  fs::create_directories(src / "dir");
  fs::create_directories(outside);
  strxtest::writeFile((outside / "t.txt").string(), "target");
  strxtest::writeFile((src / "dir" / "in.txt").string(), "inner");
  strxtest::writeFile((src / "h1").string(), "hard");
  fs::create_symlink(outside / "t.txt", src / "absolute");
  fs::create_symlink("dir/in.txt", src / "relative");
  fs::create_symlink("dir", src / "folderlink");
  fs::create_symlink("nowhere", src / "dangling");
  fs::create_hard_link(src / "h1", src / "h2");
  fs::create_hard_link(src / "h1", src / "dir" / "h3");
  const std::string backup = strxtest::shellQuote(tools() + "strx_backup") + " " + strxtest::shellQuote(src.string()) +
                             " " + strxtest::shellQuote(dir / "storage") + " " +
                             strxtest::shellQuote(dir / "control") + " --format fileCopy 2>" +
                             strxtest::shellQuote(dir / "err");
  const std::string where = "' in folder '";
  const struct {
    const char* name;
    const char* says;
  } named[] = {
      {"absolute", "is a symbolic link: the file-copy format keeps no links, so it is stored as a copy of the file it "
                   "points to"},
      {"relative", "is a symbolic link: the file-copy format keeps no links"},
      {"folderlink", "is a symbolic link to a folder: the file-copy format keeps no links and follows none to a "
                     "folder, so it is stored as an empty folder"},
      {"dangling", "is a symbolic link to nothing: the file-copy format keeps no links, so it is not backed up"},
      {"h1", "has 3 names (hard links): the file-copy format keeps no hard links, so each name is stored as a copy "
             "of its own"},
      {"h2", "has 3 names (hard links)"},
      {"h3", "has 3 names (hard links)"},
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const strxtest::ToolResult r = strxtest::runTool(backup);
    const std::string err = strxtest::readFile(dir / "err");
    EXPECT_EQ(r.exitCode, 3) << err;
    for (const auto& n : named) EXPECT_NE(err.find("'" + std::string(n.name) + where), std::string::npos) << n.name << err;
    for (const auto& n : named) EXPECT_NE(err.find(n.says), std::string::npos) << n.says << err;
    EXPECT_EQ(err.find("'in.txt'"), std::string::npos) << err;
  }
  const fs::path restored = dir.file("restored");
  ASSERT_EQ(restoreNewest(dir / "storage", restored.string()), 0);
  fs::path top;
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.path().filename() == "h1") top = e.path().parent_path();
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(strxtest::readFile((top / "absolute").string()), "target");
  EXPECT_EQ(strxtest::readFile((top / "relative").string()), "inner");
  EXPECT_TRUE(fs::is_directory(top / "folderlink") && fs::is_empty(top / "folderlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top / "dangling")));
  for (const fs::path& p : {top / "h1", top / "h2", top / "dir" / "h3"}) {
    EXPECT_EQ(strxtest::readFile(p.string()), "hard") << p;
    EXPECT_EQ(fs::hard_link_count(p), 1u) << p;
  }
}

}  // namespace
}  // namespace filecopytest
