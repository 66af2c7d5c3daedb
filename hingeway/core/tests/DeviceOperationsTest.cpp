// Disks, volumes and image source volumes as the core lists them, over a
// device table of disk images partitioned by sfdisk; and the judgement of
// the service's volumes as image sources.

#include "hgwy/DeviceOperations.h"

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/AppConfig.h"
#include "win/DeploymentKit.h"
#include "win/ToolScript.h"

namespace {

using basq::P;
using basq::String;

// The device table is written before the core starts. Tests that need more devices write
// devices.ini again as this table plus their own sections, and the calls that follow see the new
// content.
struct Devices : coretest::CoreMachine {
  hgwy::ApiCore core;
  // Kept as a member so that a test can extend the table without losing the disks and volumes that
  // its expectations rely on.
  std::string table;  // devices.ini

  // Two disks whose numbers sort apart as text and as numbers, and an
  // empty card reader.
  Devices() {
    // Only these two images are created. The file named for disk 3 in the table is not, which
    // makes that disk the reader without a medium.
    const std::string two = machine.hostFolder("disks") + "/two.img", ten = machine.hostFolder("disks") + "/ten.img";
    // Both disks get the same layout, and the table's offsets must agree with it. In sectors of
    // 512 bytes, start 2048 is byte 1048576, start 4096 is 2097152 and start 8192 is 4194304; a
    // size of 2048 sectors is 1 MiB and one of 4096 is 2 MiB.
    for (const std::string& disk : {two, ten})
      strxtest::mustRunTool("truncate -s 8M " + strxtest::shellQuote(disk) +
                            " && printf 'label: gpt\\nstart=2048, size=2048\\nstart=4096, size=4096\\n"
                            "start=8192, size=2048\\n' | sfdisk -q " + strxtest::shellQuote(disk));
    // Disk 2 carries one volume of each kind: boot code without a mount point, one with a drive
    // letter, and a locked one mounted in a folder. Disk 10 has a single plain volume, although
    // its image holds three partitions.
    table = "[disk.2]\npath=" + two + "\nlabel=Two\nserial=S2\nhealth=0\n"
                  "[disk.10]\npath=" + ten + "\nlabel=Ten\nserial=S10\nhealth=2\n"
                  "[disk.3]\npath=" + machine.hostFolder("disks") + "/no-medium.img\nremovable=1\nlabel=Reader\n"
                  "[volume.efi]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000001}\\\ndisk=2\n"
                  "offset=1048576\nlength=1048576\nbootCodeOnly=1\nfilesystem=FAT32\n"
                  "[volume.data]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000002}\\\ndisk=2\n"
                  "offset=2097152\nlength=2097152\nmount=E:\\\nlabel=Data\nserial=0A0B\nfilesystem=NTFS\n"
                  "[volume.folder]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000003}\\\ndisk=2\n"
                  "offset=4194304\nlength=1048576\nmount=C:\\Mount\\Data\\\nbitlocker=locked\n"
                  "[volume.ten]\nid=\\\\?\\Volume{00000010-0000-0000-0000-000000000001}\\\ndisk=10\n"
                  "offset=1048576\nlength=1048576\nmount=F:\\\n";
    machine.write("devices.ini", table);
    // The image source volumes come from the backup service, so it runs inside this process and
    // the tests need no other one.
    initCore(core, {.ipcSuffix = u"-devices", .serviceInProcess = true});
  }
};

TEST_F(Devices, DisksInCodeUnitOrderWithTheirHealthAndVolumes) {
  P<basq::CLogCapture> log(new basq::CLogCapture());
  const Ziza::StorageDeviceList devices = core.listStorageDevices();
  // Three disks are in the table but two are listed, as the empty reader is left out. The check is
  // an ASSERT because the lines below index into the list.
  ASSERT_EQ(devices.size(), 2u);
  // Names are compared as text: "PhysicalDrive10" comes before "PhysicalDrive2" because '1' sorts
  // before '2'. So index 0 is disk 10 and index 1 is disk 2, here and in the tests below.
  EXPECT_EQ(devices[0]->getLogicalDeviceName(), "\\\\.\\PhysicalDrive10");
  EXPECT_EQ(devices[1]->getLogicalDeviceName(), "\\\\.\\PhysicalDrive2");
  // health=2 in the table is reported as a risk, while health=0 gives a null value and not a text
  // for a healthy disk.
  EXPECT_EQ(devices[0]->getHealth().getValue(), "riskOfFailure");
  EXPECT_TRUE(devices[1]->getHealth().isNull());
  EXPECT_EQ(devices[1]->getLabel(), "Two");
  EXPECT_EQ(devices[1]->getSerialNumber(), "S2");
  EXPECT_EQ(devices[1]->getSize(), 8 << 20);
  // The id is the device name in encoded form, so a test can also build one itself with
  // encodeUrlSafeShortId().
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(String::fromUTF8(devices[1]->getStorageDeviceId())).toUTF8(),
            "\\\\.\\PhysicalDrive2");
  EXPECT_TRUE(log->contains(u"Skipped empty card reader: \\\\.\\PhysicalDrive3 (Reader)", basq::LogWarning));

