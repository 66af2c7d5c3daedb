// A file plan run through its controller as the scheduler drives it, its
// logs read back by the independent grammar reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "PlanControlTestSupport.h"
#include "basq/Files.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/FileCopyStorage.h"
#include "strx/PathToURIMapper.h"
#include "strx/PlanFiles.h"
#include "strx/StoragePlanOwner.h"

namespace plancontroltest {

std::vector<std::string> PlanWorld::entries(const std::string& path) {
  const strxtest::ToolResult r =
      strxtest::runTool("python3 plancontrol/tests/structlog_entries.py " + strxtest::shellQuote(path));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(r.out.substr(at, end - at));
  return out;
}

namespace {

using strx::IBackupPlanController;

size_t count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

struct ControllerRun : PlanWorld {
  void writeMoreData(int folders) {
    for (int f = 0; f < folders; ++f)
      for (int i = 0; i < 5; ++i)
        put(data + "/more/f" + std::to_string(f) + "/file" + std::to_string(i) + ".txt",
                            std::string(3000 + f * 10 + i, static_cast<char>('a' + i)));
  }
  void writeNumberFile(int32_t n) {
    fs::create_directories(control + "/reports");
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
    strxtest::writeFile(control + "/reports/current", bytes);
  }
  std::string currentFolder(CTestController& c) {
    return basq::toHostPath(c.getCurrentReportFolderPath());
  }
};

TEST_F(ControllerRun, FullAndIncrementalRunsLeaveTheirStatesStartTimesAndReports) {
  P<CTestController> c = controller();
  runToEnd(*c);
  std::vector<std::string> log = entries(control + "/structlog.txt");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "I:ACTIVATING-START");
  EXPECT_EQ(log[1], "I:STARTED");
  EXPECT_EQ(log.back(), "I:FINISHED");
  EXPECT_EQ(c->getLastBackupStartTrigger(), IBackupPlanController::triggerManual);
  EXPECT_EQ(c->getLastFinishedBackupStats().getProcessedCountValues().getFileValue(), 2);
  // A short report: meta, statistics, errors and infos; no folders or items.
  std::vector<std::string> report = entries(control + "/reports/0/report.txt");
  EXPECT_EQ(count(report, "M"), 1u);
  EXPECT_EQ(count(report, "N"), 1u);
  EXPECT_EQ(count(report, "F") + count(report, "T"), 0u);
  EXPECT_EQ(count(entries(control + "/reports/0/summary.txt"), "I:FINISHED"), 0u) << "the summary holds no states";

