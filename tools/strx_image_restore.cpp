// Writes a revision of an image backup back onto the machine: single
// backed-up volumes onto volumes, or whole disks with their partition
// tables, as the service and its client do it: the restore runs in a
// process of its own (this program started again as "--serve"), on the
// restore thread with its control endpoint, and this process follows it
// with a restore client until it ends. Ctrl-C asks the restore to stop.
//
//   strx_image_restore volume BACKUP CONTROL REVISION/VOLUME_FOLDER DEST_VOLUME [FOLDER DEST]...
//   strx_image_restore disk BACKUP CONTROL REVISION SOURCE_DISK_SIGNATURE DEST_DISK [REVISION SIGNATURE DEST]...
//              [--force-dismount]
//
// BACKUP is the image backup folder (the one holding the revision folders),
// CONTROL the restore's control folder: it receives the parameters file
// "imageRestoreParams.ini" and the restore log "restoreLog.txt". A volume
// folder and a revision are named relative to BACKUP ("2026-12-27T10-00-00/
// <volume folder>"). DEST_VOLUME is a volume of $WINSIM_ROOT/devices.ini
// ("\\?\Volume{...}\"), DEST_DISK a disk of it ("\\.\PhysicalDriveN"); a
// loop device or an image file becomes one by a [disk.N] or [volume.NAME]
// entry there. SOURCE_DISK_SIGNATURE is the signature the revision's
// StorageSystemInfo.xml records for the disk. Encrypted formats read the
// password of STRX_PASSWORD (stored into CONTROL). A destination that
// holds BACKUP or CONTROL is refused before anything is written.
// Prints "restore process PID", then "progress P BYTES" lines, then
// "restored errors N" (or "aborted errors N"); exit codes as in ToolCommon.h
// (1 also when the restore process is lost).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "basq/LocalFileSystem.h"
#include "basq/Process.h"
#include "strx/AppConfig.h"
#include "strx/ImageBackupDiskRestoreThread.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/RestoreClient.h"
#include "strx/SecretFiles.h"
#include "strx/StorageSystem.h"

extern char** environ;

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtools::CToolError;

namespace {

const char* kParamsFile = "imageRestoreParams.ini";

// ---- the restore process

// Test hook of the kill tests: after N steps the restore stops where it is
// (it writes CONTROL/restore.paused and sleeps until killed).
int64_t g_pauseAfterSteps = -1;

class CPausingRestorer : public basq::CBase, public virtual strx::IRestorer {
 public:
  CPausingRestorer(strx::IRestorer* inner, const fs::path& marker) : m_inner(inner), m_marker(marker) {}
  void work() override {
    if (m_steps++ == g_pauseAfterSteps) {
      std::ofstream(m_marker) << ::getpid() << "\n";
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    m_inner->work();
  }
  bool isFinished() override { return m_inner->isFinished(); }
  double getProgress() override { return m_inner->getProgress(); }
  void getStateInfo(StateInfo& info) override { m_inner->getStateInfo(info); }
  int64_t getErrorCount() const override { return m_inner->getErrorCount(); }

 private:
  P<strx::IRestorer> m_inner;
  fs::path m_marker;
  int64_t m_steps = 0;
};

template <class Base>
class CServedThread : public Base {
 public:
  template <class... A>
  explicit CServedThread(const fs::path& control, A&&... args) : Base(std::forward<A>(args)...), m_control(control) {}
  P<strx::IRestorer> createRestorer(strx::CRestoreLogWriter* log) override {
    P<strx::IRestorer> r = Base::createRestorer(log);
    if (g_pauseAfterSteps < 0) return r;
    return new CPausingRestorer(r.get(), m_control / "restore.paused");
  }

