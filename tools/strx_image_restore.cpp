// Writes a revision of an image backup back onto the machine, as the
// service and its client do it: the restore runs in a process of its own
// (this program started again with --serve), on the restore thread with
// its control endpoint, and this process follows it with a restore client
// until it ends. The command line: strx_image_restore --help.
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
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreLog.h"
#include "strx/SecretFiles.h"
#include "strx/StructuredErrorLogEntry.h"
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

// Each error the restore log holds, on stderr: what could not be read or
// written, and a volume whose backup stored zeros for sectors it could not
// read.
void tellRestoreErrors(const fs::path& control) {
  const fs::path log = control / "restoreLog.txt";
  if (!fs::exists(log)) return;
  try {
    strx::CRestoreLogReader reader(basq::TPathImpl<basq::CWindowsPathTraits>(strxtools::windowsPathOf(log)));
    while (reader.nextAvailable()) {
      const auto* entry = dynamic_cast<const strx::CStructuredErrorLogEntry*>(reader.get().get());
      if (!entry) continue;
      const basq::CError& e = entry->getError();
      const String folder = e.getProp("volumeFolderURI");
      strxtools::printError("strx_image_restore",
                            "failed: " + e.getMessage().toUTF8() +
                                (folder.isEmpty() ? std::string() : " (" + folder.toUTF8() + ")"),
                            strxtools::errorDetail(e));
    }
  } catch (const basq::CError& e) {
    strxtools::printError("strx_image_restore", "cannot read the restore log: " + e.getMessage().toUTF8(),
                          strxtools::errorDetail(e));
  }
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
  strxtools::CProgressLine& progress = strxtools::progressLine();
  // The lines for scripts are left out where the progress line tells the
  // same on the same terminal.
  const bool progressLines = !progress.shown() || ::isatty(STDOUT_FILENO) != 1;
  const auto figures = [&] {
    strxtools::ProgressFigures f;
    f.bytes = client->getStateInfo().totalRestoredBytes;
    f.totalBytes = client->getStateInfo().totalSize;
    f.fraction = client->getProgress();
    if (abortSent) f.action = "stopping";
    return f;
  };
  try {
    while (!client->isFinished()) {
      if (g_abort && !abortSent) {
        client->abort();
        abortSent = true;
      }
      client->work();
      progress.update(figures);
      if (progressLines && client->getProgress() != shown) {
        shown = client->getProgress();
        std::printf("progress %.4f %lld\n", shown, static_cast<long long>(client->getStateInfo().totalRestoredBytes));
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    reap(pid, true);
    throw CToolError(e.what());
  }
  // The last status comes before the end: a restore that ended whole did it all.
  progress.finish([&] {
    strxtools::ProgressFigures f = figures();
    if (!client->getAborted()) {
      f.fraction = 1;
      if (f.totalBytes >= 0) f.bytes = f.totalBytes;
    }
    return f;
  });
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

// A path without its trailing "/".
std::string trimmedPath(const fs::path& p) {
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Each volume folder named must be one that a revision of BACKUP holds;
// otherwise the user hears which volume folders the named revision has.
void checkVolumeFolders(const fs::path& backup, const std::vector<std::string>& rest) {
  P<basq::IFileSystem> files(new basq::CFileSystem());
  strx::CImageBackupInfo info(files.get(), strxtools::folderURI(backup), true);
  for (size_t i = 0; i < rest.size(); i += 2) {
    const std::string wanted = trimmedPath(backup / rest[i]);
    // A folder outside BACKUP is the restore's own refusal.
    if (!strxtools::isInside(wanted, backup)) continue;
    std::string held;
    bool found = false;
    for (const P<strx::CImageBackupRevisionInfo>& revision : info.getRevisionInfos())
      for (const P<strx::CImageBackupRevisionVolumeInfo>& volume : revision->getVolumeInfos()) {
        const std::string folder =
            trimmedPath(strxtools::hostPathOf(volume->getVolumeBackupFolderURI().toFilePath().toString()));
        found = found || folder == wanted;
        if (fs::path(folder).parent_path() == fs::path(wanted).parent_path())
          held += (held.empty() ? "" : ", ") + ("'" + fs::path(folder).filename().string() + "'");
      }
    if (!found)
      throw CToolError("'" + rest[i] + "' is no backed-up volume of '" + backup.string() +
                       "': name a volume folder of a revision, as REVISION/VOLUME_FOLDER" +
                       (held.empty() ? std::string() : " (that revision holds " + held + ")"));
  }
}

int run(const std::string& kind, const fs::path& backup, const fs::path& control, const std::vector<std::string>& rest,
        bool forceDismount, const std::string& pauseAfter) {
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
  if (kind == "volume") checkVolumeFolders(backup, rest);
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
  const int code = follow(pid, suffix);
  if (code == strxtools::exitItemErrors) tellRestoreErrors(control);
  return code;
}

int imageRestoreMain(int argc, char** argv) {
  bool forceDismount = false, served = false;
  std::string pauseAfter;
  strxtools::CToolOptions o("strx_image_restore",
                            "Writes a revision of an image backup back onto the machine: backed-up volumes onto "
                            "volumes, or whole disks with their partition tables, through a restore process of its "
                            "own; Ctrl-C asks the restore to stop.");
  o.usage("volume BACKUP CONTROL REVISION/VOLUME_FOLDER DEST_VOLUME [FOLDER DEST]... [OPTION]...")
      .usage("disk BACKUP CONTROL REVISION SOURCE_DISK_SIGNATURE DEST_DISK [REVISION SIGNATURE DEST]... [OPTION]...")
      .argument("BACKUP", "The image backup folder, the one holding the revision folders.")
      .argument("CONTROL", "The restore's control folder: it receives the parameters file imageRestoreParams.ini "
                           "and the restore log restoreLog.txt.")
      .argument("REVISION/VOLUME_FOLDER", "A revision, or a volume folder in it, relative to BACKUP "
                                          "(\"2026-12-27T10-00-00/<volume folder>\").")
      .argument("DEST_VOLUME, DEST_DISK",
                "A volume (\"\\\\?\\Volume{...}\\\") or a disk (\"\\\\.\\PhysicalDriveN\") of $WINSIM_ROOT/devices.ini; "
                "a loop device or an image file becomes one by a [disk.N] or [volume.NAME] entry there. A "
                "destination that holds BACKUP or CONTROL is refused before anything is written.")
      .argument("SOURCE_DISK_SIGNATURE", "The signature the revision's StorageSystemInfo.xml records for the disk.")
      .flag("--force-dismount", "Dismount a destination that is in use.", forceDismount)
      .option("--pause-after-steps", "N", "The restore process stops after N steps and waits to be killed (kill tests).",
              "", pauseAfter)
      .flag("--serve", "Run as the restore process this program starts for itself, with KIND and CONTROL as its "
                       "arguments (not for users).",
            served)
      .text("It prints \"restore process PID\", then \"progress P BYTES\" lines (not when the progress line shows "
            "them on the same terminal), then \"restored errors N\" (or \"aborted errors N\"); exit 1 also when the "
            "restore process is lost.");
  strxtools::progressOptions(o);
  o
      .environment("STRX_PASSWORD", "The password of the encrypted formats (stored into CONTROL).")
      .environment("WINSIM_ROOT", "The machine (required): its devices.ini names the destinations.")
      .example("strx_image_restore volume /mnt/backup/images /tmp/restore 2026-12-27T10-00-00/C '\\\\?\\Volume{2}\\'");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 2});
  if (served) {
    if (args.size() != 2) o.usageError("--serve takes KIND CONTROL");
    if (!pauseAfter.empty()) g_pauseAfterSteps = std::atoll(pauseAfter.c_str());
    return serve(args[0], args[1], forceDismount);
  }
  if (args[0] != "volume" && args[0] != "disk") o.usageError("unknown command '" + args[0] + "'");
  if (args.size() < 5) o.usageError("too few arguments");
  return run(args[0], fs::absolute(args[1]).lexically_normal(), fs::absolute(args[2]).lexically_normal(),
             std::vector<std::string>(args.begin() + 3, args.end()), forceDismount, pauseAfter);
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_image_restore", true, [&] { return imageRestoreMain(argc, argv); });
}