  put(data + "/a/three.txt", "three");
  c = nullptr;  // the plan's block switch goes with it
  c = controller();
  runToEnd(*c);
  EXPECT_EQ(c->getLastFinishedBackupStats().getProcessedCountValues().getFileValue(), 3);
  log = entries(control + "/structlog.txt");
  EXPECT_EQ(log.front(), "I:ACTIVATING-START") << "a new run starts the basic log afresh";
  EXPECT_EQ(count(log, "I:STARTED"), 1u);
  EXPECT_TRUE(fs::exists(control + "/reports/1/report.txt"));
}

TEST_F(ControllerRun, AStoppedRunResumesInTheNextControllerAndKeepsItsReport) {
  writeMoreData(30);
  plan->getOptions()->setReportType(strx::reportTypeFull);
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  c->activate();
  for (int i = 0; i < 3; ++i) c->workBackup();
  ASSERT_EQ(c->getActivateState(), IBackupPlanController::activateActualBackup);
  ASSERT_FALSE(c->isBackupFinished());
  c->deactivate();
  EXPECT_FALSE(c->isActive());
  EXPECT_TRUE(c->isBackupInProgress());
  EXPECT_EQ(entries(control + "/structlog.txt").back(), "I:PAUSED");
  op = nullptr;
  c = nullptr;

  c = controller();
  runToEnd(*c);
  const std::vector<std::string> log = entries(control + "/structlog.txt");
  EXPECT_EQ(count(log, "I:ACTIVATING-START"), 1u);
  EXPECT_EQ(count(log, "I:ACTIVATING-RESUME"), 1u);
  EXPECT_EQ(count(log, "I:RESUMED"), 1u);
  EXPECT_EQ(log.back(), "I:FINISHED");
  EXPECT_FALSE(fs::exists(control + "/reports/1")) << "a resumed run keeps its report";
  const std::vector<std::string> report = entries(control + "/reports/0/report.txt");
  EXPECT_GT(count(report, "T"), 150u) << "a full report lists the items";
  EXPECT_EQ(report.back(), "I:FINISHED");
}

TEST_F(ControllerRun, ReportTypesDecideWhichFilesARunWrites) {
  struct Case {
    strx::ReportType type;
    bool summary, report, itemsInReport;
  };
  const Case cases[] = {
      {strx::reportTypeNone, false, false, false},
      {strx::reportTypeSummary, true, false, false},
      {strx::reportTypeShort, true, true, false},
      {strx::reportTypeFull, true, true, true},
  };
  int number = -1;
  for (const Case& k : cases) {
    SCOPED_TRACE(strx::reportTypeToString(k.type).toUTF8());
    plan->getOptions()->setReportType(k.type);
    put(data + "/a/changed.txt", std::to_string(number));
    P<CTestController> c = controller();
    runToEnd(*c);
    c = nullptr;
    if (k.type == strx::reportTypeNone) {
      EXPECT_FALSE(fs::exists(control + "/reports")) << "no report, no number";
      continue;
    }
    ++number;
    const std::string folder = control + "/reports/" + std::to_string(number);
    EXPECT_EQ(fs::exists(folder + "/summary.txt"), k.summary);
    EXPECT_EQ(fs::exists(folder + "/report.txt"), k.report);
    if (k.summary) {
      EXPECT_EQ(count(entries(folder + "/summary.txt"), "N"), 1u);
    }
    if (k.report) {
      EXPECT_EQ(count(entries(folder + "/report.txt"), "T") > 0, k.itemsInReport);
    }
  }
}

TEST_F(ControllerRun, ReportNumbersCycleThroughTheMaximumAndDamagedNumbersStartAtZero) {
  struct Case {
    int maxReports;
    std::vector<std::string> folders;  // after each new report
  };
  const Case cases[] = {
      {5, {"0", "1", "2", "3", "4", "0", "1"}},
      {0, {"0", "0", "0"}},
      {-1, {"0", "1", "2", "3", "4", "5", "6", "7"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.maxReports);
    fs::remove_all(control + "/reports");
    plan->getOptions()->setMaxReports(k.maxReports);
    P<CTestController> c = controller();
    EXPECT_EQ(fs::path(currentFolder(*c)).filename(), "0") << "no number file: report 0";
    struct Release {
      P<CTestController>& c;
      ~Release() { c = nullptr; }
    } release{c};
    for (const std::string& want : k.folders) {
      c->nextReport();
      EXPECT_EQ(fs::path(currentFolder(*c)).filename(), want);
    }
  }
  plan->getOptions()->setMaxReports(-1);
  P<CTestController> c = controller();
  for (int32_t stored : {-7, std::numeric_limits<int32_t>::max()}) {
    writeNumberFile(stored);
    EXPECT_EQ(fs::path(currentFolder(*c)).filename(), stored < 0 ? "0" : std::to_string(stored));
    c->nextReport();
    EXPECT_EQ(fs::path(currentFolder(*c)).filename(), "0") << stored;
  }
  strxtest::writeFile(control + "/reports/current", "ab");
  c->nextReport();
  EXPECT_EQ(fs::path(currentFolder(*c)).filename(), "0") << "fewer than 4 bytes count as no number";
}

TEST_F(ControllerRun, AFileCopyPlanGetsItsOwnBootstrapperAndAnImagePlanIsRefusedByNumber) {
  for (strx::BackupFormat format : {strx::backupFormatFileCopy, strx::backupFormatFileZIP}) {
    plan->getOptions()->setFormat(format);
    P<CTestController> c = controller();
    EXPECT_NE(dynamic_cast<strx::CFileCopyBackuperBootStrapper*>(c->getBackuperBootStrapper().get()), nullptr);
  }
  plan->getOptions()->setFormat(strx::backupFormatImage);
  try {
    controller();
    ADD_FAILURE() << "no error for the image format";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().find(u"plan-46"), basq::String::npos);
    EXPECT_NE(e.getMessage().find(u"(3)"), basq::String::npos) << e.what();
  }
}

// A file-copy plan through the controller: the run state exists from the
// start of a run, a stopped run keeps it and the next controller resumes
// and finishes it, and the stored files are plain copies.
TEST_F(ControllerRun, AStoppedFileCopyRunKeepsItsRunStateAndResumesToTheEnd) {
  writeMoreData(20);
  plan->getOptions()->setFormat(strx::backupFormatFileCopy);
  basq::deleteFile(strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(u"C:\\control")), true);
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  c->activate();
  op = nullptr;
  for (int i = 0; i < 3; ++i) c->workBackup();
  EXPECT_TRUE(fs::exists(control + "/fileCopyRunState"));
  c->deactivate();
  EXPECT_TRUE(c->isBackupInProgress());
  EXPECT_TRUE(fs::exists(control + "/fileCopyRunState")) << "a stopped run keeps its state";
  c = nullptr;
  c = controller();
  runToEnd(*c);
  EXPECT_FALSE(fs::exists(control + "/fileCopyRunState"));
  EXPECT_EQ(c->getLastFinishedBackupStats().getErrorCount(), 0);
  EXPECT_EQ(strxtest::readFile(storage + "/data/C/data/a/one.txt"), "one");
  EXPECT_EQ(strxtest::readFile(storage + "/data/C/data/more/f19/file4.txt"), std::string(3000 + 190 + 4, 'e'));
}

