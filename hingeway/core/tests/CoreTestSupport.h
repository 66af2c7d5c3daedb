#pragma once
// Shared by the core's tests: the configuration of the build's product
// folder, loaded before any test machine hides it; API processes of their
// own (the peer program); a machine whose drive D: shows the host's folders
// so that those processes find the build's configuration too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "basq/Path.h"
#include "basq/Thread.h"
#include "hgwy/ApiCore.h"
#include "hgwy/JsonText.h"
#include "hgwy/LongTask.h"
#include "hgwy/ProcessInitializers.h"
#include "hgwy/StatusClients.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/RestoreClient.h"
#include "strx/Rule.h"
#include "strx/Schedule.h"
#include "strx/SecretFiles.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/ImageProgramMachine.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"

namespace coretest {

namespace fs = std::filesystem;
using nlohmann::json;

// The application folder of this process: the build's product folder.
inline bool loadConfiguration() {
  static const bool loaded = [] {
    hgwy::AppConfigInitializer::ensureInitialized(basq::String());
    strx::CAppConfig::get();
    strx::CInternalEncrypt::get();
    return true;
  }();
  return loaded;
}

inline std::string binaryDir() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return dir ? dir : ".";
}
inline std::string buildDir() { return (fs::path(binaryDir()) / "..").lexically_normal().string(); }
inline std::string peerProgram() { return binaryDir() + "/hgwy_core_peer"; }

// The backup program's run of source into storage in that format, on a
// machine of its own whose C: is the host's "/"; environment ("NAME=value
// ") goes before it.
inline std::string backupToolCommand(const std::string& source, const std::string& storage,
                                     const std::string& controlFolder, const std::string& format,
                                     const std::string& environment = std::string()) {
  return "env -u WINSIM_ROOT " + environment + strxtest::shellQuote(buildDir() + "/tools/strx_backup") + " " +
         strxtest::shellQuote(source) + " " + strxtest::shellQuote(storage) + " " +
         strxtest::shellQuote(controlFolder) + " --format " + format + " >/dev/null";
}