  const Ziza::StorageVolumeList volumes = core.listStorageDeviceVolumes(devices[1]->getStorageDeviceId());
  ASSERT_EQ(volumes.size(), 3u);
  struct Expected {
    const char* root;
    bool checkAndRepair, special, locked;
  };
  // The rows follow the table, which is also the order of the offsets on the disk. A volume
  // without a mount point has its volume name as root path; the others have the drive letter or
  // the folder.
  const Expected expected[] = {
      {"\\\\?\\Volume{00000002-0000-0000-0000-000000000001}\\", false, true, false},
      {"E:\\", true, false, false},
      {"C:\\Mount\\Data\\", false, false, true},
  };
  for (size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(expected[i].root);
    EXPECT_EQ(volumes[i]->getRootPath(), expected[i].root);
    EXPECT_EQ(volumes[i]->isCheckAndRepairSupported(), expected[i].checkAndRepair);
    EXPECT_EQ(volumes[i]->isIsSpecialSystemVolume(), expected[i].special);
    EXPECT_EQ(volumes[i]->isIsLockedWithBitLocker(), expected[i].locked);
  }
  EXPECT_EQ(volumes[1]->getLabel(), "Data");
  EXPECT_EQ(volumes[1]->getFileSystem(), "NTFS");
  // The id leads back to the same root path the listing gave, and that path leads to the volume
  // name of the table.
  EXPECT_EQ(core.volumeIdToRootPath(volumes[1]->getStorageVolumeId()), "E:\\");
  EXPECT_EQ(core.getWindowsVolumeNameFromRootPath("E:\\"), "\\\\?\\Volume{00000002-0000-0000-0000-000000000002}\\");
  EXPECT_EQ(core.getVolumeFileSystemFromRootPath("E:\\"), "NTFS");
}

// Mounts the one volume of disk 10 in a folder, looks it up through that folder, and unmounts it
// again.
TEST_F(Devices, AVolumeMountedAndUnmountedInAFolder) {
  const Ziza::StorageVolumeList volumes =
      core.listStorageDeviceVolumes(hgwy::encodeUrlSafeShortId(u"\\\\.\\PhysicalDrive10").toUTF8());
  ASSERT_EQ(volumes.size(), 1u);
  // A volume's id where a disk's is asked names no disk.
  EXPECT_EQ(coretest::errorText([&] { core.listStorageDeviceVolumes(volumes[0]->getStorageVolumeId()); }),
            "Device not found [lwk:deviceNotFound]");
  core.mountVolume(volumes[0]->getStorageVolumeId(), "C:\\Mnt\\Ten\\");
  EXPECT_EQ(core.getWindowsVolumeNameFromRootPath("C:\\Mnt\\Ten\\"),
            "\\\\?\\Volume{00000010-0000-0000-0000-000000000001}\\");
  core.unmountVolume("C:\\Mnt\\Ten\\");
  // The same lookup worked while the volume was mounted, so its failure shows that the unmount
  // took effect.
  EXPECT_ANY_THROW(core.getWindowsVolumeNameFromRootPath("C:\\Mnt\\Ten\\"));
}

