// The service side of the README's service run: activates a plan in the
// installed service's plan folder (the administrator's controller), and follows the service and the plan
// until the plan's run has ended.
//
//   strx_serviceplan put SERVICE_CONTROL SOURCE STORAGE PLAN_CONTROL SECONDS
//       a data-based plan "sample" of the folder SOURCE into the local
//       storage STORAGE, with its state in PLAN_CONTROL, due daily at the
//       first whole minute at least SECONDS from now (a schedule keeps
//       minutes; the service runs it then, and "due at" prints it); its
//       password as strx_backup takes it
//   strx_serviceplan watch SERVICE_CONTROL PLAN_CONTROL [MAX_SECONDS]
//       prints each change of the service status and of the plan's
//       progress until the plan's log has a run that ended after the watch
//       began (FINISHED or ABORTED; a run that rewrote the log counts with
//       all it wrote), then "summary PATH" of its report;
//       exit code 1 when MAX_SECONDS (default 600) pass first
//   strx_serviceplan control
//       prints the service control folder that the API program's
//       configuration names (the machine's default one), a host path
//
// Folders are host paths; the machine is $WINSIM_ROOT's, drive C: its "/".
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ToolCommon.h"
#include "ToolServiceStatus.h"
#include "ToolPassword.h"
#include "basq/Thread.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupPlan.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/BackupRules.h"
#include "strx/DefaultFolders.h"
#include "strx/BackupStatusServer.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/Rule.h"
#include "strx/Schedule.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"

namespace fs = std::filesystem;
using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

// The client wants a listener; the watch reads the status it keeps.
struct CQuietListener : basq::CBase, virtual strx::CBackupDaemonStatusClient::IListener {
  void onStatusChanged(const strx::CBackupDaemonStatus&) override {}
  void onStatusError(const basq::CError&) override {}
};

P<strx::CConfiguration> serviceConfiguration(const fs::path& serviceControl) {
  P<strx::CAppConfig> app = strx::CAppConfig::get();
  return new strx::CConfiguration(strx::CConfiguration::WindowsPath(strxtools::windowsPathOf(serviceControl)),
                                  app->getIDForPaths(), app->getProductID(), app->getEdition(), app->getVersion(),
                                  app->getBackupAPIURL(), app->getIPCAppID(), strx::CConfiguration::WindowsPath());
}

int put(const fs::path& serviceControl, const fs::path& source, const fs::path& storage, const fs::path& control,
        int seconds) {
  fs::create_directories(storage);
  fs::create_directories(control);
  P<strx::CBackupPlan> plan(new strx::CBackupPlan(u"sample"));
  plan->setName(u"sample");
  plan->getOptions()->initWithDefaultsForNewPlan(nullptr);
  P<strx::CBackupRules> rules(new strx::CBackupRules());
  rules->add(P<strx::CRule>(new strx::CRule(
      P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(strxtools::windowsPathOf(source)), u"*",
                                           strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                           strx::CFileSet::CaseInsensitive)),
      true)));
  plan->setInclusionRules(rules);
  const String controlFolder = strxtools::windowsPathOf(control);
  plan->setControlFolder(controlFolder);
  plan->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                        String::fromUTF8(storage.filename().string()), strx::CVolumeBasedURI(),
                        strxtools::folderURI(storage.parent_path())))
                        .get());
  // The plan file keeps the minute of the day only. The first whole minute
  // at or after the time asked for lies after this one, so after the
  // minute of any earlier run too, which the service counts as done.
  const CTime now = CTime::now();
  const int64_t minute = 60 * int64_t(1000000);
  const int64_t asked = (now + CTimeSpan::fromSeconds(std::max(seconds, 1))).toMicros();
  const CTime due = CTime::fromMicros((asked + minute - 1) / minute * minute);
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(due);
  P<strx::CSchedule> schedule(new strx::CSchedule());
  schedule->setEnableTime(now - CTimeSpan::fromHours(1));
  schedule->getEntries().add(
      strx::CScheduleEntry(strx::CScheduleEntry::daily, f.hour, f.minute, 0, basq::CTimeFields::monday, 1, 1));
  plan->setSchedule(schedule.get());
  strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(strxtools::storagePassword()),
                            strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(controlFolder)));
  // As an administrator's program activates a plan: its file in the
  // service's plan folder, and a reload asked of the service when it runs.
  P<strx::CConfiguration> config = serviceConfiguration(serviceControl);
  strx::createBackupDaemonController_Admin(config.get())->activateBackupPlanAdmin(plan.get());
  // The time without its seconds: what the service runs it at.
  std::printf("plan sample due at %s\n", f.toISODateTime(false).toUTF8().substr(0, 16).c_str());
  return 0;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newest report folder's summary.
std::string newestSummary(const fs::path& control) {
  fs::path best;
  long long bestNumber = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(control / "reports", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const long long n = std::stoll(name); n > bestNumber) bestNumber = n, best = e.path() / "summary.txt";
  }
  return best.string();
}

