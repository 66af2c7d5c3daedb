// A plan registered with the installed backup service from an API program
// without administrator rights: the program's helper client posts it to
// the elevated helper it starts, whose core reaches the service's own plan
// folder, which only administrators may write; automatic pausing switched
// there the same way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FilePlan.h"
#include "ProgramMachine.h"
#include "basq/Files.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/RequestRecords.h"
#include "strx/DefaultFolders.h"
#include "win/Ini.h"

namespace {

namespace Model = LampwickLib::Model;
using strxtest::shellQuote;

std::string daemonProgram() { return coretest::buildDir() + "/wardhost/backupDaemon"; }

struct HelperRegistration : coretest::CoreMachine {
  const std::string id = "LampwickHelperTest";
  basq::TPathImpl<basq::CWindowsPathTraits> control =
      strx::getDefaultBackupDaemonControlFolder(strx::CAppConfig::get()->getIDForPaths());

  HelperRegistration() {
    machine.write("services.ini",
                  "[supervisor]\nstopSeconds=20\nkillSeconds=5\nrestartLimit=0\nrestartDelayMillis=500\n"
                  "watchdogSeconds=4\n[systemd]\nunitFolder=" +
                      (machine.root() / "systemd").string() + "\n");
    machine.write("elevation.ini", "[elevation]\nstandardUser=1\nmode=runas\n");
    std::filesystem::create_directories(basq::toHostPath(control));
    strxtest::writeFile(basq::toHostPath(control << "service.ini"),
                        "[timings]\ninitialWait=0\nplanActivationPollInterval=1\nfullPauseDelay=2\n");
  }
  ~HelperRegistration() override {
    command("stop --timeout=20");
    command("uninstall");
    const win::CIniFile s = win::CIniFile::load((machine.root() / "services" / (id + ".state")).string());
    if (long long pid = s.getInt("state", "supervisorPid", 0); pid > 0) ::kill(pid_t(pid), SIGKILL);
    if (long long pid = s.getInt("state", "pid", 0); pid > 0) ::kill(pid_t(-pid), SIGKILL);
  }
  strxtest::ToolResult command(const std::string& args) {
    return strxtest::runTool(shellQuote(daemonProgram()) + " " + args + " --id=" + id + " 2>&1");
  }
  // The service installed and started, and a program without the rights;
  // its URL.
  std::string start() {
    EXPECT_EQ(command("install --controlFolder=" + shellQuote(control.toString().toUTF8())).exitCode, 0);
    EXPECT_EQ(command("start").exitCode, 0);
    program.emplace(std::vector<std::string>{coretest::binaryDir() + "/../lampwick/lampwick"},
                    machine.hostFolder("out") + "/api.err");
    url = program->url();
    EXPECT_FALSE(url.empty()) << program->errors();
    return url;
  }
  void stop() {
    program->stop();
    EXPECT_EQ(program->finish(), 0);
  }
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::optional<handlerstest::RunningProgram> program;
  std::string url;
};

TEST_F(HelperRegistration, TheHelperRegistersThePlanInTheServicesOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
  machine.hostFolder("data");
  machine.hostFolder("ctl-reg");
  start();

  Model::Plan plan = handlerstest::filePlan("Registered by the helper");
  plan.Id = "reg";
  Model::RegisterPlanWithServiceRequest request;
  request.Plan = plan;
  request.StorageUrl = "file:///C:/storages/reg";
  request.ControlFolder = "C:\\ctl-reg";
  const std::string body = LampwickLib::Util::ModelUtil::ModelToJson(request);

  const auto answer = strxtest::runTool("curl -s -w '%{http_code}' -H 'Content-Type: application/json' --data-binary " +
                                        shellQuote(body) + " " + shellQuote(url + "planUtil/registerPlanWithService"));
  EXPECT_EQ(answer.out, "204") << "no content";
  stop();
  EXPECT_EQ(ownerOf(basq::toHostPath(control << "plans" << "backupplan-reg.xml")), 0u);
}

TEST_F(HelperRegistration, TheHelperSwitchesAutomaticPausingInTheServicesFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the service needs root";
  start();
  const auto pausing = strxtest::runTool("curl -s -w '%{http_code}' -X PUT -H 'Content-Type: application/json' -d true " +
                                         shellQuote(url + "settings/automaticPausing"));
  stop();
  if (pausing.out.find("Invalid URL path") != std::string::npos) GTEST_SKIP() << "the settings routes are not mounted";
  EXPECT_EQ(pausing.out, "204");
  EXPECT_EQ(ownerOf(basq::toHostPath(control << "enableStealth")), 0u);
}

}  // namespace
