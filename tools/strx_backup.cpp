// One file backup run of a folder into a local data-based storage, driven
// as the service drives a plan: the plan controller's ready check, its
// activation (which resumes a stored run or begins a new one) and its work
// steps until the run has finished. Run it again over the same folders for
// an incremental run; a killed run resumes where its last checkpoint left
// it. Each run leaves the plan's log CONTROL/structlog.txt and its report
// folder CONTROL/reports/N (summary.txt, report.txt).
//
//   strx_backup SOURCE STORAGE CONTROL [--each-folder] [--threads N]
//               [--report-type none|summary|short|full] [--max-reports N]
//               [--kill-at-checkpoint-step N] [--fail-piece N]
//
// SOURCE is the folder to back up, STORAGE the folder that holds the
// storage (made when missing), CONTROL the plan's control folder (its state
// database, logs, reports and the password file). Without a $WINSIM_ROOT
// the program makes a machine of its own in CONTROL whose drive C: is the
// host's "/". The plan takes the defaults of a new plan (a retention period
// of 30 days where the configuration enables versioning). It prints the
// run's statistics as "key value" lines and the
// summary's path as "summary PATH". A storage that is not ready exits with
// 3 and the reason. For kill tests, --each-folder stores a checkpoint after
// every folder and --kill-at-checkpoint-step N kills the process (SIGKILL)
// at the N-th step of its checkpoints. --threads N sets the threads that
// compress and encrypt (0, the default: one per core; 1: all on the driving
// thread); --fail-piece N makes the N-th piece a worker computes fail.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ToolPassword.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/FileBackupPlanController.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;

namespace {

// "C:\..." for a host path when drive C: is the host's "/".
String windowsPathOf(const fs::path& host) {
  std::string p = "C:" + fs::absolute(host).lexically_normal().string();
  for (char& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  return String::fromUTF8(p);
}

void printStats(const strx::CBackupStatistics& s) {
  std::printf("processedFiles %lld\n", static_cast<long long>(s.getProcessedCountValues().getFileValue()));
  std::printf("processedFileBytes %lld\n", static_cast<long long>(s.getProcessedFileMainDataSize()));
  std::printf("changedFiles %lld\n", static_cast<long long>(s.getChangedCountValues().getFileValue()));
  std::printf("changedFullBytes %lld\n", static_cast<long long>(s.getChangedFullSizeValues().getFileValue()));
  std::printf("changedDiffBytes %lld\n", static_cast<long long>(s.getChangedDiffSizeValues().getFileValue()));
  std::printf("deletedFiles %lld\n", static_cast<long long>(s.getDeletedCountValues().getFileValue()));
  std::printf("errors %lld\n", static_cast<long long>(s.getErrorCount()));
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password: no core file or debugger may read it.
  basq::CProcess::disableCoreDumps();
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE STORAGE CONTROL [--each-folder]\n", argv[0]);
    return 2;
  }
  const fs::path source = fs::absolute(argv[1]), storage = fs::absolute(argv[2]), control = fs::absolute(argv[3]);
  bool eachFolder = false;
  strx::ReportType reportType = strx::reportTypeFull;
  int maxReports = -1;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (strxtools::refusePasswordArgument(a))
      return 2;
    else if (a == "--each-folder")
      eachFolder = true;
    else if (a == "--report-type" && i + 1 < argc)
      reportType = strx::reportTypeToInt(String::fromUTF8(argv[++i]));
    else if (a == "--max-reports" && i + 1 < argc)
      maxReports = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      strx::CBackuperBootStrapper::setWorkerThreadCount(std::atoi(argv[++i]));
    else if (a == "--fail-piece" && i + 1 < argc) {
      const int failAt = std::atoi(argv[++i]);
      strx::CBackuperBootStrapper::setWorkerFault([failAt, pieces = std::make_shared<std::atomic<int>>(0)] {
        if (++*pieces == failAt) throw basq::CError("Injected failure of a worker.", String(), -1);
      });
    }
    else if (a == "--kill-at-checkpoint-step" && i + 1 < argc) {
      const int killAt = std::atoi(argv[++i]);
      strx::CBackuperBootStrapper::setCheckpointHook([killAt, steps = 0](const char*) mutable {
        if (++steps == killAt) ::raise(SIGKILL);
      });
    }
  }
  try {
    fs::create_directories(storage);
    fs::create_directories(control);
    // The configuration is read from the program's product folder first.
    strx::CAppConfig::get();
    strx::CInternalEncrypt::get();
    if (!std::getenv("WINSIM_ROOT")) {
      const fs::path machine = control / "machine";
      fs::create_directories(machine);
      std::ofstream(machine / "drives.ini") << "[drives]\nC=/\n";
      std::ofstream(machine / "folders.ini");
      ::setenv("WINSIM_ROOT", machine.c_str(), 1);
      if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/tmp", 1);
      basq::CCachedEnvVars::clear();
    }

    const String controlFolder = windowsPathOf(control);
    const strx::SecretsFolder secrets(controlFolder);
    if (!basq::fileExists(strx::getControlFolderEncryptPasswordFilePath(secrets)))
      strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(strxtools::storagePassword()),
                                strx::getControlFolderEncryptPasswordFilePath(secrets));