int watch(const fs::path& serviceControl, const fs::path& control, int maxSeconds) {
  P<strx::CConfiguration> config = serviceConfiguration(serviceControl);
  P<strx::CBackupDaemonStatusClient> service(new strx::CBackupDaemonStatusClient(config->getDaemonStatusIPCAddress(), P<CQuietListener>(new CQuietListener()).get()));
  P<strx::IBackupPlanStatusChecker> checker =
      strx::CBackupPlanStatusCheckerFactory::createChecker(u"sample", strx::backupFormatStandard,
                                                           strxtools::windowsPathOf(control));
  P<strx::CBackupStatusClient> plan(new strx::CBackupStatusClient(checker->getStatusIPCAddress(), nullptr));
  const std::string logAtStart = readAll(control / "structlog.txt");
  const CTime end = CTime::now() + CTimeSpan::fromSeconds(maxSeconds);
  std::string lastService, lastPlan;
  while (CTime::now() < end) {
    const strx::CBackupDaemonStatus s = service->getStatus();
    const std::string serviceLine = strxtools::serviceStatusLine(s);
    if (serviceLine != lastService) std::printf("%s\n", (lastService = serviceLine).c_str());
    strx::CBackupStatus p;
    plan->getZaravoZedgress(p);
    // The sizes are -1 until the run has counted them.
    const auto bytes = [](int64_t n) { return n < 0 ? std::string("?") : std::to_string(n); };
    const std::string planLine =
        !plan->isBackupRunning() ? "plan sample: not running"
        : p.getFileSizeDone() < 0 && p.getTotalFileSizeSum() < 0
            ? "plan sample: running, its size not yet counted"
            : "plan sample: " + bytes(p.getFileSizeDone()) + " of " + bytes(p.getTotalFileSizeSum()) + " bytes";
    if (planLine != lastPlan) std::printf("%s\n", (lastPlan = planLine).c_str());
    std::fflush(stdout);
    // A run that truncates the log starts it anew: all of it is new then.
    const std::string log = readAll(control / "structlog.txt");
    const std::string added = log.compare(0, logAtStart.size(), logAtStart) == 0 ? log.substr(logAtStart.size()) : log;
    for (const char* ending : {"FINISHED", "ABORTED"})
      if (added.find(ending) != std::string::npos) {
        std::printf("run %s\nsummary %s\n", ending, newestSummary(control).c_str());
        return 0;
      }
    basq::CThread::sleep(500);
  }
  std::fprintf(stderr, "strx_serviceplan: the run did not end within %d s\n", maxSeconds);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_serviceplan", false, [&] {
    strxtools::CToolOptions o("strx_serviceplan", "Puts a sample plan into the installed backup service and follows "
                                                  "the service and the plan until the plan's run has ended.");
    o.usage("put SERVICE_CONTROL SOURCE STORAGE PLAN_CONTROL SECONDS")
        .usage("watch SERVICE_CONTROL PLAN_CONTROL [MAX_SECONDS]")
        .usage("control")
        .argument("put", "Activates a data-based plan \"sample\" of the folder SOURCE into the local storage STORAGE, "
                         "its state in PLAN_CONTROL, due daily SECONDS from now; its password as strx_backup takes "
                         "it.")
        .argument("watch", "Prints each change of the service status and of the plan's progress until the plan's log "
                           "has a run that ended after the watch began, then \"summary PATH\" of its report; exit 1 "
                           "when MAX_SECONDS (default 600) pass first.")
        .argument("control", "Prints the service control folder that the API program's configuration names (the "
                             "machine's default one), as a host path.")
        .text("Folders are host paths; the machine is $WINSIM_ROOT's, drive C: its \"/\".")
        .environment("STRX_PASSWORD", "The plan's storage password (put).")
        .environment("WINSIM_ROOT", "The machine the service runs on (required).")
        .exitCodes({{"0", "done: the plan is in, or its run ended"},
                    {"1", "refused, or the run did not end in time"},
                    {"2", "the command line was wrong"}})
        .example("strx_serviceplan watch /srv/control /srv/plan 900");
    const std::vector<std::string> args = o.parse(argc, argv, {.min = 1, .max = 6});
    strx::CAppConfig::get();
    strx::CInternalEncrypt::get();
    const std::string& verb = args[0];
    if (verb == "put" && args.size() == 6) return put(args[1], args[2], args[3], args[4], std::atoi(args[5].c_str()));
    if (verb == "control" && args.size() == 1) {
      std::printf("%s\n",
                  basq::toHostPath(strx::getDefaultBackupDaemonControlFolder(strx::CAppConfig::get()->getIDForPaths()))
                      .c_str());
      return 0;
    }
    if (verb == "watch" && args.size() >= 3 && args.size() <= 4)
      return watch(args[1], args[2], args.size() == 4 ? std::atoi(args[3].c_str()) : 600);
    o.usageError(verb == "put" || verb == "watch" || verb == "control" ? "wrong arguments for " + verb : "unknown command '" + verb + "'");
  });
}
