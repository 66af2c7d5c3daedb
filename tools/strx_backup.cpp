// One file backup run of a folder into a local data-based storage, driven as
// plan control drives it: the bootstrapper opens (or resumes) the run, the
// backuper works step by step, a checkpoint is stored whenever the backuper
// asks, and the run ends with a last checkpoint. Run it again over the same
// folders for an incremental run; a killed run resumes where its last
// checkpoint left it.
//
//   strx_backup SOURCE STORAGE CONTROL [--each-folder]
//               [--kill-at-checkpoint-step N]
//
// SOURCE is the folder to back up, STORAGE the folder that holds the
// storage (made when missing), CONTROL the plan's control folder (its state
// database and the password file). Without a $WINSIM_ROOT the program
// makes a machine of its own in CONTROL whose drive C: is the host's "/".
// It prints the run's statistics as "key value" lines. For kill tests,
// --each-folder stores a checkpoint after every folder and
// --kill-at-checkpoint-step N kills the process (SIGKILL) at the N-th step
// of its checkpoints.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ToolPassword.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/InternalEncrypt.h"
#include "strx/Rule.h"
#include "strx/SecretFiles.h"
#include "strx/StructuredLogWriter.h"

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
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (strxtools::refusePasswordArgument(a))
      return 2;
    else if (a == "--each-folder")
      eachFolder = true;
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
    P<strx::CBackupRules> rules(new strx::CBackupRules());
    rules->add(
        P<strx::CRule>(new strx::CRule(P<strx::CFileSet>(new strx::CFileSet(
                                           strx::CBackupPathSet(windowsPathOf(source)), u"*", strx::CFileSet::Recursive,
                                           strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
                                       true)));
    plan->setInclusionRules(rules);
    plan->setControlFolder(controlFolder);
    P<strx::CBackupParams> params(new strx::CBackupParams());
    params->setUseShadowFileSystem(false);

    P<basq::IFileSystem> files(new basq::CFileSystem());
    const basq::CURI parent(basq::fromHostPath(storage.parent_path().string()), false);
    P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
        files,
        strx::CFileSystemBackupLocation(String::fromUTF8(storage.filename().string()), strx::CVolumeBasedURI(), parent),
        strx::CNativePath(), static_cast<strx::BackupFormat>(-1), false, false));
    P<strx::CBackupReportWriter> report(
        new strx::CBackupReportWriter(basq::fromHostPath((control / "report.log").string()), false, false, nullptr));

    P<strx::CBackuperBootStrapper> boot(new strx::CBackuperBootStrapper(plan.get(), params.get()));
    boot->initBackuper(chest.get(), nullptr, report.get(), files.get(), nullptr);
    P<strx::CBackuper> backuper = boot->getBackuper();
    backuper->setStoreStateAfterEachFolder(eachFolder);
    while (!backuper->isFinished()) {
      backuper->work();
      if (backuper->shouldStoreState()) boot->storeState();
    }
    const strx::CBackupStatistics stats = backuper->getStats();
    boot->deinitBackuper(true);
    printStats(stats);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strx_backup: %s\n", e.what());
    return 1;
  }
}