// A file-copy plan whose rules take "*.txt" and no folder: the folders
// holding such files are walked, not items of their parents. Each parent
// took the mirror's copy of such a folder for a deleted one, so every run
// moved its unchanged files to old revisions and the mirror lost them; a
// folder whose files all went kept them in the mirror as current.
TEST_F(ControllerRun, AFileCopyPlanOfFileNamesKeepsTheFoldersItWalksAndRecordsWhatLeftThem) {
  P<strx::CBackupRules> rules(new strx::CBackupRules());
  rules->add(
      P<strx::CRule>(new strx::CRule(P<strx::CFileSet>(new strx::CFileSet(
                                         strx::CBackupPathSet(String(u"C:\\data")), u"*.txt", strx::CFileSet::Recursive,
                                         strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
                                     true)));
  plan->setInclusionRules(rules);
  plan->getOptions()->setFormat(strx::backupFormatFileCopy);
  basq::deleteFile(strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(u"C:\\control")), true);
  put(data + "/a/deep/three.txt", "three");
  put(data + "/a/other.bin", "left out");
  const std::string mirror = storage + "/data/C/data";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    P<CTestController> c = controller();
    runToEnd(*c);
    EXPECT_EQ(c->getLastFinishedBackupStats().getErrorCount(), 0);
    EXPECT_EQ(strxtest::readFile(mirror + "/a/one.txt"), "one");
    EXPECT_EQ(strxtest::readFile(mirror + "/a/deep/three.txt"), "three");
    EXPECT_EQ(strxtest::readFile(mirror + "/b/two.txt"), std::string(70000, 't'));
    EXPECT_FALSE(fs::exists(mirror + "/a/other.bin"));
  }
  // The files of a walked folder deleted: the mirror keeps none current.
  fs::remove(data + "/a/deep/three.txt");
  P<CTestController> c = controller();
  runToEnd(*c);
  EXPECT_FALSE(fs::exists(mirror + "/a/deep/three.txt"));
  EXPECT_EQ(strxtest::readFile(mirror + "/a/one.txt"), "one");
}

// The zip settings of a "fileZIP" plan, refused before any backuper exists.
TEST_F(ControllerRun, AZipPlanWithSettingsTheFormatCannotHoldIsRefused) {
  struct Case {
    strx::CompressID compress;
    strx::CipherID cipher;
    bool password;
    const char* refusal;  // null: accepted
  } cases[] = {
      {strx::compressLZMANormal, strx::cipherNull, false, "Unsupported compression type used for file ZIP backup plan: 2"},
      {strx::compressZLib, strx::cipherAES256CBC, true, "Unsupported encryption type used for file ZIP backup plan: 1"},
      {strx::compressNull, strx::cipherAES256CTR, false,
       "File copy encryption is enabled in the plan options but no encryption password is configured."},
      {strx::compressNull, strx::cipherNull, true,
       "File copy encryption is disabled in the plan options but an encryption password is configured."},
      {strx::compressZLib, strx::cipherAES256CTR, true, nullptr},
  };
  const strx::SecretsFolder secrets = strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(u"C:\\control"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.refusal ? k.refusal : "accepted");
    plan->getOptions()->setFormat(strx::backupFormatFileZIP);
    plan->getOptions()->setCompressID(k.compress);
    plan->getOptions()->setCipherID(k.cipher);
    if (k.password)
      strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"), secrets);
    else
      basq::deleteFile(secrets, true);
    P<basq::IFileSystem> files = new basq::CFileSystem();
    strx::CFileCopyStorage::ensureStorageFolderInitialized(files.get(), basq::CURI(basq::fromHostPath(storage), false),
                                                           strx::backupFormatFileZIP, true, true);
    P<strx::IBackupChest> chest = chests->createChestObject(plan->getLocation().get(), strx::CNativePath(u"C:\\control"),
                                                            strx::backupFormatFileZIP);
    P<basq::CSignal> unpause = new basq::CSignal(true);
    P<strx::CFileCopyBackuperBootStrapper> boot =
        new strx::CFileCopyBackuperBootStrapper(plan.get(), unpause.get(), nullptr, false, 10);
    P<strx::CBackupTimeTracker> times = new strx::CBackupTimeTracker(basq::fromHostPath(control + "/timeState"));
    strx::CPathToURIMapper mapper;
    try {
      boot->initBackuper(chest.get(), times.get(), nullptr, files.get(), &mapper);
      EXPECT_EQ(k.refusal, nullptr);
      EXPECT_TRUE(boot->getBackuperInterface());
      EXPECT_TRUE(fs::exists(control + "/fileCopyRunState")) << "a new run stores its state at once";
      boot->deleteRunState();
    } catch (const basq::CError& e) {
      ASSERT_NE(k.refusal, nullptr) << e.what();
      EXPECT_EQ(e.getMessage(), String(k.refusal));
      EXPECT_FALSE(boot->getBackuperInterface()) << "no backuper stays behind";
    }
    EXPECT_FALSE(fs::exists(control + "/fileCopyRunState"));
  }
}

}  // namespace
}  // namespace plancontroltest

