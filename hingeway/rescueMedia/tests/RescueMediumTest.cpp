#include <gtest/gtest.h>

#include <filesystem>

#include "RescueTestMachine.h"
#include "hgwy/RMBCreator.h"

namespace {

using namespace rescuetest;
using strxtest::mustRunTool;
using strxtest::shellQuote;

std::shared_ptr<IsoConfiguration> isoConfiguration(const basq::String& isoPath) {
  auto c = std::make_shared<IsoConfiguration>();
  c->setArchitecture(1);
  c->setPayloadFolder(RescueTestMachine::payloadFolder() + "\\");
  c->setStartupLocaleId("de-DE");
  c->setIsoPath(isoPath);
  return c;
}

// Initializes a facade and creates one medium; the listener's events.
basq::P<RecordingListener> createMedium(std::shared_ptr<Configuration> configuration) {
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  EXPECT_TRUE(creator->initialize());
  listener->waitForStatus(3);
  EXPECT_EQ(creator->getAdkVersion(), "10.1.22621.1");
  EXPECT_TRUE(creator->create(std::move(configuration)));
  listener->waitForStatus(6);
  return listener;
}

TEST(RescueMedium, IsoFileBootsWithElToritoAndHoldsTheRescueSystem) {
  RescueTestMachine machine;
  auto listener = createMedium(isoConfiguration("C:\\Temp\\rescue.iso"));
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, 6}));
  const std::string iso = machine.c("Temp/rescue.iso");
  ASSERT_TRUE(std::filesystem::exists(iso));
  const std::string info = mustRunTool("isoinfo -d -i " + shellQuote(iso));
  EXPECT_NE(info.find("El Torito"), std::string::npos) << info;
  const std::string tree = mustRunTool("xorriso -indev " + shellQuote(iso) + " -find / 2>/dev/null");
  EXPECT_NE(tree.find("/sources/boot.wim"), std::string::npos) << tree;

  // The image inside: packages, DLLs, payload, start-up script.
  mustRunTool("xorriso -osirrox on -indev " + shellQuote(iso) + " -extract /sources/boot.wim " +
              shellQuote(machine.c("Temp/boot.wim")) + " 2>/dev/null");
  const std::string dir = mustRunTool("wimlib-imagex dir " + shellQuote(machine.c("Temp/boot.wim")) + " 1");
  for (const char* path : {"/windows/servicing/Packages/WinPE-HTA.mum",
                           "/windows/servicing/Packages/WinPE-HTA_en-us.mum",
                           "/windows/servicing/Packages/WinPE-Dot3Svc.mum", "/windows/system32/comctl32.dll",
                           "/windows/SysWOW64/shfolder.dll", "/windows/vorlane_backup_rescue/Vorlane Backup.exe",
                           "/windows/vorlane_backup_rescue/settings/config.encini",
                           "/windows/vorlane_backup_rescue/app/sub/deeper.bin",
                           "/windows/system32/startnet.cmd"})
    EXPECT_NE(dir.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << dir;
  EXPECT_EQ(dir.find("/windows/vorlane_backup_rescue/app/.hidden"), std::string::npos);
  EXPECT_EQ(dir.find("other.ini"), std::string::npos);
  mustRunTool("wimlib-imagex extract " + shellQuote(machine.c("Temp/boot.wim")) + " 1 /windows/system32/startnet.cmd " +
              "--dest-dir=" + shellQuote(machine.c("Temp/x")) + " --no-acls >/dev/null");
  EXPECT_EQ(strxtest::readFile(machine.c("Temp/x/startnet.cmd")),
            "@ECHO OFF\r\nECHO Starting rescue environment ...\r\nwpeinit\r\nECHO Try to start services ...\r\n"
            "wpeutil InitializeNetwork /NoWait\r\nnet start eaphost\r\nnet start dot3svc\r\n"
            "ECHO Starting rescue software ...\r\n"
            "reg add \"HKCU\\Software\\Vorlane\\Vorlane Backup\" /v startupLocaleID /t REG_SZ /d \"de-DE\"\r\n\r\n"
            "START /WAIT x:\\windows\\vorlane_backup_rescue\\\"Vorlane Backup.exe\"\r\nECHO Restarting ...\r\nexit\r\n");
  // Nothing stays mounted.
  const std::string mounts = machine.rootFile("dism/mounts.ini");
  EXPECT_TRUE(!std::filesystem::exists(mounts) || strxtest::readFile(mounts).find("[mount") == std::string::npos);
}

TEST(RescueMedium, MissingKitEndsInitializationWithNotFound) {
  RescueTestMachine machine(false);
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  ASSERT_TRUE(creator->initialize());
  listener->waitForStatus(-2);
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, -2}));
  int32_t code = 0;
  for (auto& e : listener->events())
    if (auto* err = dynamic_cast<ErrorEvent*>(e.get())) code = err->getCode();
  EXPECT_EQ(code, -3);
  EXPECT_FALSE(creator->initialize());
}

}  // namespace
