// The disk requests answered from a machine root of the test's own: disks
// made with sfdisk and sgdisk, volumes made with mkfs.fat and mkntfs, read
// through the Windows reader, the volume extents and the volume info
// reader, and compared with what sfdisk, fsck.fat and ntfsinfo report.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "TestSupport.h"
#include "basq/Log.h"
#include "slicer/DiskSignatureReader.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTableReader_Own.h"
#include "slicer/PartitionTableReader_Windows.h"
#include "slicer/StorageManager.h"
#include "slicer/VolumeDiskExtents.h"
#include "slicer/VolumeInfoReader.h"

using namespace slicer;
using namespace slicer_test;
using nlohmann::json;

namespace {

// 128 MiB is 262144 sectors of 512 bytes, enough for a 64 MiB volume at 1 MiB, further partitions
// behind it and a backup GPT at the end.
constexpr int64_t kDiskBytes = 128 << 20;
const char kVolumeA[] = "\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\";
const char kVolumeB[] = "\\\\?\\Volume{0000000b-0000-0000-0000-000000000002}\\";

basq::CVolumePointer vol(const char* name) { return basq::CVolumePointer(basq::CVolumeID::fromWindowsVolumeName(name)); }

// Returns the first capture group of the first match, so a pattern needs a group around its
// digits. Text that doesn't match throws, which makes a changed tool report fail the test instead
// of yielding a made-up number.
int64_t numberIn(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error("not in tool output: " + pattern);
  return std::stoll(m[1]);
}

// One disk extent reduced to comparable values, in sectors. In the expected lists below, type 2
// marks the partitions that sfdisk reports and type 1 the sectors around them, such as tables and
// the gap after them.
struct Ext {
  int type;
  uint64_t start, length;
  bool operator==(const Ext& o) const { return type == o.type && start == o.start && length == o.length; }
};
// Lets gtest print readable values when two lists of extents differ.
std::ostream& operator<<(std::ostream& os, const Ext& e) {
  return os << "{" << e.type << "," << e.start << "," << e.length << "}";
}

// Keeps the order of the table's own array, so comparing the result checks the order of the
// extents as well as their values.
std::vector<Ext> extentsOf(const basq::P<CPartitionTable>& t) {
  std::vector<Ext> v;
  for (const auto& e : t->getDiskExtentArray()) v.push_back({e->getExtentType(), e->getStart(), e->getLength()});
  return v;
}

}  // namespace

// Gives each test a fresh root folder with a blank disk 0. A test first partitions the image, then
// calls writeDevices to describe it, and only then uses the readers, which find the disks through
// WINSIM_ROOT.
class WindowsDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    requireTool("sfdisk");
    requireTool("sgdisk");
    ::setenv("WINSIM_ROOT", root.str().c_str(), 1);
    // The image reads as zeros until a test writes to it, so without a partitioning step the disk
    // has no table at all.
    disk = root.file("disk0.img");
    makeSparseFile(disk, kDiskBytes);
  }
  // Replaces the whole devices.ini on each call, so one call has to name all the volumes and extra
  // disks a test needs. Disk 0 is written every time, with 512-byte sectors.
  void writeDevices(const std::string& volumes, const std::string& extraDisks = std::string()) {
    std::ofstream out(root.file("devices.ini"));
    out << "[disk.0]\npath=" << disk << "\nsectorSize=512\n" << extraDisks << volumes;
  }
  // Returns the object under "partitiontable", whose starts and sizes count sectors. They compare
  // directly with extents on disk 0 without conversion.
  json sfdisk(const std::string& extra = std::string()) {
    return json::parse(mustRunTool("sfdisk --json " + extra + " " + shellQuote(disk)))["partitiontable"];
  }
  // Copies a byte range of the disk to a file of its own. Both numbers must be multiples of 512,
  // because the divisions drop a remainder: offset 1048576 becomes skip=2048.
  void extract(int64_t offset, int64_t bytes, const std::string& to) {
    mustRunTool("dd if=" + shellQuote(disk) + " of=" + shellQuote(to) + " bs=512 skip=" + std::to_string(offset / 512) +
                " count=" + std::to_string(bytes / 512) + " conv=sparse status=none");
  }
  TempDir root;
  std::string disk;
};