namespace plancontroltest {
namespace {

struct DamagedState : PlanWorld {
  std::string sqlite(const std::string& sql) {
    return strxtest::runTool("sqlite3 " + strxtest::shellQuote(control + "/stateDB") + " " + strxtest::shellQuote(sql))
        .out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const std::string& e : entries(control + "/structlog.txt"))
      if (e.rfind("I:", 0) == 0) out.push_back(e.substr(2));
    return out;
  }
};

TEST_F(DamagedState, AnOverwrittenStateDatabaseIsDroppedAndTheRunIndexesEverything) {
  P<CTestController> c = controller();
  runToEnd(*c);
  c = nullptr;
  // Pages of the database overwritten in place, as a bad disk would leave it.
  strxtest::mustRunTool("dd if=/dev/urandom of=" + strxtest::shellQuote(control + "/stateDB") +
                        " bs=1024 seek=1 count=6 conv=notrunc status=none");
  basq::CLogCapture log;
  c = controller();
  runToEnd(*c);
  EXPECT_TRUE(log.contains(u"The permanent state that is kept between runs is corrupted") ||
              log.contains(u"state DB"))
      << "the damage was noticed";
  EXPECT_EQ(c->getLastFinishedBackupStats().getProcessedCountValues().getFileValue(), 2);
  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(states().back(), "FINISHED");
}

// The plan's storage changed to a new, empty folder: its state, of the
// storage before, is no damage and is not logged as one; it is dropped and
// the run stores every file into the new storage.
TEST_F(DamagedState, AStateOfTheStorageBeforeIsDroppedAsSuchNotAsDamage) {
  P<CTestController> c = controller();
  runToEnd(*c);
  c = nullptr;
  machine.hostFolder("storage2");
  plan = makePlan(u"plan-46", u"storage2");
  basq::CLogCapture log;
  c = controller();
  runToEnd(*c);
  EXPECT_TRUE(log.contains(u"The permanent state that is kept between runs describes another storage than the "
                           u"plan's. Deleting the state: the run reads and stores every file anew."));
  EXPECT_FALSE(log.contains(u"corrupted"));
  EXPECT_EQ(c->getLastFinishedBackupStats().getChangedCountValues().getFileValue(), 2);
  EXPECT_EQ(states().back(), "FINISHED");
}

TEST_F(DamagedState, AStoredRunThatDoesNotLoadStartsAgain) {
  for (int f = 0; f < 30; ++f) put(data + "/more/f" + std::to_string(f) + "/x.txt", std::string(4000, 'x'));
  const auto stopEarly = [&] {
    P<CTestController> c = controller();
    P<strx::IOperation> op;
    ASSERT_EQ(readyState(*c, op), strx::IBackupPlanController::readyReady);
    c->activate();
    op = nullptr;
    for (int i = 0; i < 3; ++i) c->workBackup();
    c->deactivate();
  };
  // A backuper state the bootstrapper cannot read: it starts the run anew.
  stopEarly();
  ASSERT_EQ(sqlite("UPDATE blobs SET data = x'0c00000001' WHERE name = 'backuperState'; SELECT changes();"), "1\n");
  basq::CLogCapture log;
  P<CTestController> c = controller();
  runToEnd(*c);
  EXPECT_TRUE(log.contains(u"does not load"));
  EXPECT_EQ(c->getLastFinishedBackupStats().getProcessedCountValues().getFileValue(), 32);
  c = nullptr;

  // One that loads but is found unusable by the controller: a new run with
  // its own start, after the message.
  put(data + "/a/changed.txt", "changed");
  stopEarly();
  log.clear();
  c = controller();
  const strx::CStreamFormatError unreadable("Invalid backuper state.", strx::CStreamFormatError::invalidContent);
  c->setTestErrorForLoad(&unreadable);
  const basq::CTime before = basq::CTime::now();
  runToEnd(*c);
  EXPECT_TRUE(log.contains(u"Existing backup state couldn't be read to resume backup due to a data format error. "
                           u"Restarting backup."));
  EXPECT_TRUE(log.contains(u"Starting new backup"));
  const std::vector<std::string> s = states();
  EXPECT_EQ(std::count(s.begin(), s.end(), "ACTIVATING-RESUME"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "RESUMED"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "STARTED"), 2) << "the stopped run and the restart";
  EXPECT_EQ(s.back(), "FINISHED");
  EXPECT_GE(c->getLastStartTime(), before);
  EXPECT_EQ(c->getLastBackupStartTrigger(), strx::IBackupPlanController::triggerManual);
}


struct TwoPlansOneStorage : PlanWorld {
  // Every file of a folder tree with its bytes, by its path in the tree.
  static std::map<std::string, std::string> filesOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = strxtest::readFile(e.path().string());
    return files;
  }
  // The plan's run, which its controller must refuse at activation: the
  // refusal's text.
  std::string refusal(strx::CBackupPlan* plan) {
    P<CTestController> c = new CTestController(plan, params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr);
    P<strx::IOperation> op;
    EXPECT_EQ(readyState(*c, op), strx::IBackupPlanController::readyReady);
    std::string text;
    try {
      c->activate();
      ADD_FAILURE() << "the run of " << plan->getID().toUTF8() << " was not refused";
    } catch (const strx::CStorageOfAnotherPlanError& e) {
      text = e.getMessage().toUTF8();
    }
    op = nullptr;
    EXPECT_FALSE(c->isActive());
    EXPECT_FALSE(c->isBackupInProgress());
    return text;
  }
  static std::string restoreTool() {
    const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
    return (fs::path(dir ? dir : ".") / ".." / "tools" / "strx_restore").lexically_normal().string();
  }
};

