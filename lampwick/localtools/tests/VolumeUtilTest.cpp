// Volume scans and repairs through the machine's powershell.exe on real
// FAT, exFAT and NTFS images (checked again by the file systems' own
// tools), the commands they run, and the boot-time check entries.

#include <gtest/gtest.h>

#include <fstream>

#include "LocalToolsTestSupport.h"
#include "basq/Registry.h"
#include "lampwick/VolumeUtil.h"
#include "strxtest/RunTool.h"

namespace {

using namespace LampwickLib::Util;
using Step = PowerShellEventStream::Step;

TEST(VolumeCommands, PickTheToolAndTheVolumeSelection) {
  struct Case {
    const char* rootPath;
    const char* fileSystem;
    bool repair;
    std::string command;
  };
  const std::string wmi = "Get-CimInstance -Namespace root/cimv2 -ClassName Win32_Volume ";
  const Case cases[] = {
      {"E:\\", "NTFS", false, "Repair-Volume -DriveLetter E -Scan"},
      {"E:", "ntfs", true, "Repair-Volume -DriveLetter E -SpotFix"},
      {"C:\\Mount\\Data\\", "NtFs", false, "Repair-Volume -Path 'C:\\Mount\\Data\\' -Scan"},
      {"C:\\Ann's ‘x’\\", "NTFS", true, "Repair-Volume -Path 'C:\\Ann''s ‘‘x’’\\' -SpotFix"},
      {"E:\\", "FAT32", false,
       wmi + "-Filter 'DriveLetter = ''E:''' | Invoke-CimMethod -MethodName Chkdsk -Arguments @{ FixErrors=$False; "
             "VigorousIndexCheck=$True; SkipFolderCycle=$False; ForceDismount=$False; RecoverBadSectors=$False; "
             "OkToRunAtBootUp=$False }"},
      {"F:", "exFAT", true,
       wmi + "-Filter 'DriveLetter = ''F:''' | Invoke-CimMethod -MethodName Chkdsk -Arguments @{ FixErrors=$True; "
             "VigorousIndexCheck=$False; SkipFolderCycle=$False; ForceDismount=$True; RecoverBadSectors=$False; "
             "OkToRunAtBootUp=$False }"},
      {"\\\\?\\Volume{1}\\", "FAT", false,
       wmi + "-Filter 'DeviceID = ''\\\\\\\\?\\\\Volume{1}\\\\''' | Invoke-CimMethod -MethodName Chkdsk -Arguments @{ "
             "FixErrors=$False; VigorousIndexCheck=$True; SkipFolderCycle=$False; ForceDismount=$False; "
             "RecoverBadSectors=$False; OkToRunAtBootUp=$False }"},
      {"C:\\it's\\", "FAT", false,
       wmi + "-Filter 'DeviceID = ''C:\\\\it\\''s\\\\''' | Invoke-CimMethod -MethodName Chkdsk -Arguments @{ "
             "FixErrors=$False; VigorousIndexCheck=$True; SkipFolderCycle=$False; ForceDismount=$False; "
             "RecoverBadSectors=$False; OkToRunAtBootUp=$False }"},
      // Only a letter stands bare in a command.
      {";:", "NTFS", false, "Repair-Volume -Path ';:' -Scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootPath);
    EXPECT_EQ(VolumeUtil::MakeScanOrRepairCommand(c.rootPath, c.fileSystem, c.repair), c.command);
  }
}

std::vector<PowerShellEvent> readEvents(PowerShellEventStream& stream) {
  std::vector<PowerShellEvent> events;
  PowerShellEvent event;
  while (true) {
    const Step step = stream.Next(Lampwick::CancellationToken(), std::chrono::seconds(60), event);
    if (step == Step::End) return events;
    if (step == Step::Item) events.push_back(event);
  }
}

const PowerShellCompleted& completion(const std::vector<PowerShellEvent>& events) {
  return std::get<PowerShellCompleted>(events.back());
}

std::string errorsOf(const PowerShellCompleted& c) {
  std::string all;
  for (const auto& e : c.ErrorList) all += e.Message + " [" + e.ErrorId.value_or("") + "]\n";
  return all;
}

struct VolumeMachine : ::testing::Test, localtoolstest::PowerShellMachine {
  std::string disks = machine.hostFolder("disks");
  std::string devices;
  void addVolume(const std::string& letter, const std::string& fileSystem, const std::string& image) {
    devices += "[volume." + letter + "]\nid=\\\\?\\Volume{" + letter + "0000000-0000-0000-0000-000000000001}\\\nimage=" +
               image + "\nmount=" + letter + ":\\\nfilesystem=" + fileSystem + "\n";
    machine.write("devices.ini", devices);
  }
};

TEST_F(VolumeMachine, ScansFindNoErrorsOnCleanVolumesOfEveryKind) {
  const std::string fat = disks + "/fat.img", exfat = disks + "/exfat.img", ntfs = disks + "/ntfs.img";
  strxtest::runTool("mkfs.fat -C " + fat + " 8192 >/dev/null");
  strxtest::runTool("truncate -s 16M " + exfat + " && mkfs.exfat " + exfat + " >/dev/null");
  strxtest::runTool("truncate -s 16M " + ntfs + " && mkntfs -F -Q " + ntfs + " >/dev/null 2>&1");
  addVolume("E", "FAT32", fat);
  addVolume("F", "exFAT", exfat);
  addVolume("G", "NTFS", ntfs);
  for (const char* root : {"E:\\", "F:\\", "G:"}) {
    SCOPED_TRACE(root);
    const std::string fs = root[0] == 'E' ? "FAT32" : root[0] == 'F' ? "exFAT" : "NTFS";
    auto events = readEvents(*VolumeUtil::ScanWithEventsAsync(root, fs, Lampwick::CancellationToken()));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(completion(events).Succeeded) << errorsOf(completion(events));
    ASSERT_TRUE(std::holds_alternative<PowerShellProgress>(events.front()));
    EXPECT_EQ(std::get<PowerShellProgress>(events.front()).Percent, 0);
  }
}

TEST_F(VolumeMachine, ARepairMendsWhatAScanFinds) {
  const std::string fat = disks + "/fat.img";
  strxtest::runTool("mkfs.fat -F 16 -C " + fat + " 16384 >/dev/null");
  // The second FAT disagrees with the first.
  {
    std::fstream f(fat, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char bpb[32];
    f.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    const unsigned reserved = bpb[14] | bpb[15] << 8, fatSectors = bpb[22] | bpb[23] << 8;
    f.seekp(static_cast<std::streamoff>((reserved + fatSectors) * 512 + 64));
    f.write("\x37\x13\x37\x13", 4);
  }
  ASSERT_NE(strxtest::runTool("fsck.fat -n " + fat + " >/dev/null 2>&1; echo $?").out, "0\n");
  addVolume("E", "FAT", fat);
  auto scan = readEvents(*VolumeUtil::ScanWithEventsAsync("E:\\", "FAT", Lampwick::CancellationToken()));
  EXPECT_FALSE(completion(scan).Succeeded);
  ASSERT_EQ(completion(scan).ErrorList.size(), 1u);
  EXPECT_EQ(completion(scan).ErrorList[0].ErrorId, "ErrorsFound,Chkdsk");
  auto repair = readEvents(*VolumeUtil::RepairWithEventsAsync("E:\\", "FAT", Lampwick::CancellationToken()));
  EXPECT_TRUE(completion(repair).Succeeded) << errorsOf(completion(repair));
  EXPECT_EQ(strxtest::runTool("fsck.fat -n " + fat + " >/dev/null 2>&1; echo $?").out, "0\n");
}

TEST_F(VolumeMachine, AVolumeTheMachineDoesNotHaveFailsWithAnError) {
  auto events = readEvents(*VolumeUtil::ScanWithEventsAsync("Q:\\", "NTFS", Lampwick::CancellationToken()));
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(completion(events).Succeeded);
  EXPECT_EQ(completion(events).ErrorList.size(), 1u);
}

// The boot-time check entries in the machine's registry.
struct BootExecute : ::testing::Test {
  strxtest::CTestMachine machine;
  const basq::String key = basq::String::fromUTF8(VolumeUtil::kSessionManagerKey);
  const basq::String value = u"BootExecute";
  void set(const std::vector<basq::String>& entries) {
    basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, key, basq::CRegistryKey::KEY_ALL_ACCESS, true)
        .setMultiStringValue(value, entries);
  }
  std::vector<std::string> entries() const { return VolumeUtil::ReadBootExecuteEntries(); }
};

TEST_F(BootExecute, ScheduleOnceBeforeTheDefaultCancelKeepsTheRest) {
  EXPECT_TRUE(entries().empty());  // no key, no value
  EXPECT_FALSE(VolumeUtil::IsBootScanScheduledForVolume("C:\\"));
  VolumeUtil::ModifyVolumeBootScanEntry("C:\\", "/p");
  EXPECT_EQ(entries(), std::vector<std::string>{"autocheck autochk /p \\??\\C:"});

  set({u"autocheck autochk *", u"other-tool /x", u"autocheck autochk /r \\??\\D:"});
  EXPECT_FALSE(VolumeUtil::IsBootScanScheduledForVolume("C:\\"));
  VolumeUtil::ModifyVolumeBootScanEntry("C:\\", "/p");
  VolumeUtil::ModifyVolumeBootScanEntry("C:", "/p");
  const std::vector<std::string> scheduled{"autocheck autochk /p \\??\\C:", "autocheck autochk *", "other-tool /x",
                                           "autocheck autochk /r \\??\\D:"};
  EXPECT_EQ(entries(), scheduled);
  EXPECT_TRUE(VolumeUtil::IsBootScanScheduledForVolume("C:\\"));
  EXPECT_TRUE(VolumeUtil::IsBootScanScheduledForVolume("D:\\"));
  EXPECT_FALSE(VolumeUtil::IsBootScanScheduledForVolume("E:\\"));

  VolumeUtil::ModifyVolumeBootScanEntry("C:\\", std::nullopt);
  EXPECT_EQ(entries(), (std::vector<std::string>{"autocheck autochk *", "other-tool /x", "autocheck autochk /r \\??\\D:"}));
  // Stored as Windows keeps a multi-string, readable by anyone who reads the hive.
  const std::string hive = strxtest::readFile((machine.root() / "registry/HKLM.ini").string());
  EXPECT_NE(hive.find("BootExecute=multi_sz:autocheck%20autochk%20*%00other-tool"), std::string::npos) << hive;
}

TEST_F(BootExecute, RefusesFolderMountsAndValuesOfAnotherType) {
  set({u"autocheck autochk *"});
  for (const char* root : {"C:\\Mount\\", "\\\\?\\Volume{1}\\", "1:\\"}) {
    SCOPED_TRACE(root);
    try {
      VolumeUtil::IsBootScanScheduledForVolume(root);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Cannot schedule this volume for checking because it is not mounted at a drive path: ") +
                    root);
    }
    EXPECT_THROW(VolumeUtil::ModifyVolumeBootScanEntry(root, "/p"), std::invalid_argument);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"autocheck autochk *"});

  basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, key, basq::CRegistryKey::KEY_ALL_ACCESS, true)
      .setStringValue(value, u"autocheck autochk *");
  try {
    VolumeUtil::ModifyVolumeBootScanEntry("C:\\", "/p");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unexpected value type for BootExecute registry value: autocheck autochk *");
  }
  EXPECT_EQ(basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, key).getStringValue(value),
            u"autocheck autochk *");
}

}  // namespace
