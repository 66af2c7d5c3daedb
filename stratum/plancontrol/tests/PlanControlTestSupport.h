#pragma once
// Shared by the plan control tests: a machine of the test's own with a file
// plan over C:\data, its control folder C:\control and its storage folder
// C:\storage, and the steps the scheduler takes with a controller.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/FileBackupPlanController.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/Sessions.h"
#include "strxtest/TestMachine.h"

namespace plancontroltest {

namespace fs = std::filesystem;
using basq::P;
using basq::String;

// Opens the protected operations the tests drive directly.
class CTestController : public strx::CBackupPlanController {
 public:
  using CBackupPlanController::CBackupPlanController;
  using CBackupPlanControllerBase::getCurrentReportFolderPath;
  using CBackupPlanControllerBase::getCurrentReportNumberFilePath;
  using CBackupPlanControllerBase::logFailedActivationReadyCheck;
  using CBackupPlanControllerBase::nextReport;
  using CBackupPlanControllerBase::createStandardBackupReportWriter;
  using CBackupPlanController::getIDsOfAllReferencedVolumes;
  using CBackupPlanController::getAutoStartMinTimeBeforeStart;
};

// A second process that presses a plan's block switch (basq's IPC peer)
// until the object goes; prefix runs it through another program (setpriv).
class CSwitchPresser : public strxtest::CChildProcess {
 public:
  CSwitchPresser(const std::string& planID, std::vector<std::string> prefix = {})
      : CChildProcess(argv(planID, std::move(prefix))) {}
  // The peer's first line ("pressed"), empty when it ended first.
  std::string firstLine() { return line(); }
  // finish() releases the switch and gives the peer's exit code (3: refused).

 private:
  static std::vector<std::string> argv(const std::string& planID, std::vector<std::string> a) {
    const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
    a.push_back((fs::path(dir ? dir : ".") / ".." / "platform" / "basq" / "basq_ipc_peer").string());
    for (const std::string& s : {std::string("press"), std::string("StrxBackup"), "blk_" + planID}) a.push_back(s);
    return a;
  }
};

using strxtest::writeUtmp;

struct PlanWorld : ::testing::Test {
  // The configuration and its key come from the build's product folder,
  // which the test machine's drives do not map: loaded before it.
  bool configLoaded = (strx::CAppConfig::get(), strx::CInternalEncrypt::get(), true);
  strxtest::CTestMachine machine;
  std::string data = machine.hostFolder("data"), control = machine.hostFolder("control"),
              storage = machine.hostFolder("storage");
  P<strx::CBackupPlan> plan;
  P<strx::CBackupParams> params = new strx::CBackupParams();
  P<strx::IBackupChestFactory> chests = new strx::CBackupChestFactory(nullptr, false);

  PlanWorld() {
    machine.setEnv("TMPDIR", machine.hostFolder("tmp"));
    put(data + "/a/one.txt", "one");
    put(data + "/b/two.txt", std::string(70000, 't'));
    plan = makePlan(u"plan-46", u"storage");
    params->setUseShadowFileSystem(false);
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(u"C:\\control")));
  }

  // Writes a file, making its folders.
  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    strxtest::writeFile(path, text);
  }

  static P<strx::CBackupPlan> makePlan(const String& id, const String& storageFolder,
                                      const String& parent = u"C:\\", const String& source = u"C:\\data") {
    P<strx::CBackupPlan> p(new strx::CBackupPlan(id));
    p->setName(u"Plan " + id);
    P<strx::CBackupRules> rules(new strx::CBackupRules());
    rules->add(P<strx::CRule>(new strx::CRule(
        P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(source), u"*", strx::CFileSet::Recursive,
                                             strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
        true)));
    p->setInclusionRules(rules);
    p->setControlFolder(u"C:\\control");
    p->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                       storageFolder, strx::CVolumeBasedURI(), basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(parent), false)))
                       .get());
    p->getOptions()->setReportType(strx::reportTypeShort);
    return p;
  }

  P<CTestController> controller(strx::IPowerManager* power = nullptr) {
    return new CTestController(plan.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, power);
  }

  // The ready check as the scheduler polls it; the operation stays alive
  // in `op` so that the activation takes its chest.
  static int readyState(strx::IBackupPlanController& c, P<strx::IOperation>& op, bool force = false) {
    op = c.beginCheckReadyWithLogging(force);
    for (int i = 0; i < 6000 && !op->waitFinished(50); ++i) {
    }
    P<strx::IBackupPlanController::CCheckReadyResult> result =
        dynamic_cast<strx::IBackupPlanController::CCheckReadyResult*>(op->getResult().get());
    return result ? result->getReadyState() : 0;
  }
  // Ready check, activation and work steps to the end of the run.
  static void runToEnd(strx::IBackupPlanController& c) {
    P<strx::IOperation> op;
    ASSERT_EQ(readyState(c, op), strx::IBackupPlanController::readyReady);
    c.activate();
    op = nullptr;
    for (int i = 0; i < 100000 && !c.isBackupFinished(); ++i) c.workBackup();
    ASSERT_TRUE(c.isBackupFinished());
    ASSERT_FALSE(c.isActive());
  }

  std::string structlog() const { return strxtest::readFile(control + "/structlog.txt"); }
  // The info codes and error domains of a log, in order ("STARTED", "E:STORLOST:1").
  static std::vector<std::string> entries(const std::string& path);
};

}  // namespace plancontroltest