// Two plans, one storage: plan B's run into plan A's storage is refused
// before it writes, as the run's failure, and A goes on and restores its
// own tree.
TEST_F(TwoPlansOneStorage, ARunOfAnotherPlanIntoAPlansStorageIsRefusedBeforeItWrites) {
  struct Case {
    const char* name;
    bool planFile;         // A's storage names its plan
    const char* expected;  // in the refusal
  };
  const Case cases[] = {
      {"the storage's plan file names A", true, "holds the backups of another plan, 'Plan plan-46' (ID plan-46)"},
      {"A's runs, no plan file", false, "holds backups that another plan made"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = "storage" + std::to_string(++n), controlA = "controlA" + std::to_string(n),
                      controlB = "controlB" + std::to_string(n);
    const std::string hostStorage = machine.hostFolder(folder), hostControlB = machine.hostFolder(controlB);
    machine.hostFolder(controlA);
    P<strx::CBackupPlan> a = makePlan(u"plan-46", String::fromUTF8(folder));
    // Each case's A is a plan of its own, with its own state.
    a->setControlFolder(u"C:\\" + String::fromUTF8(controlA));
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(a->getControlFolder())));
    if (k.planFile)
      strx::saveBackupPlanInItsLocation(a.get(), chests.get(), basq::TCryptBuffer<char>::fromString("pw"));
    P<CTestController> c = new CTestController(a.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr);
    runToEnd(*c);
    c = nullptr;

    // B backs up a tree of its own.
    put(machine.hostFolder("dataB") + "/a/one.txt", "B's one");
    P<strx::CBackupPlan> b = makePlan(u"plan-47", String::fromUTF8(folder), u"C:\\", u"C:\\dataB");
    b->setControlFolder(u"C:\\" + String::fromUTF8(controlB));
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(b->getControlFolder())));
    put(data + "/b/new.txt", "new in the tree " + std::to_string(n));
    const std::map<std::string, std::string> before = filesOf(hostStorage);
    const std::string refused = refusal(b.get());
    EXPECT_NE(refused.find(k.expected), std::string::npos) << refused;
    EXPECT_EQ(refused.rfind("the storage 'C:\\" + folder + "' holds ", 0), 0u) << refused;
    EXPECT_NE(refused.find("one storage holds one plan's backups"), std::string::npos) << refused;
    EXPECT_TRUE(filesOf(hostStorage) == before) << "the refused run changed the storage";
    // The run's log says it failed and never that it started or finished.
    EXPECT_EQ(entries(hostControlB + "/structlog.txt"),
              (std::vector<std::string>{"I:ACTIVATING-START", "E:storageplan:1+fatal"}));
    EXPECT_NE(strxtest::readFile(hostControlB + "/structlog.txt")
                  .find("the storage 'C:\\\\" + folder + "' holds "),
              std::string::npos)
        << "the log names the storage as the user knows it";

    // A goes on, and its storage restores A's tree.
    c = new CTestController(a.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr);
    runToEnd(*c);
    c = nullptr;
    const std::string restored = machine.hostFolder("restored" + std::to_string(n));
    fs::remove_all(restored);
    const strxtest::ToolResult r = strxtest::runTool(
        "env -u WINSIM_ROOT STRX_PASSWORD=pw " + strxtest::shellQuote(restoreTool()) + " " +
        strxtest::shellQuote(hostStorage) + " " + strxtest::shellQuote(restored) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string root;
    for (const auto& e : fs::recursive_directory_iterator(restored))
      if (e.path().filename() == "new.txt") root = e.path().parent_path().parent_path().string();
    ASSERT_FALSE(root.empty()) << "the restore holds no new.txt";
    const strxtest::ToolResult diff =
        strxtest::runTool("diff -r " + strxtest::shellQuote(data) + " " + strxtest::shellQuote(root));
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
  }
}