// Drive letters of drives.ini over host folders, a share and volumes of the
// device table; the Windows folder on E:.
TEST_F(Devices, DrivesByTypeWithTheirSpacesAndTheWindowsDriveDiskAndVolumeTagged) {
  // The letters listed are those of this file. F: is missing from the expected drives although the
  // table mounts a volume there, because no line here names it. R: points to a share and becomes
  // the remote drive.
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\nE=" + machine.hostFolder("e") +
                                  "\nG=" + machine.hostFolder("g") + "\nH=" + machine.hostFolder("h") +
                                  "\nI=" + machine.hostFolder("i") + "\nR=//nas/share\n");
  // The Windows folder moves to E:, which the table puts on disk 2 as volume.data. That one
  // setting is what marks the drive, the disk and the volume as the system's further down.
  machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") +
                                   "\nmain=" + machine.hostFolder("e/Windows") +
                                   "\nsystem=" + machine.hostFolder("e/Windows/System32") + "\n");
  // None of these volumes names a disk, so the disk and volume counts checked at the end stay at
  // two and three.
  machine.write("devices.ini",
                table +
                    "[volume.dvd]\nid=\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\\nmount=G:\\\noptical=1\n"
                    "[volume.locked]\nid=\\\\?\\Volume{0000000a-0000-0000-0000-000000000002}\\\nmount=H:\\\n"
                    "removable=1\nbitlocker=locked\n"
                    "[volume.open]\nid=\\\\?\\Volume{0000000a-0000-0000-0000-000000000003}\\\nmount=I:\\\n"
                    "length=1048576\nbitlocker=locked\n");
  struct Expected {
    const char* root;
    const char* type;
    int64_t total, free;  // -2: read from the host's file system
    bool os, locked;
    const char* label;
  };
  // For a drive with a volume in the table, the total is the volume's length: E: has 2097152,
  // which is 2 << 20, and I: has 1048576, which is 1 << 20. G: and H: have no length and so report
  // -1. Free space is -1 for all four, as the table gives none.
  const Expected expected[] = {
      {"C:\\", "fixed", -2, -2, false, false, ""},
      {"D:\\", "fixed", -2, -2, false, false, ""},
      {"E:\\", "fixed", 2 << 20, -1, true, false, "Data"},
      // Sizes that cannot be read: the BitLocker state is asked.
      {"G:\\", "optical", -1, -1, false, false, ""},
      {"H:\\", "removable", -1, -1, false, true, ""},
      // A volume whose size can be read is never locked.
      {"I:\\", "fixed", 1 << 20, -1, false, false, ""},
      {"R:\\", "remote", -1, -1, false, false, ""},
  };
  const Ziza::StorageDriveList drives = core.listDrives();
  ASSERT_EQ(drives.size(), std::size(expected));
  for (size_t i = 0; i < drives.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.root);
    EXPECT_EQ(drives[i]->getRootPath(), e.root);
    EXPECT_EQ(drives[i]->getDriveType().getValue(), e.type);
    // The sizes of the host's file system differ from machine to machine, so only their being
    // positive can be checked.
    if (e.total == -2) {
      EXPECT_GT(drives[i]->getTotalSpace(), 0);
      EXPECT_GT(drives[i]->getFreeSpace(), 0);
    } else {
      EXPECT_EQ(drives[i]->getTotalSpace(), e.total);
      EXPECT_EQ(drives[i]->getFreeSpace(), e.free);
    }
    EXPECT_EQ(drives[i]->isIsOsDrive(), e.os);
    EXPECT_EQ(drives[i]->isIsLockedWithBitLocker(), e.locked);
    EXPECT_EQ(drives[i]->getLabel(), e.label);
  }

  const Ziza::StorageDeviceList devices = core.listStorageDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0]->isIsOsDevice()) << devices[0]->getLogicalDeviceName();
  // Index 1 is disk 2, which holds E: and with it the Windows folder.
  EXPECT_TRUE(devices[1]->isIsOsDevice()) << devices[1]->getLogicalDeviceName();
  const Ziza::StorageVolumeList volumes = core.listStorageDeviceVolumes(devices[1]->getStorageDeviceId());
  ASSERT_EQ(volumes.size(), 3u);
  // Index 1 is volume.data on E:. The folder volume on the same disk is not tagged, so the mark
  // belongs to the volume and does not spread to its neighbours.
  EXPECT_TRUE(volumes[1]->isIsOsVolume()) << volumes[1]->getRootPath();
  EXPECT_FALSE(volumes[2]->isIsOsVolume()) << volumes[2]->getRootPath();
}

