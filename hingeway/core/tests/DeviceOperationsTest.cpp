// Disks, volumes and image source volumes as the core lists them, over a
// device table of disk images partitioned by sfdisk; and the judgement of
// the service's volumes as image sources.

#include "hgwy/DeviceOperations.h"

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/UrlSafeShortId.h"

namespace {

using basq::P;
using basq::String;

struct Devices : coretest::CoreMachine {
  hgwy::ApiCore core;

  // Two disks whose numbers sort apart as text and as numbers, and an
  // empty card reader.
  Devices() {
    const std::string two = machine.hostFolder("disks") + "/two.img", ten = machine.hostFolder("disks") + "/ten.img";
    for (const std::string& disk : {two, ten})
      strxtest::mustRunTool("truncate -s 8M " + strxtest::shellQuote(disk) +
                            " && printf 'label: gpt\\nstart=2048, size=2048\\nstart=4096, size=4096\\n"
                            "start=8192, size=2048\\n' | sfdisk -q " + strxtest::shellQuote(disk));
    machine.write("devices.ini",
                  "[disk.2]\npath=" + two + "\nlabel=Two\nserial=S2\nhealth=0\n"
                  "[disk.10]\npath=" + ten + "\nlabel=Ten\nserial=S10\nhealth=2\n"
                  "[disk.3]\npath=" + machine.hostFolder("disks") + "/no-medium.img\nremovable=1\nlabel=Reader\n"
                  "[volume.efi]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000001}\\\ndisk=2\n"
                  "offset=1048576\nlength=1048576\nbootCodeOnly=1\nfilesystem=FAT32\n"
                  "[volume.data]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000002}\\\ndisk=2\n"
                  "offset=2097152\nlength=2097152\nmount=E:\\\nlabel=Data\nserial=0A0B\nfilesystem=NTFS\n"
                  "[volume.folder]\nid=\\\\?\\Volume{00000002-0000-0000-0000-000000000003}\\\ndisk=2\n"
                  "offset=4194304\nlength=1048576\nmount=C:\\Mount\\Data\\\nbitlocker=locked\n"
                  "[volume.ten]\nid=\\\\?\\Volume{00000010-0000-0000-0000-000000000001}\\\ndisk=10\n"
                  "offset=1048576\nlength=1048576\nmount=F:\\\n");
    core.init(u"en", String(), Ziza::UiGoTarget::Normal(), true, String(), String(windowsPathOf(logs)), u"-devices",
              String(), true, true);
  }
};

TEST_F(Devices, DisksInCodeUnitOrderWithTheirHealthAndVolumes) {
  P<basq::CLogCapture> log(new basq::CLogCapture());
  const Ziza::StorageDeviceList devices = core.listStorageDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->getLogicalDeviceName(), "\\\\.\\PhysicalDrive10");
  EXPECT_EQ(devices[1]->getLogicalDeviceName(), "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(devices[0]->getHealth().getValue(), "riskOfFailure");
  EXPECT_TRUE(devices[1]->getHealth().isNull());
  EXPECT_EQ(devices[1]->getLabel(), "Two");
  EXPECT_EQ(devices[1]->getSerialNumber(), "S2");
  EXPECT_EQ(devices[1]->getSize(), 8 << 20);
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(String::fromUTF8(devices[1]->getStorageDeviceId())).toUTF8(),
            "\\\\.\\PhysicalDrive2");
  EXPECT_TRUE(log->contains(u"Skipped empty card reader: \\\\.\\PhysicalDrive3 (Reader)", basq::LogWarning));

  const Ziza::StorageVolumeList volumes = core.listStorageDeviceVolumes(devices[1]->getStorageDeviceId());
  ASSERT_EQ(volumes.size(), 3u);
  struct Expected {
    const char* root;
    bool checkAndRepair, special, locked;
  };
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
  EXPECT_EQ(core.volumeIdToRootPath(volumes[1]->getStorageVolumeId()), "E:\\");
  EXPECT_EQ(core.getWindowsVolumeNameFromRootPath("E:\\"), "\\\\?\\Volume{00000002-0000-0000-0000-000000000002}\\");
  EXPECT_EQ(core.getVolumeFileSystemFromRootPath("E:\\"), "NTFS");
}

TEST_F(Devices, AVolumeMountedAndUnmountedInAFolder) {
  const Ziza::StorageVolumeList volumes =
      core.listStorageDeviceVolumes(hgwy::encodeUrlSafeShortId(u"\\\\.\\PhysicalDrive10").toUTF8());
  ASSERT_EQ(volumes.size(), 1u);
  core.mountVolume(volumes[0]->getStorageVolumeId(), "C:\\Mnt\\Ten\\");
  EXPECT_EQ(core.getWindowsVolumeNameFromRootPath("C:\\Mnt\\Ten\\"),
            "\\\\?\\Volume{00000010-0000-0000-0000-000000000001}\\");
  core.unmountVolume("C:\\Mnt\\Ten\\");
  EXPECT_ANY_THROW(core.getWindowsVolumeNameFromRootPath("C:\\Mnt\\Ten\\"));
}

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
  hidden->getDiskExtents().add(new strx::CDiskExtentInfo(1048576, 1048576, u"sig", u"\\\\.\\PHYSICALDRIVE0"));
  EXPECT_EQ(hgwy::describeImageSourceVolume(*hidden).toUTF8(), "Hidden system partition (on disk 0)");
  P<strx::CVolumeInfo> unparsable = serviceVolume(id, 1, 0, 1, 0, {}, u"Sys");
  unparsable->getDiskExtents().add(new strx::CDiskExtentInfo(0, 1, u"sig", u"\\\\.\\PhysicalDriveX"));
  EXPECT_EQ(hgwy::describeImageSourceVolume(*unparsable).toUTF8(), "Hidden system partition [Sys]");
  EXPECT_EQ(hgwy::describeImageSourceVolume(*serviceVolume(id, 0, 0, 0, 0, {u"E:\\"}, u"Data")).toUTF8(),
            "E: [Data]");
}

}  // namespace