 private:
  fs::path m_control;
};

int serve(const std::string& kind, const fs::path& control, bool forceDismount) {
  P<basq::IFileSystem> files(new basq::CFileSystem());
  P<strx::IStorageSystem> storage(new strx::CStorageSystem());
  const basq::TPathImpl<basq::CWindowsPathTraits> paramsFile(strxtools::windowsPathOf(control / kParamsFile));
  P<strx::CRestoreThreadBase> thread;
  P<strx::CImageBackupRestoreParamsBase> params;
  if (kind == "volume") {
    P<strx::CImageBackupVolumeRestoreParams> p(new strx::CImageBackupVolumeRestoreParams());
    p->loadINIFile(paramsFile);
    params = p;
    thread = new CServedThread<strx::CImageBackupVolumeRestoreThread>(control, p.get(), storage.get(), files.get(),
                                                                       false, forceDismount);
  } else {
    P<strx::CImageBackupDiskRestoreParams> p(new strx::CImageBackupDiskRestoreParams());
    p->loadINIFile(paramsFile);
    params = p;
    thread = new CServedThread<strx::CImageBackupDiskRestoreThread>(control, p.get(), files.get(), storage.get(),
                                                                     false, forceDismount);
  }
  thread->start();
  thread->join();
  return strxtools::exitDone;
}

// ---- the client process

std::atomic<bool> g_abort{false};
void onSignal(int) { g_abort = true; }

pid_t startRestoreProcess(const std::string& kind, const fs::path& control, bool forceDismount,
                          const std::string& pauseAfter) {
  std::vector<std::string> args{basq::CProcess::getOwnExecutablePath().toUTF8(), "--serve", kind, control.string()};
  if (forceDismount) args.push_back("--force-dismount");
  if (!pauseAfter.empty()) args.insert(args.end(), {"--pause-after-steps", pauseAfter});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw CToolError("cannot start the restore process");
  return pid;
}

// The restore process's exit status once it ended; -1 while it runs.
int reap(pid_t pid, bool wait) {
  int status = 0;
  if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int follow(pid_t pid, const String& suffix) {
  const basq::CIPCAddress address(strx::CAppConfig::get()->getIDForPaths(),
                                  strx::CRestoreThreadBase::makeControlServerAddress(suffix));
  P<strx::CRestoreClient> client;
  // The endpoint comes up once the restore process has read its parameters
  // (and planned the disks).
  for (;;) {
    try {
      client = new strx::CRestoreClient(address);
      break;
    } catch (const basq::CError&) {
    }
    const int status = reap(pid, false);
    if (status >= 0)
      throw CToolError("the restore process ended before it served its client (exit " + std::to_string(status) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double shown = -2;
  bool abortSent = false;
  try {
    while (!client->isFinished()) {
      if (g_abort && !abortSent) {
        client->abort();
        abortSent = true;
      }
      client->work();
      if (client->getProgress() != shown) {
        shown = client->getProgress();
        std::printf("progress %.4f %lld\n", shown, static_cast<long long>(client->getStateInfo().totalRestoredBytes));
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    reap(pid, true);
    throw CToolError(e.what());
  }
  reap(pid, true);
  std::printf("%s errors %d\n", client->getAborted() ? "aborted" : "restored", client->getErrorCount());
  if (client->getAborted()) return strxtools::exitFailed;
  return client->getErrorCount() > 0 ? strxtools::exitItemErrors : strxtools::exitDone;
}

// A folder below BACKUP as its path names it: folder names hold "#" and
// spaces, which URI text would read otherwise.
basq::CURI relativeURI(const std::string& path) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String::fromUTF8(path)), true);
}

int run(int argc, char** argv) {
  const std::string kind = argv[1];
  const fs::path backup = fs::absolute(argv[2]).lexically_normal(), control = fs::absolute(argv[3]).lexically_normal();
  std::vector<std::string> rest;
  bool forceDismount = false;
  std::string pauseAfter;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (strxtools::refusePasswordArgument(a)) return strxtools::exitUsage;
    if (a == "--force-dismount") forceDismount = true;
    else if (a == "--pause-after-steps" && i + 1 < argc) pauseAfter = argv[++i];
    else if (a.rfind("--", 0) == 0) throw CToolError("unknown argument '" + a + "'", strxtools::exitUsage);
    else rest.push_back(a);
  }
  const size_t group = kind == "volume" ? 2 : 3;
  if ((kind != "volume" && kind != "disk") || rest.empty() || rest.size() % group != 0)
    throw CToolError("expected volume FOLDER DEST pairs or disk REVISION SIGNATURE DEST triples", strxtools::exitUsage);
  if (!std::getenv("WINSIM_ROOT"))
    throw CToolError("set WINSIM_ROOT to the machine whose devices.ini names the destinations", strxtools::exitUsage);
  if (!fs::is_directory(backup)) throw CToolError("no backup folder at '" + backup.string() + "'");
  fs::create_directories(control);
  const String controlFolder = strxtools::windowsPathOf(control);
  if (std::getenv("STRX_PASSWORD"))
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(strxtools::storagePassword()),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(controlFolder)));
  P<basq::IFileSystem> files(new basq::CFileSystem());
  strx::BackupFormat format = static_cast<strx::BackupFormat>(-1);
  int32_t dataVersion = -1;
  strx::CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(files.get(), strxtools::folderURI(backup), format,
                                                                   dataVersion);
  if (format != strx::backupFormatImage && format != strx::backupFormatImageGrist &&
      format != strx::backupFormatImageVDKE)
    throw CToolError("no image backup in '" + backup.string() + "'");
  const String suffix = strx::CRestoreThreadBase::generateControlServerNameSuffix();
  P<strx::CImageBackupRestoreParamsBase> params;
  if (kind == "volume") {
    P<strx::CImageBackupVolumeRestoreParams> p(new strx::CImageBackupVolumeRestoreParams());
    for (size_t i = 0; i < rest.size(); i += 2)
      p->addVolume(relativeURI(rest[i]), String::fromUTF8(rest[i + 1]));
    params = p;
  } else {
    P<strx::CImageBackupDiskRestoreParams> p(new strx::CImageBackupDiskRestoreParams());
    for (size_t i = 0; i < rest.size(); i += 3)
      p->addDisk(relativeURI(rest[i]), String::fromUTF8(rest[i + 1]), String::fromUTF8(rest[i + 2]));
    params = p;
  }
  params->setBackupFolderURI(strxtools::folderURI(backup));
  params->setBackupFormat(format);
  params->setControlFolder(basq::TPathImpl<basq::CWindowsPathTraits>(controlFolder));
  params->setControlServerNameSuffix(suffix);
  params->storeINIFile(basq::TPathImpl<basq::CWindowsPathTraits>(strxtools::windowsPathOf(control / kParamsFile)));
  fs::remove(control / "restore.paused");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const pid_t pid = startRestoreProcess(kind, control, forceDismount, pauseAfter);
  std::printf("restore process %d\n", int(pid));
  std::fflush(stdout);
  return follow(pid, suffix);
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_image_restore", true, [&] {
    if (argc >= 4 && std::string(argv[1]) == "--serve") {
      bool forceDismount = false;
      for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--force-dismount") forceDismount = true;
        if (a == "--pause-after-steps" && i + 1 < argc) g_pauseAfterSteps = std::atoll(argv[++i]);
      }
      return serve(argv[2], argv[3], forceDismount);
    }
    if (argc < 6) {
      std::fprintf(stderr,
                   "usage: %s volume BACKUP CONTROL REVISION/VOLUME_FOLDER DEST_VOLUME [FOLDER DEST]...\n"
                   "       %s disk BACKUP CONTROL REVISION SOURCE_DISK_SIGNATURE DEST_DISK [REVISION SIGNATURE DEST]...\n"
                   "       [--force-dismount]\n",
                   argv[0], argv[0]);
      return int(strxtools::exitUsage);
    }
    return run(argc, argv);
  });
}