// A file-copy storage of plan A, and plan B of the same path (another
// machine's): B's run would store its files over A's mirror, where A's
// next run keeps what it finds unchanged by its own records. B's run and
// B's plan file are refused before they write; A goes on.
TEST_F(TwoPlansOneStorage, AFileCopyRunOfAnotherPlanIntoAPlansStorageIsRefusedBeforeItWrites) {
  const std::string folder = "fcstorage", controlA = "fccontrolA", controlB = "fccontrolB";
  const std::string hostStorage = machine.hostFolder(folder), hostControlB = machine.hostFolder(controlB);
  machine.hostFolder(controlA);
  P<strx::CBackupPlan> a = makePlan(u"plan-46", String::fromUTF8(folder));
  P<strx::CBackupPlan> b = makePlan(u"plan-47", String::fromUTF8(folder));
  a->setControlFolder(u"C:\\" + String::fromUTF8(controlA));
  b->setControlFolder(u"C:\\" + String::fromUTF8(controlB));
  for (strx::CBackupPlan* p : {a.get(), b.get()}) p->getOptions()->setFormat(strx::backupFormatFileCopy);
  P<CTestController> c = new CTestController(a.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr);
  runToEnd(*c);
  ASSERT_EQ(c->getLastFinishedBackupStats().getErrorCount(), 0);
  c = nullptr;

  const std::map<std::string, std::string> before = filesOf(hostStorage);
  const std::string refused = refusal(b.get());
  EXPECT_EQ(refused.rfind(
                "the storage 'C:\\" + folder + "' holds the backups of another plan, 'Plan plan-46' (ID plan-46)", 0),
            0u)
      << refused;
  EXPECT_THROW(strx::saveBackupPlanInItsLocation(b.get(), chests.get(), basq::TCryptBuffer<char>()),
               strx::CStorageOfAnotherPlanError);
  EXPECT_TRUE(filesOf(hostStorage) == before) << "the refused run or plan file changed the storage";
  EXPECT_EQ(entries(hostControlB + "/structlog.txt"),
            (std::vector<std::string>{"I:ACTIVATING-START", "E:storageplan:1+fatal"}));

  // A's own plan file is A's to write, and A goes on.
  strx::saveBackupPlanInItsLocation(a.get(), chests.get(), basq::TCryptBuffer<char>());
  c = new CTestController(a.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr);
  runToEnd(*c);
  EXPECT_EQ(c->getLastFinishedBackupStats().getErrorCount(), 0);
  c = nullptr;
}

}  // namespace
}  // namespace plancontroltest
