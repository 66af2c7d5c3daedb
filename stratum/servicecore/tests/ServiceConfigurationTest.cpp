#include <gtest/gtest.h>

#include "strx/AppConfig.h"
#include "strx/DaemonInfo.h"
#include "strx/DefaultFolders.h"
#include "strx/ServiceConfiguration.h"
#include "strxtest/RunTool.h"
#include "strxtest/TestMachine.h"

using basq::CTimeSpan;
using basq::String;
using strx::CConfiguration;

namespace {

basq::P<CConfiguration> make(const String& appID, const CConfiguration::WindowsPath* folder = nullptr) {
  return folder ? new CConfiguration(*folder, u"strx", u"prod", u"std", u"1.0", u"https://api", appID,
                                     CConfiguration::WindowsPath(u"C:\\app"))
                : new CConfiguration(u"strx", u"prod", u"std", u"1.0", u"https://api", appID,
                                     CConfiguration::WindowsPath(u"C:\\app"));
}

}  // namespace

TEST(ServiceConfiguration, FoldersAndAddressesComeFromTheControlFolderAndTheApplicationID) {
  strxtest::CTestMachine machine;
  machine.write("folders.ini", "[csidl]\n35=" + machine.hostFolder("programdata") + "\n");  // common application data
  const CConfiguration::WindowsPath missing(u"C:\\nowhere\\control");
  basq::P<CConfiguration> c = make(u"app", &missing);
  EXPECT_EQ(c->getBackupPlansFolder().toString(), u"C:\\nowhere\\control\\plans");
  EXPECT_EQ(c->getEnableStealthFilePath().toString(), u"C:\\nowhere\\control\\enableStealth");
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "nowhere")) << "nothing is made";
  const CConfiguration::WindowsPath byDefault = strx::getDefaultBackupDaemonControlFolder(u"strx");
  EXPECT_EQ(make(u"app")->getControlFolder().toString(), byDefault.toString());
  basq::P<CConfiguration> same = make(u"app"), other = make(u"other");
  using Getter = basq::CIPCAddress (CConfiguration::*)() const;
  const std::pair<Getter, const char*> addresses[] = {
      {&CConfiguration::getDaemonIPCAddress, "control"},
      {&CConfiguration::getDaemonStatusIPCAddress, "dmnStatus"},
      {&CConfiguration::getPauseDaemonIPCAddress, "pause"},
      {&CConfiguration::getDaemonDisableStealthIPCAddress, "disableStealth"},
      {&CConfiguration::getDaemonVisibleProcessInfoIPCAddress, "visProcInfo"},
  };
  for (const auto& [get, name] : addresses) {
    EXPECT_TRUE(((*c).*get)() == basq::CIPCAddress(u"app", String(name), true)) << name;
    EXPECT_TRUE(((*same).*get)() == ((*c).*get)()) << name;
    EXPECT_FALSE(((*other).*get)() == ((*c).*get)()) << name;
  }
  EXPECT_EQ(c->getDaemonFullPauseDelay(), CTimeSpan::fromMinutes(5));
  EXPECT_EQ(c->getPlanActivationPollInterval(), CTimeSpan::fromMinutes(5));
  c->setPlanActivationPollInterval(CTimeSpan::fromSeconds(7));
  EXPECT_EQ(c->getPlanActivationPollInterval(), CTimeSpan::fromSeconds(7));
  EXPECT_EQ(c->getDaemonFullPauseDelay(), CTimeSpan::fromMinutes(5));
  EXPECT_EQ(c->getRemoteClientSettings().get(), c->getRemoteClientSettings().get());
  EXPECT_EQ(c->getRemoteClientSettings()->getClientProductID(), u"prod");
}

TEST(ServiceConfiguration, TimingsAreReadFromTheServiceSettingsFile) {
  strxtest::CTestMachine machine;
  const std::string folder = machine.hostFolder("svc");
  const CConfiguration::WindowsPath svc(u"C:\\svc");
  basq::P<CConfiguration> c = make(u"app", &svc);
  c->loadServiceSettings();
  EXPECT_EQ(c->getTimings().initialWait, CTimeSpan::fromMinutes(5)) << "no file: the defaults";
  strxtest::writeFile(folder + "/service.ini",
                      "[timings]\ninitialWait=0\nfullPauseDelay=2\nplanActivationPollInterval=1\nhang=9\n");
  c->loadServiceSettings();
  EXPECT_EQ(c->getTimings().initialWait, CTimeSpan::zero());
  EXPECT_EQ(c->getDaemonFullPauseDelay(), CTimeSpan::fromSeconds(2));
  EXPECT_EQ(c->getPlanActivationPollInterval(), CTimeSpan::fromSeconds(1));
  EXPECT_EQ(c->getTimings().hang, CTimeSpan::fromSeconds(9));
  EXPECT_EQ(c->getTimings().sleepWakeDelay, CTimeSpan::fromSeconds(30));
  EXPECT_TRUE(c->getRunGateFilePath().isEmpty()) << "no run gate by default";
  strxtest::writeFile(folder + "/service.ini", "[testing]\nrunGate=gate\n");
  c->loadServiceSettings();
  EXPECT_EQ(c->getRunGateFilePath().toString(), u"C:\\svc\\gate");
  for (const char* bad : {"..", "a\\b", "a/b", "D:gate"}) {
    strxtest::writeFile(folder + "/service.ini", std::string("[testing]\nrunGate=") + bad + "\n");
    try {
      c->loadServiceSettings();
      ADD_FAILURE() << bad;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("run gate"), std::string::npos) << bad;
    }
  }
  for (const char* bad : {"-1", "ten", "1.5"}) {
    strxtest::writeFile(folder + "/service.ini", std::string("[timings]\nnoWork=") + bad + "\n");
    try {
      c->loadServiceSettings();
      ADD_FAILURE() << bad;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("noWork"), std::string::npos) << bad;
    }
  }
}

TEST(ServiceConfiguration, TheServiceIdentityComesFromTheProductConfiguration) {
  basq::P<strx::CAppConfig> app = strx::CAppConfig::get();
  basq::P<snlx::CDaemonInfo> info = strx::makeBackupDaemonInfo(CConfiguration::WindowsPath(u"C:\\app\\svc.exe"));
  EXPECT_EQ(info->getDefaultID(), app->getDaemonID());
  EXPECT_EQ(info->getDisplayName(), app->getDaemonName());
  EXPECT_EQ(info->getDescription(), app->getDaemonDescription());
  EXPECT_EQ(info->getExePath().toString(), u"C:\\app\\svc.exe");
  EXPECT_TRUE(info->getAutoStart());
  EXPECT_TRUE(info->getNeedsAdminAccess());
  EXPECT_TRUE(info->getNeedsLANAccess());
}