    P<strx::CBackupPlan> plan(new strx::CBackupPlan(u"sample"));
    plan->setName(u"sample");
    // As a plan made anew: its retention period keeps the older revisions a
    // restore as of an earlier run reads.
    plan->getOptions()->initWithDefaultsForNewPlan(nullptr);
    P<strx::CBackupRules> rules(new strx::CBackupRules());
    rules->add(
        P<strx::CRule>(new strx::CRule(P<strx::CFileSet>(new strx::CFileSet(
                                           strx::CBackupPathSet(windowsPathOf(source)), u"*", strx::CFileSet::Recursive,
                                           strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
                                       true)));
    plan->setInclusionRules(rules);
    plan->setControlFolder(controlFolder);
    const P<strx::IBackupLocation> location(new strx::CFileSystemBackupLocation(
        String::fromUTF8(storage.filename().string()), strx::CVolumeBasedURI(),
        basq::CURI(basq::fromHostPath(storage.parent_path().string()), false)));
    plan->setLocation(location.get());
    plan->getOptions()->setReportType(reportType);
    plan->getOptions()->setMaxReports(maxReports);
    P<strx::CBackupParams> params(new strx::CBackupParams());
    params->setUseShadowFileSystem(false);

    P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, false));
    P<strx::CBackupPlanController> controller(
        new strx::CBackupPlanController(plan.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr));
    // The ready check hands its chest to the activation, so it lives until then.
    P<strx::IOperation> check = controller->beginCheckReadyWithLogging(true);
    while (!check->waitFinished(1000)) {
    }
    P<strx::IBackupPlanController::CCheckReadyResult> ready =
        dynamic_cast<strx::IBackupPlanController::CCheckReadyResult*>(check->getResult().get());
    if (ready->getReadyState() != strx::IBackupPlanController::readyReady) {
      std::fprintf(stderr, "strx_backup: the storage is not ready (state %d)%s%s\n", ready->getReadyState(),
                   ready->getError() ? ": " : "", ready->getError() ? ready->getError()->what() : "");
      return 3;
    }
    controller->activate();
    check = nullptr;
    bool eachFolderSet = false;
    while (!controller->isBackupFinished()) {
      controller->workBackup();
      if (eachFolder && !eachFolderSet) {
        auto* boot = dynamic_cast<strx::CBackuperBootStrapper*>(controller->getBackuperBootStrapper().get());
        if (boot && boot->getBackuper()) {
          boot->getBackuper()->setStoreStateAfterEachFolder(true);
          eachFolderSet = true;
        }
      }
    }
    printStats(controller->getLastFinishedBackupStats());
    // The report number file holds the run's folder number (int32, little-endian).
    unsigned char number[4] = {0, 0, 0, 0};
    if (reportType != strx::reportTypeNone && std::ifstream(control / "reports" / "current", std::ios::binary)
                                                  .read(reinterpret_cast<char*>(number), 4))
      std::printf("summary %s\n",
                  (control / "reports" /
                   std::to_string(number[0] | number[1] << 8 | number[2] << 16 | static_cast<uint32_t>(number[3]) << 24) /
                   "summary.txt")
                      .c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strx_backup: %s\n", e.what());
    return 1;
  }
}
