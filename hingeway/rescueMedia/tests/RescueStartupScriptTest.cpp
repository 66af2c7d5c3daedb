#include <gtest/gtest.h>

#include <filesystem>

#include "RescueTestMachine.h"
#include "hgwy/RMBLibraryCreatorThread.h"

namespace {

using namespace rescuetest;

struct ScriptCase {
  const char* name;
  bool explicitDrivers;
  bool restart;
  const char* locale;
  std::string expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

const std::string kHead = "@ECHO OFF\r\nECHO Starting rescue environment ...\r\nwpeinit\r\n";
const std::string kDrivers =
    "ECHO Loading drivers ...\r\ndrvload.exe X:\\Windows\\inf\\hal.inf >NUL 2>&1\r\n"
    "drvload.exe X:\\Windows\\inf\\cpu.inf >NUL 2>&1\r\n"
    "for %%i in (X:\\Windows\\inf\\oem*.inf) do drvload.exe %%i >NUL 2>&1\r\n"
    "for %%i in (X:\\Windows\\inf\\net*.inf) do drvload.exe %%i >NUL 2>&1\r\n"
    "drvload.exe X:\\Windows\\inf\\usb.inf >NUL 2>&1\r\ndrvload.exe X:\\Windows\\inf\\usbstor.inf >NUL 2>&1\r\n"
    "drvload.exe X:\\Windows\\inf\\msports.inf >NUL 2>&1\r\n";
const std::string kServices =
    "ECHO Try to start services ...\r\nwpeutil InitializeNetwork /NoWait\r\nnet start eaphost\r\n"
    "net start dot3svc\r\nECHO Starting rescue software ...\r\n";
const std::string kStart = "\r\nSTART /WAIT x:\\windows\\vorlane_backup_rescue\\\"Vorlane Backup.exe\"\r\nECHO Restarting ...\r\n";
const std::string kReg = "reg add \"HKCU\\Software\\Vorlane\\Vorlane Backup\" /v startupLocaleID /t REG_SZ /d ";

class StartupScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(StartupScript, ReplacesStartnetCmd) {
  RescueTestMachine machine(false);
  const ScriptCase& c = GetParam();
  std::filesystem::create_directories(machine.c("w/mount/windows/system32"));
  strxtest::writeFile(machine.c("w/mount/windows/system32/startnet.cmd"), "wpeinit\r\n");
  basq::P<RecordingListener> listener(new RecordingListener);
  basq::P<CreatorThread> thread(new CreatorThread(nullptr, listener.get(), nullptr, nullptr));
  thread->setWorkFolder("C:\\w");
  IsoConfiguration config;
  config.setExplicitlyLoadDrivers(c.explicitDrivers);
  config.setRestartAfterExit(c.restart);
  config.setStartupLocaleId(basq::String::fromUTF8(c.locale));
  ASSERT_TRUE(thread->insertAutoStartStep(config));
  EXPECT_EQ(strxtest::readFile(machine.c("w/mount/windows/system32/startnet.cmd")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, StartupScript,
    ::testing::Values(
        ScriptCase{"NoLocale", false, true, "", kHead + kServices + kStart + "exit\r\n"},
        ScriptCase{"LocaleAndExplicitDrivers", true, true, "pt-BR",
                   kHead + kDrivers + kServices + kReg + "\"pt-BR\"\r\n" + kStart + "exit\r\n"},
        ScriptCase{"PromptInsteadOfRestart", false, false, "de", kHead + kServices + kReg + "\"de\"\r\n" + kStart + "@ECHO ON\r\n"},
        // A text that would end the quotes of the reg line is left out.
        ScriptCase{"LocaleThatIsNoLanguageTag", false, true, "de\" & format c: & \"",
                   kHead + kServices + kStart + "exit\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupScriptMissing, UnreadableScriptIsReported) {
  RescueTestMachine machine(false);
  basq::P<RecordingListener> listener(new RecordingListener);
  basq::P<CreatorThread> thread(new CreatorThread(nullptr, listener.get(), nullptr, nullptr));
  thread->setWorkFolder("C:\\w");
  IsoConfiguration config;
  EXPECT_FALSE(thread->insertAutoStartStep(config));
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{-1}));
}

}  // namespace