// The text of what the call throws.
template <class F>
std::string errorText(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// What the task's last status said, for a failure line.
inline std::string taskStatus(hgwy::LongTask& task) {
  std::string out = "action \"" + task.getAction() + "\", progress " + std::to_string(task.getProgress());
  const std::string question = task.getUserMessageToConfirm();
  if (!question.empty()) out += ", asking \"" + question + "\"";
  return out + (task.isFinished() ? ", finished" : ", not finished");
}

// Polls the task as the API program does until it says it is finished.
inline bool waitUntilFinished(hgwy::LongTask& task, strxtest::WaitBound bound = strxtest::defaultWaitBound) {
  return strxtest::waitFor(
      "the task to finish",
      [&] {
        task.updateCachedStatusInfo();
        return task.isFinished();
      },
      [&] { return taskStatus(task); }, bound);
}

// The receiver's status as the interface reads it.
inline json statusOf(hgwy::BackupServiceStatusReceiver& receiver) {
  return json::parse(Ziza::toJsonText(receiver.getServiceStatus()->toJson()));
}

// Waits until the receiver has a status it did not give yet.
inline bool waitForChange(hgwy::BackupServiceStatusReceiver& receiver) {
  return strxtest::waitFor(
      "a status change", [&] { return receiver.hasNewStatus(); },
      [] { return std::string("no change since the last status read"); });
}

// Waits for a new status that done accepts; each new status is read (and
// so seen) once, one that done refuses is dropped.
inline bool waitForNewStatus(hgwy::BackupServiceStatusReceiver& receiver, const std::string& what,
                             const std::function<bool(const json&)>& done) {
  std::string last = "no new status";
  return strxtest::waitFor(
      "a new status: " + what,
      [&] {
        if (!receiver.hasNewStatus()) return false;
        const json s = statusOf(receiver);
        last = s.dump();
        return done(s);
      },
      [&] { return last; });
}

// Follows a restore to its end as a restore task does: work() reads what
// the restore thread sent.
inline bool waitUntilRestoreFinished(strx::CRestoreClient& client,
                                     strxtest::WaitBound bound = strxtest::defaultWaitBound) {
  return strxtest::waitFor(
      "the restore to finish",
      [&] {
        client.work();
        return client.isFinished();
      },
      [&] {
        return "progress " + std::to_string(client.getProgress()) + ", " + std::to_string(client.getErrorCount()) +
               " errors, not finished";
      },
      bound);
}

// Starts a backup of the plan through the service and waits for the run's
// own record: one report more, with its end. The run's process writes the
// report last, so it is then waited out too (nothing starts the plan again
// meanwhile); the status endpoint alone can be caught closed before a run
// opened it.
template <class Core>
::testing::AssertionResult backUpAndWaitForTheReport(Core& core, const std::string& planId, int seconds = 600) {
  const size_t before = core.listPlanReports(basq::String(planId)).size();
  const auto status = core.createPlanStatusChecker(planId);
  core.startBackup(planId);
  const strxtest::WaitBound bound = std::chrono::seconds(seconds);
  if (!strxtest::waitFor(
          "more than " + std::to_string(before) + " reports of the plan " + planId,
          [&] { return core.listPlanReports(basq::String(planId)).size(); }, [&](size_t n) { return n > before; },
          bound))
    return ::testing::AssertionFailure() << "no report of the run of " << planId;
  if (!strxtest::waitFor(
          "the run of " + planId + " to end after its report (running)",
          [&] { return status->isBackupCurrentlyRunning(); }, [](bool running) { return !running; }, bound))
    return ::testing::AssertionFailure() << "the run of " << planId << " still runs after its report";
  return ::testing::AssertionSuccess();
}

// An API process: "serve" with its options, prefixed by another program
// (setpriv) when given.
class CorePeer : public strxtest::CChildProcess {
 public:
  CorePeer(const json& options, std::vector<std::string> prefix = {}, const std::string& errFile = std::string())
      : CChildProcess(argv(options, std::move(prefix)), errFile) {}

  // The next line, parsed; null when the process ended.
  json next() {
    const std::string l = line();
    return l.empty() ? json() : json::parse(l);
  }
  // The answer of one command; interface messages met on the way are kept.
  json call(const std::string& command) {
    send(command + "\n");
    for (json l = next(); !l.is_null(); l = next()) {
      if (l.contains("message"))
        messages.push_back(l["message"]);
      else
        return l;
    }
    return json();
  }
  // Waits for the next interface message (null when the process ended).
  json message() {
    if (!messages.empty()) {
      json m = messages.front();
      messages.erase(messages.begin());
      return m;
    }
    for (json l = next(); !l.is_null(); l = next())
      if (l.contains("message")) return l["message"];
    return json();
  }
  std::vector<json> messages;

 private:
  static std::vector<std::string> argv(const json& options, std::vector<std::string> prefix) {
    prefix.push_back(peerProgram());
    prefix.push_back("serve");
    prefix.push_back(options.dump());
    return prefix;
  }
};

// A machine of the test's own on which API processes run: C: is the
// test's, D: the host's root (the build's configuration, the programs).
// What the core tests vary of an API core's init; the rest is the same for
// all: English, the build's product folder, the normal go target, the
// machine's log folder, the configuration's version.
struct CoreOptions {
  // The suffix of the per-user IPC server, one per fixture.
  std::u16string ipcSuffix;
  // The backup service runs inside the test's process.
  bool serviceInProcess = false;
  bool inAppChannel = true;
  // The admin helper starts no per-user IPC server of its own.
  bool adminHelper = true;
};

struct CoreMachine : ::testing::Test {
  bool configLoaded = loadConfiguration();
  strxtest::CTestMachine machine;
  std::string logs = machine.hostFolder("logs");

  CoreMachine() {
    machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\n");
    machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") + "\n");
    machine.setEnv("TMPDIR", machine.hostFolder("tmp"));
    machine.setEnv("HOME", machine.hostFolder("home"));
    machine.setEnv("XDG_DATA_HOME", machine.hostFolder("home/.local/share"));
    machine.setEnv("XDG_RUNTIME_DIR", machine.hostFolder("run"));
    ::chmod(machine.hostFolder("run").c_str(), 0700);
  }
  // Starts the core on this machine as the options say.
  void initCore(hgwy::ApiCore& core, const CoreOptions& o) const {
    core.init(u"en", basq::String(), Ziza::UiGoTarget::Normal(), o.serviceInProcess, basq::String(),
              basq::String(windowsPathOf(logs)), basq::String(o.ipcSuffix), basq::String(), o.inAppChannel,
              o.adminHelper);
  }
  // A host path as the Windows path that reaches it.
  static std::string windowsPathOf(const std::string& host) { return basq::fromHostPath(host).toString().toUTF8(); }
  json options(const std::string& suffix) const {
    return json{{"appDir", windowsPathOf(buildDir())}, {"suffix", suffix}, {"logFolder", windowsPathOf(logs)}};
  }
};

// A file plan over the source folder into the storage folder's child
// "backup", with its own control folder (Windows paths).
inline basq::P<strx::CBackupPlan> makeFilePlan(const std::string& id, const std::string& source,
                                               const std::string& storageParent, const std::string& control) {
  basq::P<strx::CBackupPlan> p(new strx::CBackupPlan(basq::String(id)));
  p->setName(basq::String("Plan " + id));
  basq::P<strx::CBackupRules> rules(new strx::CBackupRules());
  rules->add(basq::P<strx::CRule>(new strx::CRule(
      basq::P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(basq::String(source)), u"*",
                                                 strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                                 strx::CFileSet::CaseInsensitive)),
      true)));
  p->setInclusionRules(rules);
  p->setControlFolder(basq::String(control));
  p->setLocation(basq::P<strx::IBackupLocation>(
                     new strx::CFileSystemBackupLocation(
                         u"backup", strx::CVolumeBasedURI(),
                         basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(storageParent)), false)))
                     .get());
  p->getOptions()->setReportType(strx::reportTypeShort);
  strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                            strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(basq::String(control))));
  return p;
}

