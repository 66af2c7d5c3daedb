#pragma once
// Shared by the service core tests: a machine of the test's own with a
// service control folder C:\svc, file plans over C:\data with control
// folders and storages of their own, a log that the test can search, and
// peers that talk to the service's endpoints from other processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonCore.h"
#include "strx/BackupDaemonStatus.h"
#include "strx/BackupOptions.h"
#include "strx/BackupParams.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/BackupRules.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/Rule.h"
#include "strx/Schedule.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"

namespace strx {
// The status as a failure line shows it.
inline void PrintTo(const CBackupDaemonStatus& s, std::ostream* out) {
  *out << "{plan \"" << s.getActivePlanID().toUTF8() << "\", state " << s.getState() << ", pause reasons "
       << s.getPauseReasons() << (s.getAutoShutDownInfo() ? ", a shutdown announced}" : "}");
}
}  // namespace strx

namespace servicecoretest {

namespace fs = std::filesystem;
using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

// A peer (service_peer.py); prefix runs it through another program
// (setpriv).
class CPeerProcess : public strxtest::CChildProcess {
 public:
  CPeerProcess(const std::vector<std::string>& args, std::vector<std::string> prefix = {})
      : CChildProcess(argv(args, std::move(prefix))) {}

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args, std::vector<std::string> prefix) {
    prefix.push_back("/usr/bin/python3");
    prefix.push_back("servicecore/tests/service_peer.py");
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
  }
};

struct ServiceWorld : ::testing::Test {
  bool configLoaded = (strx::CAppConfig::get(), strx::CInternalEncrypt::get(), true);
  strxtest::CTestMachine machine;
  std::string data = machine.hostFolder("data"), svc = machine.hostFolder("svc");
  P<strx::CConfiguration> config;
  P<strx::CBackupParams> params = new strx::CBackupParams();
  basq::CLogCapture log;

  ServiceWorld() {
    machine.setEnv("TMPDIR", machine.hostFolder("tmp"));
    put(data + "/a/one.txt", "one");
    put(data + "/b/two.txt", std::string(70000, 't'));
    params->setUseShadowFileSystem(false);
    P<strx::CAppConfig> app = strx::CAppConfig::get();
    config = new strx::CConfiguration(strx::CConfiguration::WindowsPath(u"C:\\svc"), app->getIDForPaths(),
                                      app->getProductID(), u"std", u"1.0", String(), app->getIPCAppID(),
                                      strx::CConfiguration::WindowsPath());
    strx::CServiceTimings t;
    t.initialWait = CTimeSpan::zero();
    t.planActivationPollInterval = CTimeSpan::fromSeconds(1);
    t.fullPauseDelay = CTimeSpan::fromSeconds(2);
    t.sleepWakeDelay = CTimeSpan::fromSeconds(3);
    t.restoreAuthorizationTimeout = CTimeSpan::fromSeconds(2);
    config->setTimings(t);
  }
  // Records holding the text in their message.
  int count(const std::string& text) const {
    int n = 0;
    for (const basq::CLogRecord& r : log.records())
      if (r.message.toUTF8().find(text) != std::string::npos) ++n;
    return n;
  }

  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    strxtest::writeFile(path, text);
  }

  // A plan over C:\data with a control folder and storage of its own.
  P<strx::CBackupPlan> filePlan(const std::string& id) {
    machine.hostFolder("ctl-" + id);
    machine.hostFolder("st-" + id);
    P<strx::CBackupPlan> p(new strx::CBackupPlan(String(id)));
    p->setName(String("Plan " + id));
    P<strx::CBackupRules> rules(new strx::CBackupRules());
    rules->add(P<strx::CRule>(new strx::CRule(
        P<strx::CFileSet>(new strx::CFileSet(strx::CBackupPathSet(String(u"C:\\data")), u"*", strx::CFileSet::Recursive,
                                             strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive)),
        true)));
    p->setInclusionRules(rules);
    p->setControlFolder(String("C:\\ctl-" + id));
    p->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                       String("st-" + id), strx::CVolumeBasedURI(),
                       basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\"), false)))
                       .get());
    p->getOptions()->setReportType(strx::reportTypeShort);
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(String("C:\\ctl-" + id))));
    return p;
  }
  static void scheduleAt(strx::CBackupPlan& plan, CTime when) {
    basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(when);
    P<strx::CSchedule> schedule(new strx::CSchedule());
    schedule->setEnableTime(when - CTimeSpan::fromHours(1));
    schedule->getEntries().add(
        strx::CScheduleEntry(strx::CScheduleEntry::daily, f.hour, f.minute, f.second, basq::CTimeFields::monday, 1, 1));
    plan.setSchedule(schedule.get());
  }
  // Installs the plan's file in the service's plan folder.
  void install(const strx::CBackupPlan& plan) {
    P<strx::CBackupPlanDirectory> dir(new strx::CBackupPlanDirectory(config->getBackupPlansFolder()));
    dir->add(&plan);
  }
  std::string structlog(const std::string& id) {
    const std::string path = machine.hostFolder("ctl-" + id) + "/structlog.txt";
    return fs::exists(path) ? strxtest::readFile(path) : std::string();
  }
  // Waits for the text in the plan's log (FINISHED, ABORTED: a run's end).
  bool waitForStructlog(const std::string& id, const std::string& text,
                        strxtest::WaitBound bound = strxtest::defaultWaitBound) {
    return strxtest::waitFor(
        text + " in the log of " + id, [&] { return structlog(id); }, strxtest::containing(text), bound);
  }
  static std::string socketOf(const basq::CIPCAddress& a) { return a.getSocketPath().toUTF8(); }
  // Runs a peer to its end; its lines.
  static std::vector<std::string> peer(const std::vector<std::string>& args, std::vector<std::string> prefix = {}) {
    CPeerProcess p(args, std::move(prefix));
    std::vector<std::string> lines;
    for (std::string l = p.line(); !l.empty(); l = p.line()) lines.push_back(l);
    EXPECT_EQ(p.finish(), 0);
    return lines;
  }
};

// The service core in the test's process, its work loop on a thread.
struct CoreWorld : ServiceWorld {
  P<strx::CBackupDaemonCore> core;
  std::atomic<bool> running{false};
  std::thread loop;
  std::string workError;

  void start(strx::CBackupDaemonCore::Mode mode = strx::CBackupDaemonCore::InProcess) {
    core = new strx::CBackupDaemonCore(config.get(), params.get(), true, CTimeSpan::zero(), true, mode);
    core->init(nullptr);
  }
  // The service loop on a thread of its own, as the host runs it.
  void run() {
    running = true;
    loop = std::thread([this] {
      try {
        while (running) core->work();
      } catch (const std::exception& e) {
        workError = e.what();
      }
    });
  }
  ~CoreWorld() override {
    running = false;
    if (loop.joinable()) loop.join();
    core = nullptr;
  }
  std::string control() const { return socketOf(config->getDaemonIPCAddress()); }
  static std::vector<nlohmann::json> parsed(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines) out.push_back(l == "held" ? nlohmann::json("held") : nlohmann::json::parse(l));
    return out;
  }
  strx::CBackupDaemonStatus status() { return core->getPublishedStatus(); }
  static std::vector<std::string> setpriv() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The folders down to the machine's run folder opened to others, so that
  // peers run as nobody reach the service's sockets.
  void openRunFolderToOthers() {
    for (fs::path p = machine.root(); p != p.root_path(); p = p.parent_path())
      if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
    ::chmod((machine.root() / "run").c_str(), 0755);
  }
};

}  // namespace servicecoretest