// The service's view of the same device table, judged and described.
TEST_F(Devices, TheServiceOffersTheVolumesAnImageBackupCanTake) {
  // The added volumes each try one reason to take or refuse a volume. The recovery one starts at
  // 5242880, right behind the folder volume (4194304 + 1048576), and has neither mount point nor
  // label, so its description has to come from its disk.
  machine.write("devices.ini",
                table +
                    "[volume.recovery]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000004}\\\ndisk=2\n"
                    "offset=5242880\nlength=1048576\n"
                    "[volume.stick]\nid=\\\\?\\Volume{00000020-0000-0000-0000-000000000001}\\\nmount=K:\\\n"
                    "length=1048576\nremovable=1\nfixed=0\ninternal=0\nlabel=Stick\n"
                    "[volume.bay]\nid=\\\\?\\Volume{00000020-0000-0000-0000-000000000002}\\\nmount=L:\\\n"
                    "length=1048576\nremovable=1\nfixed=0\ninternal=1\n"
                    "[volume.loose]\nid=\\\\?\\Volume{00000020-0000-0000-0000-000000000003}\\\n"
                    "length=1048576\nremovable=1\nfixed=0\ninternal=0\n"
                    "[volume.dvd]\nid=\\\\?\\Volume{00000020-0000-0000-0000-000000000004}\\\nmount=M:\\\n"
                    "length=1048576\noptical=1\nfixed=0\ninternal=0\n"
                    "[volume.net]\nid=\\\\?\\Volume{00000020-0000-0000-0000-000000000005}\\\nmount=N:\\\n"
                    "length=1048576\nlocal=0\n");
  P<basq::CLogCapture> log(new basq::CLogCapture());
  // The volumes come in the order of devices.ini, without the refused ones, and the drives that
  // only drives.ini knows follow at the end.
  const Ziza::ImageSourceVolumeList offered = core.listImageSourceVolumes();
  // Left out: the boot code partition, the internal removable one, the
  // unmounted stick, the disc and the network volume.
  const std::pair<const char*, const char*> expected[] = {
      {"\\\\?\\Volume{00000002-0000-0000-0000-000000000002}\\", "E: [Data]"},
      {"\\\\?\\Volume{00000002-0000-0000-0000-000000000003}\\", "C:\\Mount\\Data"},
      {"\\\\?\\Volume{00000010-0000-0000-0000-000000000001}\\", "F:"},
      {"\\\\?\\Volume{00000002-0000-0000-0000-000000000004}\\", "Hidden system partition (on disk 2)"},
      {"\\\\?\\Volume{00000020-0000-0000-0000-000000000001}\\", "K: [Stick]"},
      {nullptr, "C:"},  // the drives of drives.ini, with ids of their own
      {nullptr, "D:"},
  };
  ASSERT_EQ(offered.size(), std::size(expected));
  for (size_t i = 0; i < offered.size(); ++i) {
    SCOPED_TRACE(offered[i]->toJson());
    // The test cannot know the ids of C: and D:, so for them only the description is compared.
    if (expected[i].first) {
      EXPECT_EQ(offered[i]->getVolumeId(), expected[i].first);
    }
    EXPECT_EQ(offered[i]->getDescription(), expected[i].second);
  }
  // Being locked does not exclude a volume: the one mounted in a folder is offered and carries the
  // flag.
  EXPECT_TRUE(offered[1]->isIsLockedWithBitLocker());
  EXPECT_FALSE(offered[0]->isIsLockedWithBitLocker());
  EXPECT_EQ(offered[0]->getRawSize(), 2 << 20);
  EXPECT_EQ(offered[0]->getUserFriendliestPath(), "E:\\");
  // The recovery volume has no mount point, so its path is empty; the volume name does not take
  // its place.
  EXPECT_EQ(offered[3]->getUserFriendliestPath(), "");
  EXPECT_TRUE(log->contains(u"checkIsPotentialImageBackupSourceVolumee: Skipping internally connected removable volume: "
                            u"\\\\?\\Volume{00000020-0000-0000-0000-000000000002}\\",
                            basq::LogInfo));
  EXPECT_TRUE(log->contains(u"checkIsPotentialImageBackupSourceVolume: Skipping boot code volume: "
                            u"\\\\?\\Volume{00000002-0000-0000-0000-000000000001}\\",
                            basq::LogInfo));
}