// A daily schedule at the local time of `when`, enabled an hour before it.
inline void scheduleAt(strx::IBackupPlanBase& plan, basq::CTime when) {
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(when);
  basq::P<strx::CSchedule> schedule(new strx::CSchedule());
  schedule->setEnableTime(when - basq::CTimeSpan::fromHours(1));
  schedule->getEntries().add(
      strx::CScheduleEntry(strx::CScheduleEntry::daily, f.hour, f.minute, f.second, basq::CTimeFields::none, 1, 1));
  plan.setSchedule(schedule.get());
}

// The backup program's image of a 1 MiB volume of random bytes on a disk
// image with a real partition table.
struct ImageBackup {
  std::string bytes;
  std::string folder;
  std::string disk;  // the disk image it was on
};

inline ImageBackup makeImageBackup(strxtest::TempDir& dir) {
  const std::string machine = dir.file("machine"), disk = dir.file("disk.img");
  strxtest::makePartitionedDisk(disk, "4M", "label: dos\nstart=2048, size=2048, type=7\n");
  ImageBackup backup{std::string(1 << 20, '\0'), dir.file("backup"), disk};
  std::mt19937 rng(58);
  for (char& c : backup.bytes) c = static_cast<char>(rng());
  {
    std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f.write(backup.bytes.data(), static_cast<std::streamsize>(backup.bytes.size()));
  }
  const std::string id = "\\\\?\\Volume{00000058-0000-0000-0000-0000000000fa}\\";
  strxtest::writeImageProgramMachine(machine, disk, {{"a", id, 1 << 20, 1 << 20, ""}});
  const strxtest::ToolResult r = strxtest::runTool(
      strxtest::imageProgramRun(buildDir() + "/tools/strx_image", machine, backup.folder, dir.file("control"), {id}));
  EXPECT_EQ(r.exitCode, 0);
  return backup;
}

// count bytes of the file from offset (zeros past its end).
inline std::string bytesAt(const std::string& file, int64_t offset, size_t count) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(offset);
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  return out;
}

}  // namespace coretest