TEST_F(WindowsDisks, MBRWithLogicalPartitionsAndAFATVolume) {
  requireTool("mkfs.fat");
  requireTool("fsck.fat");
  // The container of type f starts right after the first partition, at 2048 + 131072 = 133120.
  // Both logical partitions lie inside it, each with 2048 free sectors or more in front, which
  // leaves room for the sector that links to it.
  mustRunTool(
      "printf 'label: dos\\nlabel-id: 0x0badcafe\\n"
      "start=2048, size=131072, type=c, bootable\\n"
      "start=133120, size=65536, type=f\\n"
      "start=135168, size=16384, type=83\\n"
      "start=153600, size=16384, type=7\\n' | sfdisk -q " +
      shellQuote(disk));
  // The offset counts sectors, but the final size counts KiB: 65536 KiB is 131072 sectors, the
  // exact length of the partition. One sector per cluster keeps the cluster count above the
  // minimum for FAT32 on so small a volume.
  mustRunTool("mkfs.fat -F 32 -s 1 -n WINLBL --offset 2048 " + shellQuote(disk) + " 65536");
  // The volume has the byte range of the first partition: 2048 * 512 = 1048576 and 131072 * 512 =
  // 67108864. Change these together with the sfdisk script above.
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=1048576\nlength=67108864\nmount=E:\\\n");

  // The set of volume extents is filled before the reader gets it, since drive letters such as E:
  // come from the mounted volumes and not from the partition table.
  auto extents = basq::makeP<CVolumeDiskExtents>();
  extents->addFromMountedVolumes();
  auto reader = IPartitionTableReader::newPartitionTableReader(extents);
  reader->readFromDisk("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(reader->getMBRTable());
  EXPECT_FALSE(reader->getGPTTable());
  EXPECT_EQ(reader->getDefaultTable().get(), reader->getMBRTable().get());
  EXPECT_EQ(reader->getDiskGeometry()->getLength(), uint64_t(kDiskBytes / 512));
  EXPECT_EQ(reader->getMBRTable()->getSignature(), 0x0badcafeu);
  // Reads the signature by a separate route, so the two readers check each other.
  CDiskSignatureReader signature("\\\\.\\PhysicalDrive0", CPartition::MBR, 512);
  EXPECT_EQ(signature.getDiskSignatureString(), reader->getMBRTable()->getDiskSignatureString());

  // sfdisk lists the primaries, the container and the logical partitions.
  const json sf = sfdisk();
  // Sector 0 holds the MBR, and the container's first sector holds the first table of the logical
  // partitions.
  std::vector<Ext> expected{{1, 0, 1}, {1, 133120, 1}};
  // The link from the first logical partition to the second.
  expected.push_back({1, 153600 - 2048, 1});
  for (const json& p : sf["partitions"]) expected.push_back({2, p["start"], p["size"]});
  // Sectors 1 to 62 are the rest of the first 63 sectors, behind the MBR. This extent comes last
  // although it starts near the front, so the array is not sorted by start.
  expected.push_back({1, 1, 62});
  EXPECT_EQ(extentsOf(reader->getDefaultTable()), expected);

  auto parts = reader->getMBRTable()->getDiskExtentArray();
  // Three table sectors come first in the array, so index 3 is the first partition and index 4 the
  // container. The cast gives null if the extent is of another class.
  auto* fat = dynamic_cast<CMBRPartition*>(parts[3].get());
  ASSERT_TRUE(fat);
  EXPECT_TRUE(fat->isBootPartition());
  EXPECT_EQ(fat->getMBRType(), 0x0C);
  EXPECT_EQ(fat->getOSDisplayName(), "E:\\");
  EXPECT_EQ(fat->getVolumeFileSystem(), "FAT32");
  EXPECT_EQ(fat->getVolumeLabel(), "WINLBL");
  EXPECT_FALSE(fat->getVolumeSerialNumber().isEmpty());
  auto* container = dynamic_cast<CMBRPartition*>(parts[4].get());
  ASSERT_TRUE(container && container->isContainerPartition());
  EXPECT_TRUE(container->getOSDisplayName().isEmpty());

  // The volume info reader sees what fsck.fat sees.
  const std::string volume = root.file("vol.img");
  // fsck.fat works on a volume that begins at byte 0 of its file. The offsets in its report are
  // therefore relative to the volume, as are those of the volume info reader.
  extract(1048576, 67108864, volume);
  const std::string report = mustRunTool("fsck.fat -v -n " + shellQuote(volume));
  CVolumeInfoReader info{vol(kVolumeA)};
  EXPECT_EQ(info.getFirstClusterOffsetBytes(), numberIn(report, R"(Data area starts at byte (\d+))"));
  EXPECT_EQ(info.getClusterSizeBytes(), numberIn(report, R"((\d+) bytes per cluster)"));
  EXPECT_EQ(info.getSectorSizeBytes(), numberIn(report, R"((\d+) bytes per logical sector)"));
  EXPECT_EQ(info.getTotalClusterCount(), numberIn(report, R"((\d+) data clusters)"));
  // FAT numbers its data clusters from 2, as the first two table entries are reserved.
  EXPECT_EQ(info.getFirstClusterNumber(), 2);
}

TEST_F(WindowsDisks, GPTWithAnNTFSVolume) {
  requireTool("mkntfs");
  requireTool("ntfsinfo");
  // The name passed has 38 characters, but a GPT entry holds 36, so the stored name ends with the
  // space after "of". Partition 2 starts at the next free aligned sector and has attribute bit 0
  // set; the first partition has no attributes set.
  mustRunTool(
      "sgdisk -o -n 1:2048:+64M -t 1:0700 -c 1:'Basic data partition with a name of 36' "
      "-n 2:0:+8M -t 2:8300 -A 2:set:0 -U 01234567-89AB-CDEF-0123-456789ABCDEF " +
      shellQuote(disk));
  // The file system is made and inspected in an image of its own and then copied to 1 MiB, where
  // partition 1 starts. Its 64 MiB equal the partition's size.
  const std::string volume = root.file("ntfs.img");
  makeSparseFile(volume, 64 << 20);
  // The cluster size is set to 8192 instead of the usual 4096, so a reader that merely assumed the
  // default would fail the comparison below.
  mustRunTool("mkntfs -F -Q -L NTLBL -c 8192 " + shellQuote(volume));
  const std::string report = mustRunTool("ntfsinfo -m " + shellQuote(volume));
  // Without notrunc, dd would cut the disk image at the end of the copy and lose the backup GPT.
  // Skipping zero blocks is right only because that part of the disk is still all zeros.
  mustRunTool("dd if=" + shellQuote(volume) + " of=" + shellQuote(disk) +
              " bs=1M seek=1 conv=notrunc,sparse status=none");
  // The volume has a drive letter and a folder as mount points. The display name expected below is
  // the drive letter, which is listed first.
  writeDevices(std::string("[volume.b]\nid=") + kVolumeB +
               "\ndisk=0\noffset=1048576\nlength=67108864\nmount=F:\\\nmount=C:\\mnt\\ntfs\\\nlabel=NTLBL\n");

  auto extents = basq::makeP<CVolumeDiskExtents>();
  extents->addFromVolume(vol(kVolumeB));
  auto reader = IPartitionTableReader::newPartitionTableReader(extents);
  reader->readFromDisk("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(reader->getGPTTable());
  EXPECT_FALSE(reader->getMBRTable());
  EXPECT_EQ(reader->getGPTTable()->getGPTDiskID(), basq::CUniqueID::fromString("01234567-89AB-CDEF-0123-456789ABCDEF"));

  const json sf = sfdisk();
  const uint64_t L = kDiskBytes / 512;
  // The front takes 34 sectors: the protective MBR, the header and 32 sectors for 128 entries of
  // 128 bytes. The backup at the end has no MBR and takes 33, starting at 262144 - 33 = 262111.
  std::vector<Ext> expected{{1, 0, 34}, {1, L - 33, 33}};
  for (const json& p : sf["partitions"]) expected.push_back({2, p["start"], p["size"]});
  // The gap runs from sector 34 up to sector 63, as 34 + 29 = 63. That is the same end as in the
  // MBR layout.
  expected.push_back({1, 34, 29});
  EXPECT_EQ(extentsOf(reader->getDefaultTable()), expected);

  auto parts = reader->getGPTTable()->getDiskExtentArray();
  // Only the two table areas precede the partitions here, so the first partition is at index 2.
  auto* ntfs = dynamic_cast<CGPTPartition*>(parts[2].get());
  auto* linux = dynamic_cast<CGPTPartition*>(parts[3].get());
  ASSERT_TRUE(ntfs && linux);
  // The layout cuts a full-length name to 35 characters.
  EXPECT_EQ(ntfs->getGPTName(), basq::String(sf["partitions"][0]["name"].get<std::string>()).left(35));
  // This is the type for Microsoft basic data, which sgdisk abbreviates as 0700.
  EXPECT_EQ(ntfs->getGPTType(), basq::CUniqueID::fromString("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
  EXPECT_EQ(ntfs->getOSDisplayName(), "F:\\");
  EXPECT_EQ(ntfs->getVolumeFileSystem(), "NTFS");
  EXPECT_EQ(ntfs->getVolumeLabel(), "NTLBL");
  EXPECT_FALSE(ntfs->isHidden());
  EXPECT_TRUE(linux->isHidden());
  EXPECT_TRUE(linux->getVolumeFileSystem().isEmpty());

  // The sectors themselves hold the whole name.
  CPartitionTableReader_Own own;
  own.readFromDisk("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(own.getGPTTable());
  auto* whole = dynamic_cast<CGPTPartition*>(own.getGPTTable()->getDiskExtentArray()[2].get());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->getGPTName(), basq::String(sf["partitions"][0]["name"].get<std::string>()));
  EXPECT_EQ(whole->getGPTName().size(), 36u);
  CDiskSignatureReader signature("\\\\.\\PhysicalDrive0", CPartition::GPT, 512);
  EXPECT_EQ(signature.getDiskSignatureString(), reader->getGPTTable()->getDiskSignatureString());

  CVolumeInfoReader info{vol(kVolumeB)};
  // NTFS counts clusters from the very start of the volume, so cluster 0 begins at byte 0 with the
  // boot sector, unlike the data area of FAT.
  EXPECT_EQ(info.getFirstClusterOffsetBytes(), 0);
  EXPECT_EQ(info.getFirstClusterNumber(), 0);
  EXPECT_EQ(info.getClusterSizeBytes(), numberIn(report, R"(Cluster Size:\s+(\d+))"));
  EXPECT_EQ(info.getSectorSizeBytes(), numberIn(report, R"(Sector Size:\s+(\d+))"));
  EXPECT_EQ(info.getTotalClusterCount(), numberIn(report, R"(Volume Size in Clusters:\s+(\d+))"));
}

TEST_F(WindowsDisks, ExFATVolumeLabelAndSizes) {
  requireTool("mkfs.exfat");
  requireTool("dump.exfat");
  // MBR type 7 is shared by NTFS and exFAT, so the type alone can't tell the reader which file
  // system is there.
  mustRunTool("printf 'label: dos\\nstart=2048, size=131072, type=7\\n' | sfdisk -q " + shellQuote(disk));
  const std::string volume = root.file("exfat.img");
  makeSparseFile(volume, 64 << 20);
  mustRunTool("mkfs.exfat -L EXLABEL -c 64K " + shellQuote(volume));
  const std::string report = mustRunTool("dump.exfat " + shellQuote(volume));
  mustRunTool("dd if=" + shellQuote(volume) + " of=" + shellQuote(disk) +
              " bs=1M seek=1 conv=notrunc,sparse status=none");
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=1048576\nlength=67108864\nmount=G:\\\n");
  auto extents = basq::makeP<CVolumeDiskExtents>();
  extents->addFromMountedVolumes();
  CPartitionTableReader_Windows reader(extents);
  reader.readFromDisk("\\\\.\\PhysicalDrive0");
  // With no container on the disk, the MBR sector is the only extent in front of the partition,
  // which puts it at index 1.
  auto* p = dynamic_cast<CPartition*>(reader.getMBRTable()->getDiskExtentArray()[1].get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->getVolumeFileSystem(), "exFAT");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Volume label:\s+(\S+))")));
  EXPECT_EQ(p->getVolumeLabel(), basq::String(m[1].str()));
  CVolumeInfoReader info{vol(kVolumeA)};
  EXPECT_EQ(info.getClusterSizeBytes(), numberIn(report, R"(Cluster size:\s+(\d+))"));
  EXPECT_EQ(info.getTotalClusterCount(), numberIn(report, R"(Cluster Count:\s+(\d+))"));
  // The expected number is 0 here, not the 2 that the FAT32 test expects.
  EXPECT_EQ(info.getFirstClusterNumber(), 0);
}

TEST_F(WindowsDisks, CorruptGPTHeaders) {
  mustRunTool("sgdisk -o -n 1:2048:+8M " + shellQuote(disk));
  writeDevices("");
  const unsigned char junk[4] = {9, 9, 9, 9};
  // The primary header is in sector 1, and byte 32 begins its field for the backup header's
  // sector. The changed bytes no longer fit the header's checksum, so the table has to come from
  // the backup.
  writeFileBytes(disk, 512 + 32, junk, 4);
  auto empty = basq::makeP<CVolumeDiskExtents>();
  CPartitionTableReader_Windows reader(empty);
  reader.readFromDisk("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(reader.getGPTTable());
  // The four extents are the two table areas, the partition and the gap behind the primary table,
  // so the backup yields the full layout.
  EXPECT_EQ(reader.getGPTTable()->getDiskExtentArray().size(), 4u);

  // The backup header fills the last sector, so the same field is at 134217728 - 512 + 32 =
  // 134217248. Now neither header has a valid checksum.
  writeFileBytes(disk, kDiskBytes - 512 + 32, junk, 4);
  try {
    reader.readFromDisk("\\\\.\\PhysicalDrive0");
    FAIL() << "both headers are corrupt";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "GPT header AND GPT backup header seem to be corrupted. Refusing to load partition information.");
  }
  // The same reader loaded a table before this failure, so these checks show that a failed read
  // leaves no stale table behind. The geometry is still available.
  EXPECT_FALSE(reader.getDefaultTable());
  EXPECT_FALSE(reader.getGPTTable());
  EXPECT_TRUE(reader.getDiskGeometry());
}

TEST_F(WindowsDisks, DamagedPrimaryEntryArrayIsReadFromTheBackup) {
  mustRunTool("sgdisk -o -n 1:2048:+8M " + shellQuote(disk));
  writeDevices("");
  const unsigned char junk[1] = {0x55};
  // The start is little-endian, and 2048 is 0x0800, so byte 33 held 0x08. With 0x55 the entry
  // claims sector 0x5500 = 21760. The header itself stays intact; only its checksum of the entry
  // array no longer fits.
  writeFileBytes(disk, 2 * 512 + 33, junk, 1);  // the first LBA of the entry in the primary array
  // sfdisk also reports the undamaged start, which confirms that the backup array still holds it.
  EXPECT_EQ(sfdisk()["partitions"][0]["start"], 2048);
  CPartitionTableReader_Windows reader(basq::makeP<CVolumeDiskExtents>());
  reader.readFromDisk("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(reader.getGPTTable());
  bool found = false;
  for (const auto& e : reader.getGPTTable()->getDiskExtentArray())
    if (dynamic_cast<CGPTPartition*>(e.get())) {
      EXPECT_EQ(e->getStart(), 2048u);
      EXPECT_EQ(e->getLength(), 16384u);
      found = true;
    }
  // Without this flag, a table with no partitions would pass, since the checks in the loop would
  // not run.
  EXPECT_TRUE(found);
}

TEST_F(WindowsDisks, UninitialisedDiskHasNoTable) {
  writeDevices("");
  CPartitionTableReader_Windows reader(basq::makeP<CVolumeDiskExtents>());
  // A blank disk is not an error: the read returns normally, with no table but with a geometry.
  reader.readFromDisk("\\\\.\\PhysicalDrive0");
  EXPECT_FALSE(reader.getDefaultTable());
  EXPECT_FALSE(reader.getMBRTable());
  EXPECT_FALSE(reader.getGPTTable());
  ASSERT_TRUE(reader.getDiskGeometry());
  EXPECT_EQ(reader.getDiskGeometry()->getBlockSize(), 512u);
}

TEST_F(WindowsDisks, GeometryOfALargeDisk) {
  const std::string big = root.file("big.img");
  // The size is far beyond 32 bits, and 500107862016 / 512 = 976773168 sectors. The file is
  // sparse, so it takes almost no real space.
  makeSparseFile(big, 500107862016);
  writeDevices("", "[disk.1]\npath=" + big + "\n");
  auto g = CDiskGeometry::readFromDisk("\\\\.\\PhysicalDrive1");
  EXPECT_EQ(g->getLength(), 976773168u);
  EXPECT_EQ(g->getBlockSize(), 512u);
}

TEST_F(WindowsDisks, FailedRequestsNameTheirCall) {
  const std::string image = root.file("alone.img");
  makeSparseFile(image, 1 << 20);
  // Volume A lies on a disk, while volume B is backed by a plain image and has no disk extents to
  // report.
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=0\nlength=4096\n[volume.b]\nid=" + kVolumeB +
               "\nimage=" + image + "\n");
  try {
    // A volume name is passed where a disk is expected. The error must name the geometry request,
    // so it is the request that fails and not the opening.
    CDiskGeometry::readFromDisk(kVolumeA);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getProp("func"), "DeviceIoControl(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX)");
    EXPECT_EQ(e.getProp("action"), "CDiskGeometry::readFromHandle");
  }
  CVolumeDiskExtents set;
  try {
    set.addFromVolume(vol(kVolumeB));
    FAIL();
  } catch (const basq::CError& e) {
    // The text is compared exactly, including the space before the closing bracket.
    EXPECT_EQ(e.getProp("func"), "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS )");
    EXPECT_EQ(e.getProp("action"), "CVolumeDiskExtents::addFromVolume");
    // The path in the error lacks the final backslash of the volume name, hence the length less
    // one.
    EXPECT_EQ(e.getProp("path"), basq::String(kVolumeB).left(std::strlen(kVolumeB) - 1));
  }
  // A volume that fails adds nothing, not even an empty entry for a drive.
  EXPECT_EQ(set.getDiskPathEnum()->getCount(), 0);
}

TEST_F(WindowsDisks, UnknownDiskIsASystemError) {
  writeDevices("");
  CPartitionTableReader_Windows reader(basq::makeP<CVolumeDiskExtents>());
  // devices.ini describes only disk 0, so drive 7 can't be found by the table reader or by the
  // geometry.
  EXPECT_THROW(reader.readFromDisk("\\\\.\\PhysicalDrive7"), basq::CError);
  EXPECT_THROW(CDiskGeometry::readFromDisk("\\\\.\\PhysicalDrive7"), basq::CError);
}

TEST_F(WindowsDisks, VolumeExtentsPerDrive) {
  const std::string disk2 = root.file("disk2.img"), disk10 = root.file("disk10.img");
  makeSparseFile(disk2, 16 << 20);
  makeSparseFile(disk10, 16 << 20);
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=10\noffset=1048576\nlength=104857600\n" +
                   "[volume.b]\nid=" + kVolumeB + "\ndisk=2\noffset=4096\nlength=8192\n",
               "[disk.2]\npath=" + disk2 + "\nsectorSize=4096\n[disk.10]\npath=" + disk10 + "\n");
  CVolumeDiskExtents set;
  set.addFromVolume(vol(kVolumeB));
  set.addFromVolume(vol(kVolumeA));
  // Adding a volume twice is deliberate: its extent is then listed twice under the drive, while
  // the drive's path is still listed once.
  set.addFromVolume(vol(kVolumeA));
  // Paths come back in lower case and in text order, so drive 10 precedes drive 2 although drive 2
  // was added first.
  EXPECT_EQ(basq::enumToVector(*set.getDiskPathEnum()),
            (std::vector<basq::String>{"\\\\.\\physicaldrive10", "\\\\.\\physicaldrive2"}));
  // The lookup ignores the case of the path.
  auto onTen = basq::enumToVector(*set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\PHYSICALDRIVE10"));
  ASSERT_EQ(onTen.size(), 2u);
  // Extents are in blocks of their own drive: 1048576 / 512 = 2048 here, but 4096 / 4096 = 1 on
  // drive 2. The length of 204800 blocks exceeds the 16 MiB image, so extents are not held to the
  // disk's size.
  EXPECT_EQ(onTen[0]->getStart(), 2048u);
  EXPECT_EQ(onTen[0]->getLength(), 204800u);
  EXPECT_EQ(onTen[0]->getBlockSize(), 512u);
  EXPECT_EQ(onTen[0]->getExtentType(), CDiskExtent::VolumeExtent);
  auto onTwo = basq::enumToVector(*set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\physicaldrive2"));
  ASSERT_EQ(onTwo.size(), 1u);
  EXPECT_EQ(onTwo[0]->getBlockSize(), 4096u);
  EXPECT_EQ(onTwo[0]->getStart(), 1u);
  EXPECT_EQ(onTwo[0]->getLength(), 2u);

  // Asking for an unknown drive gives an empty enumeration, and the count of paths afterwards
  // shows that the question adds no entry.
  EXPECT_TRUE(set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\physicaldrive5")->getCount() == 0);
  EXPECT_EQ(set.getDiskPathEnum()->getCount(), 2);

  EXPECT_EQ(set.findVolumePointerFromDiskExtent("\\\\.\\PhysicalDrive10", 2048, 204800, 512), vol(kVolumeA));
  // One block less than the volume's length finds nothing, as the range no longer covers the
  // volume.
  EXPECT_TRUE(set.findVolumePointerFromDiskExtent("\\\\.\\PhysicalDrive10", 2048, 204799, 512).isEmpty());
  // A range larger than the volume does find it: blocks 0 to 7 enclose the volume's blocks 1 and
  // 2.
  EXPECT_EQ(set.findVolumePointerFromDiskExtent("\\\\.\\PhysicalDrive2", 0, 8, 4096), vol(kVolumeB));
}

TEST_F(WindowsDisks, SpannedVolumesAreListedUnderEachDrive) {
  const std::string disk1 = root.file("disk1.img"), disk2 = root.file("disk2.img");
  makeSparseFile(disk1, 16 << 20);
  makeSparseFile(disk2, 16 << 20);
  // The first extent line repeats the offset and length above it. Two extents are expected on disk
  // 1, not three, so that range is counted once.
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA +
                   "\ndisk=1\noffset=1048576\nlength=2097152\n"
                   "extent=1,1048576,2097152\nextent=2,8192,16384\nextent=1,4194304,1048576\n",
               "[disk.1]\npath=" + disk1 + "\n[disk.2]\npath=" + disk2 + "\nsectorSize=4096\n");
  CVolumeDiskExtents set;
  set.addFromVolume(vol(kVolumeA));
  EXPECT_EQ(basq::enumToVector(*set.getDiskPathEnum()),
            (std::vector<basq::String>{"\\\\.\\physicaldrive1", "\\\\.\\physicaldrive2"}));
  auto one = basq::enumToVector(*set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\PhysicalDrive1"));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0]->getStart(), 2048u);
  EXPECT_EQ(one[0]->getLength(), 4096u);
  EXPECT_EQ(one[1]->getStart(), 8192u);
  auto two = basq::enumToVector(*set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\PhysicalDrive2"));
  ASSERT_EQ(two.size(), 1u);
  // The same volume is measured in 4096-byte blocks here: 8192 / 4096 = 2 and 16384 / 4096 = 4.
  EXPECT_EQ(two[0]->getStart(), 2u);
  EXPECT_EQ(two[0]->getLength(), 4u);
  EXPECT_EQ(two[0]->getBlockSize(), 4096u);
  EXPECT_EQ(two[0]->getVolumePointer(), vol(kVolumeA));
}

TEST_F(WindowsDisks, FixedDrivesOnly) {
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=1048576\nlength=1048576\nmount=D:\\\n" +
               "[volume.b]\nid=" + kVolumeB + "\ndisk=0\noffset=4194304\nlength=1048576\nmount=E:\\\nfixed=false\n");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // drives are read. C: has no volume in devices.ini, and E: is marked as not fixed, which leaves
  // D: alone.
  std::ofstream(root.file("drives.ini")) << "[drives]\nC=" << root.str() << "\nD=" << root.str() << "\nE=" << root.str()
                                         << "\n";
  CVolumeDiskExtents set;
  set.addFromWindowsFixedDrives();
  auto extents = basq::enumToVector(*set.getDiskExtentEnumOnPhysicalDrive("\\\\.\\PhysicalDrive0"));
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0]->getVolumePointer(), vol(kVolumeA));
  EXPECT_EQ(extents[0]->getStart(), 2048u);
}

TEST_F(WindowsDisks, FailingVolumesAreLoggedAndSkipped) {
  // Volume B names disk 9, which is not described, so adding it fails while volume A succeeds.
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=1048576\nlength=1048576\nmount=D:\\\n" +
               "[volume.b]\nid=" + kVolumeB + "\ndisk=9\noffset=0\nlength=4096\nmount=E:\\\n");
  // The capture has to exist before the volumes are added, or the message would be missed.
  basq::CLogCapture log;
  CVolumeDiskExtents set;
  set.addFromMountedVolumes();
  EXPECT_EQ(set.getDiskPathEnum()->getCount(), 1);
  EXPECT_TRUE(log.contains(basq::String("CVolumeDiskExtents::addFromMountedVolumes error adding volume '") + kVolumeB +
                           "'"));
}

TEST_F(WindowsDisks, VolumeInfoReaderRefusesOtherFileSystems) {
  writeDevices(std::string("[volume.a]\nid=") + kVolumeA + "\ndisk=0\noffset=1048576\nlength=1048576\nfilesystem=ReFS\n");
  // The reader is built outside the try block, so the refusal has to come from the first getter
  // and not from the constructor.
  CVolumeInfoReader reader{vol(kVolumeA)};
  try {
    reader.getClusterSizeBytes();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Cannot load filesystem header. Unsupported filesystem: 'ReFS'.");
  }
  // Volume B is absent from devices.ini. Here too the constructor passes and the getter throws.
  CVolumeInfoReader unknown{vol(kVolumeB)};
  EXPECT_THROW(unknown.getSectorSizeBytes(), basq::CError);
}

TEST_F(WindowsDisks, StorageManagerIsOneAndReloadsImages) {
  writeDevices("");
  // Both calls must return the same object, not two equal ones.
  EXPECT_EQ(CStorageManager::get().get(), CStorageManager::get().get());
  // Disk 0 is blank, and reloading it must still pass without an exception. Drive 3 is not
  // described, so reloading that one throws.
  CStorageManager::get()->reloadPartitionTable("\\\\.\\PhysicalDrive0");
  EXPECT_THROW(CStorageManager::get()->reloadPartitionTable("\\\\.\\PhysicalDrive3"), basq::CError);
}