TEST_F(Devices, ThePartitionManagerOfTheDesktopIsNotOnThisPlatform) {
  P<basq::CLogCapture> log(new basq::CLogCapture());
  // The call throws, yet the record checked next is there: it is written before the attempt fails.
  EXPECT_THROW(core.openPartitionManager(), basq::CInvalidArgError);
  EXPECT_TRUE(log->contains(u"Opening Windows partition manager", basq::LogInfo));
}

// The recorders of the device table through the core: the creator's own
// tests cover the ids and the states.
TEST_F(Devices, BurnDevicesAndTheirMedia) {
  // An empty file serves as the disc in the recorder, and the core reports its media status as
  // "ok".
  const std::string disc = machine.hostFolder("discs") + "/blank.bin";
  strxtest::writeFile(disc, "");
  machine.write("devices.ini", table + "[recorder.1]\nid=rec1\nproduct=DVD\nmount=G:\\\ndrive=stdio:" + disc + "\n");
  const Ziza::BurnDeviceList burners = core.listBurnDevices();
  ASSERT_EQ(burners.size(), 1u);
  // The name is built like a volume's description: the mount point without its backslash, then the
  // product in brackets.
  EXPECT_EQ(burners[0]->getName(), "G: [DVD]");
  EXPECT_EQ(core.getBurnDeviceStatus(burners[0]->getBurnDeviceId())->getMediaStatus().getValue(), "ok");
  // The id is well formed but names no recorder, so this reaches the lookup and fails there, not
  // in the decoding.
  EXPECT_EQ(coretest::errorText([&] { core.getBurnDeviceStatus(hgwy::encodeUrlSafeShortId(u"nosuch").toUTF8()); }),
            "Device not found [lwk:deviceNotFound]");
}

// Builds a volume as the service would describe it. The flags are plain 0 or 1 and easy to swap:
// here they run fixed, optical, internal, boot code, and local comes last with a default, whereas
// the constructor below takes local before fixed.
P<strx::CVolumeInfo> serviceVolume(const char16_t* id, int32_t fixed, int32_t optical, int32_t internal,
                                   int32_t bootCode, std::vector<const char16_t*> mounts, const char16_t* label,
                                   int32_t local = 1) {
  P<strx::CVolumeInfo> v(new strx::CVolumeInfo(String(id), 1 << 20, u"NTFS", String(label), 4096, 1 << 20, 1 << 19, 1,
                                               local, fixed, optical, internal, bootCode, 0));
  for (const char16_t* m : mounts) v->getMountPoints().add(String(m));
  return v;
}

