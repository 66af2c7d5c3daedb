/*
 * Checks the device control calls against a machine of one disk image and one volume, which the
 * fixture describes in devices.ini under a temporary WINSIM_ROOT. The tests read results at byte
 * offsets instead of through structs, so they pin the binary layout as well as the values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "strxtest/TempDir.h"
#include "win/DiskControl.h"

namespace {

class DiskControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINSIM_ROOT", root.c_str(), 1);
    disk = root + "/disk.img";
    std::ofstream(disk).close();
    std::filesystem::resize_file(disk, 8 << 20);
    std::ofstream ini(root + "/devices.ini");
    ini << "[disk.3]\npath=" << disk << "\nsectorSize=4096\n"
        << "[volume.v]\nid=\\\\?\\Volume{1}\\\nextent=3,4096,8192\nextent=3,65536,4096\n";
  }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }
  // Must stand before root, whose initializer uses it.
  strxtest::TempDir dir;
  std::string root = dir.str(), disk;
};

TEST_F(DiskControl, GeometryOfADiskImage) {
  unsigned char out[120] = {};
  uint32_t returned = 0;
  ASSERT_EQ(win::deviceIoControl("\\\\.\\PhysicalDrive3", win::kIoctlDiskGetDriveGeometryEx, out, sizeof(out),
                                 &returned),
            win::kErrorSuccess);
  uint32_t bps;
  int64_t size;
  // DISK_GEOMETRY takes 24 bytes with the sector size at 20; the disk size follows it, hence 32
  // bytes returned.
  std::memcpy(&bps, out + 20, 4);
  std::memcpy(&size, out + 24, 8);
  EXPECT_EQ(bps, 4096u);
  EXPECT_EQ(size, 8 << 20);
  EXPECT_EQ(returned, 32u);
}

TEST_F(DiskControl, UnknownDevicesAndWrongRequests) {
  unsigned char out[64] = {};
  uint32_t returned = 0;
  EXPECT_EQ(win::deviceIoControl("\\\\.\\PhysicalDrive4", win::kIoctlDiskGetDriveGeometryEx, out, sizeof(out),
                                 &returned),
            win::kErrorFileNotFound);
  // The volume exists but is no disk, so the request is refused, not the name.
  EXPECT_EQ(win::deviceIoControl("\\\\?\\Volume{1}\\", win::kIoctlDiskGetDriveGeometryEx, out, sizeof(out),
                                 &returned),
            win::kErrorInvalidFunction);
  // An empty disk has no partition style.
  std::vector<unsigned char> layout(1 << 20);
  ASSERT_EQ(win::deviceIoControl("\\\\.\\PhysicalDrive3", win::kIoctlDiskGetDriveLayoutEx, layout.data(),
                                 uint32_t(layout.size()), &returned),
            win::kErrorSuccess);
  // 2 is PARTITION_STYLE_RAW.
  EXPECT_EQ(layout[0], 2);
}

TEST_F(DiskControl, VolumeExtentsAskForMoreRoom) {
  // Room for the 8-byte head and one 24-byte extent. Two extents need 56, yet the count is filled
  // in even so.
  unsigned char small[32] = {};
  uint32_t returned = 0;
  ASSERT_EQ(win::deviceIoControl("\\\\?\\Volume{1}", win::kIoctlVolumeGetVolumeDiskExtents, small, sizeof(small),
                                 &returned),
            win::kErrorMoreData);
  EXPECT_EQ(small[0], 2);
  unsigned char out[56] = {};
  ASSERT_EQ(win::deviceIoControl("\\\\?\\Volume{1}", win::kIoctlVolumeGetVolumeDiskExtents, out, sizeof(out),
                                 &returned),
            win::kErrorSuccess);
  int64_t second;
  // Skips the head, the first extent, and the second one's disk number with its padding: byte 40.
  std::memcpy(&second, out + 8 + 24 + 8, 8);
  EXPECT_EQ(second, 65536);
  EXPECT_EQ(out[8], 3);
}

}  // namespace