TEST(ImageSourceVolumes, WhichVolumesAnImageBackupCanTake) {
  const char16_t* id = u"\\\\?\\Volume{00000001-0000-0000-0000-000000000000}\\";
  struct Case {
    const char* what;
    P<strx::CVolumeInfo> volume;
    bool offered;
  };
  // A fixed volume is taken even without a mount point, unless it holds only boot code or is not
  // local. One that is not fixed must be mounted, external and not optical: the row with E: and
  // internal 0 is offered, and setting internal to 1, removing the mount point or setting optical
  // to 1 each turns it down.
  const Case cases[] = {
      {"fixed", serviceVolume(id, 1, 0, 1, 0, {}, u""), true},
      {"fixed boot code only", serviceVolume(id, 1, 0, 1, 1, {u"C:\\"}, u""), false},
      {"not local", serviceVolume(id, 1, 0, 1, 0, {u"C:\\"}, u"", 0), false},
      {"removable, mounted, external", serviceVolume(id, 0, 0, 0, 0, {u"E:\\"}, u""), true},
      {"removable, mounted, internal", serviceVolume(id, 0, 0, 1, 0, {u"E:\\"}, u""), false},
      {"removable, unmounted", serviceVolume(id, 0, 0, 0, 0, {}, u""), false},
      {"optical", serviceVolume(id, 0, 1, 0, 0, {u"E:\\"}, u""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(hgwy::checkIsPotentialImageBackupSourceVolume(*c.volume), c.offered) << c.what;
}

TEST(ImageSourceVolumes, Descriptions) {
  const char16_t* id = u"\\\\?\\Volume{00000001-0000-0000-0000-000000000000}\\";
  P<strx::CVolumeInfo> hidden = serviceVolume(id, 1, 0, 1, 0, {}, u"");
  // The disk number is read from the end of the device name whatever the case of its letters:
  // "PHYSICALDRIVE0" gives "on disk 0".
  hidden->getDiskExtents().add(new strx::CDiskExtentInfo(1048576, 1048576, u"sig", u"\\\\.\\PHYSICALDRIVE0"));
  EXPECT_EQ(hgwy::describeImageSourceVolume(*hidden).toUTF8(), "Hidden system partition (on disk 0)");
  P<strx::CVolumeInfo> unparsable = serviceVolume(id, 1, 0, 1, 0, {}, u"Sys");
  // "PhysicalDriveX" has no number to read. The description then leaves out the disk and shows the
  // label, and nothing is thrown.
  unparsable->getDiskExtents().add(new strx::CDiskExtentInfo(0, 1, u"sig", u"\\\\.\\PhysicalDriveX"));
  EXPECT_EQ(hgwy::describeImageSourceVolume(*unparsable).toUTF8(), "Hidden system partition [Sys]");
  // With a mount point the volume is no longer called hidden; its letter and label are enough.
  EXPECT_EQ(hgwy::describeImageSourceVolume(*serviceVolume(id, 0, 0, 0, 0, {u"E:\\"}, u"Data")).toUTF8(),
            "E: [Data]");
}

}  // namespace


namespace {

// In the rescue system the partition manager is diskpart, found in the
// machine's system folder as Windows finds it.
struct RescueSystemDevices : coretest::CoreMachine {
  // Sets the mode while the members are initialised: after the base class has loaded the
  // configuration and before the core below is constructed. The comma expression only serves to
  // run the call at that moment, so this member has to stay above the core.
  bool rescue = (strx::CAppConfig::get()->setValueNonPersistent(u"userInterface", u"rescueSystem"), true);
  hgwy::ApiCore core;
  // The configuration is shared by the whole process, so the normal mode is put back for the tests
  // that run afterwards.
  ~RescueSystemDevices() override { strx::CAppConfig::get()->setValueNonPersistent(u"userInterface", u"standard"); }
};

TEST_F(RescueSystemDevices, ThePartitionManagerIsDiskpart) {
  // The core is not initialised by this fixture, unlike in Devices, so that the system folder can
  // be named and the tools installed before it starts.
  machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") +
                                   "\nsystem=" + machine.hostFolder("Windows/System32") + "\n");
  win::installSystemTools();
  initCore(core, {.ipcSuffix = u"-rescue"});
  // Confirms that the setting made by the fixture reached the core; without it the call below
  // would take the desktop's path and throw.
  ASSERT_TRUE(core.isRescueSystem());
  P<basq::CLogCapture> log(new basq::CLogCapture());
  core.openPartitionManager();
  EXPECT_TRUE(log->contains(u"Opening commandline utility diskpart.exe", basq::LogInfo));
  // The installed diskpart is a scripted tool that notes its calls in this file, so the test can
  // see that it was really started and not only logged.
  const std::string calls = win::CToolScript("kit").folder() + "/calls.log";
  // The file may not exist yet when openPartitionManager() returns, so it is polled, with "(no
  // file)" as the text until then. The text must begin with the program's name and a tab, which
  // makes diskpart the first tool called.
  EXPECT_TRUE(strxtest::waitFor(
      "the call of diskpart in " + calls,
      [&] { return std::filesystem::exists(calls) ? strxtest::readFile(calls) : std::string("(no file)"); },
      [](const std::string& text) { return text.starts_with("diskpart\t"); }));
}

}  // namespace
