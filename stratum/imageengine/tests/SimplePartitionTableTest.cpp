/*
 * Checks the bytes that CSimplePartitionTable places before and after a bare partition to make a
 * whole disk, with an MBR for smaller disks and a GPT for larger ones. A table of worked layouts
 * pins the start of the partition, its type byte and the positions in both GPT headers; a second
 * table pins the messages for refused arguments. The identifiers are worked out again in Python,
 * and two whole disks are written as sparse files for sfdisk and sgdisk to judge. The tests
 * therefore need python3, sfdisk and sgdisk on the path.
 */
#include "strx/SimplePartitionTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using strxtest::mustRunTool;
using strxtest::shellQuote;

constexpr int64_t kTiB = int64_t{1} << 40;
constexpr int64_t kGiB = int64_t{1} << 30;

// Reads eight bytes as a little-endian number, the byte order of GPT fields, by starting at the
// most significant byte, p[7].
uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// One worked case: the arguments, then whether a GPT is due, the first sector of the partition and
// the length of the end data, which is 0 for an MBR disk.
struct Layout {
  const char* name;
  uint32_t sector;
  int64_t size;
  uint32_t align;
  uint32_t anchor;
  bool gpt;
  int64_t startSector;  // P
  int64_t endBytes;
};

// 2 TiB is 4,294,967,296 sectors of 512 bytes, the most an MBR disk may have here. Close below
// that the gap before the partition shrinks until both fit: with 1,024 sectors to spare the
// partition starts at 1024 instead of 2048, and with one to spare at sector 1, which works because
// alignment 1 means one sector.
TEST(SimplePartitionTable, WorkedSizes) {
  const Layout cases[] = {
      {"mbr 4k align", 512, kGiB, 4096, 0, false, 2048, 0},
      {"mbr anchor one sector", 512, kGiB, 4096, 512, false, 2047, 0},
      {"alignment 1 is one sector", 512, kGiB, 1, 0, false, 2048, 0},
      {"1 MiB alignment keeps the gap", 512, kGiB, 1 << 20, 0, false, 2048, 0},
      {"4 MiB alignment widens the gap", 512, kGiB, 4 << 20, 0, false, 8192, 0},
      {"2 TiB gets a GPT", 512, 2 * kTiB, 4096, 0, true, 2048, 33 * 512},
      {"GPT anchor", 512, 2 * kTiB, 4096, 512, true, 2047, 33 * 512},
      {"4096-byte sectors", 4096, 2 * kTiB, 4096, 0, true, 256, 5 * 4096},
      {"one sector below 2 TiB shrinks the gap", 512, 2 * kTiB - 512, 1, 0, false, 1, 0},
      {"end near 2 TiB halves the gap", 512, 2 * kTiB - 1024 * 512, 4096, 0, false, 1024, 0},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.name);
    CSimplePartitionTable t("serial", c.size, c.sector, "NTFS", c.align, c.anchor);
    EXPECT_EQ(t.getPartitionStartBytes(), c.startSector * c.sector);
    EXPECT_EQ(static_cast<int64_t>(t.getEndData()->getUsed()), c.endBytes);
    const unsigned char* mbr = t.getBeginData()->getData();
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_EQ(mbr[446 + 4], c.gpt ? 0xEE : 0x07);
    int64_t alignSectors = (c.align == 1 ? c.sector : c.align) / c.sector;
    // What has to be aligned is the anchor, a point behind the start of the partition, and not the
    // start itself: start 2047 plus an anchor of one sector is 2048, a multiple of 8.
    EXPECT_EQ((c.startSector + c.anchor / c.sector) % alignSectors, 0);
    if (c.gpt) {
      const unsigned char* hdr = mbr + c.sector;
      EXPECT_EQ(std::memcmp(hdr, "EFI PART", 8), 0);
      // The GPT entry array takes 16,384 bytes: 32 sectors of 512 or 4 of 4096. One header sector
      // more gives the 33 and 5 sectors of end data in the table.
      int64_t e = (16384 + c.sector - 1) / c.sector;
      int64_t n = c.size / c.sector;
      // MBR, header and entry array come first, so the first usable sector is e + 2, which is 34
      // for 512-byte sectors.
      EXPECT_EQ(get64(hdr + 40), static_cast<uint64_t>(e + 2));
      EXPECT_EQ(get64(hdr + 32), static_cast<uint64_t>(c.startSector + n + e));
      // Behind the partition the order is turned round: entry array first, backup header in the
      // disk's last sector. The two headers name each other's sector, and the backup points at the
      // entries right after the partition.
      const unsigned char* backup = t.getEndData()->getData() + e * c.sector;
      EXPECT_EQ(std::memcmp(backup, "EFI PART", 8), 0);
      EXPECT_EQ(get64(backup + 24), static_cast<uint64_t>(c.startSector + n + e));
      EXPECT_EQ(get64(backup + 32), 1u);
      EXPECT_EQ(get64(backup + 72), static_cast<uint64_t>(c.startSector + n));
    }
  }
}

TEST(SimplePartitionTable, SizesRoundUpToWholeSectors) {
  CSimplePartitionTable t("x", 1000, 512, "FAT32", 4096, 0);
  EXPECT_EQ(t.getPartitionSizeBytes(), 1024);
  EXPECT_EQ(t.getBeginData()->getData()[446 + 4], 0x0C);
}

// In the last case the size is one sector below the MBR limit while the alignment asks for a start
// at a multiple of 8 sectors, so no start fits. The same size with alignment 1 is accepted in
// WorkedSizes.
TEST(SimplePartitionTable, BadArgumentsAreRefusedWithTheirReason) {
  struct Bad {
    int64_t size;
    uint32_t sector, align, anchor;
    const char* message;
  } cases[] = {
      {kGiB, 256, 4096, 0, "Unsupported sector size for simple partition table: 256"},
      {kGiB, 512, 1000, 0, "alignBytes must be a multiple of the sector size (alignBytes: 1000, sectorSize: 512)"},
      {kGiB, 512, 4096, 100,
       "alignAnchorOffsetBytes must be a multiple of the sector size (alignAnchorOffsetBytes: 100, sectorSize: 512)"},
      {kGiB, 512, 4096, 4096,
       "alignAnchorOffsetBytes must be smaller than alignBytes (alignAnchorOffsetBytes: 4096, alignBytes: 4096)"},
      {2 * kTiB - 512, 512, 4096, 0, "INTERNAL ERROR: Cannot determine simple partition table anchor pos. "
                                     "(partitionSize: 4294967295 sectors, maxMBRDiskSize: 4294967296 sectors, "
                                     "sectorSize: 512 bytes, align: 4096 bytes, alignAnchorOffset: 0 bytes)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      CSimplePartitionTable t("x", c.size, c.sector, "NTFS", c.align, c.anchor);
      ADD_FAILURE() << "accepted";
    } catch (const basq::CError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SimplePartitionTable, IdentifiersFollowTheNameAndMatchPython) {
  // The last character is two bytes in UTF-8, so the ids match Python's only if both sides hash
  // the UTF-8 form.
  const basq::String text = basq::String::fromUTF8("1234-ABCD \xc3\xa4");
  std::string py = mustRunTool(
      "python3 -c \"import uuid,hashlib,struct,sys; t=sys.argv[1].encode(); "
      "d=hashlib.md5(t).digest(); w=struct.unpack('<4I', d); "
      "print(w[0]^w[1]^w[2]^w[3]); "
      "print(uuid.uuid5(uuid.UUID('591acc0e-3074-4158-8ed5-3277de9ad5f7'), sys.argv[1])); "
      "print(uuid.uuid5(uuid.UUID('69edda34-3c42-4e30-919f-f0cb8bb7d39d'), sys.argv[1]))\" " +
      shellQuote(text.toUTF8()));
  char diskGUID[64], partGUID[64];
  unsigned long long diskID = 0;
  // 63 characters and the terminator fill the buffers of 64; a result other than 3 means that the
  // script printed something else.
  ASSERT_EQ(sscanf(py.c_str(), "%llu %63s %63s", &diskID, diskGUID, partGUID), 3) << py;
  EXPECT_EQ(CSimplePartitionTable::deriveDiskIDFromString(text), diskID);
  EXPECT_EQ(CSimplePartitionTable::deriveDiskIDGUIDFromString(text), basq::CUniqueID::fromString(diskGUID));
  EXPECT_EQ(CSimplePartitionTable::derivePartitionIDGUIDFromString(text), basq::CUniqueID::fromString(partGUID));

  // 3 TiB is large enough for a GPT, so the end data compared here is not empty. Equal names have
  // to give equal bytes, so nothing random and no time may go into the table.
  CSimplePartitionTable a(text, 3 * kTiB, 512, "NTFS", 4096, 0), b(text, 3 * kTiB, 512, "NTFS", 4096, 0);
  EXPECT_EQ(*a.getBeginData(), *b.getBeginData());
  EXPECT_EQ(*a.getEndData(), *b.getEndData());
  CSimplePartitionTable other("other", 3 * kTiB, 512, "NTFS", 4096, 0);
  EXPECT_NE(*a.getBeginData(), *other.getBeginData());
}

// Writes begin data, a sparse hole for the partition, and end data.
std::string writeDisk(const strxtest::TempDir& dir, const CSimplePartitionTable& t, const char* name) {
  std::string path = dir.file(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  auto& begin = *t.getBeginData();
  auto& end = *t.getEndData();
  EXPECT_EQ(::pwrite(fd, begin.getData(), begin.getUsed(), 0), static_cast<ssize_t>(begin.getUsed()));
  // The begin data ends where the partition starts, so its length is the partition's offset on the
  // disk.
  off_t endAt = static_cast<off_t>(begin.getUsed() + t.getPartitionSizeBytes());
  // Writing behind the hole also sets the file's length. Without end data nothing is written
  // there, and ftruncate has to give the disk its size.
  if (end.getUsed()) {
    EXPECT_EQ(::pwrite(fd, end.getData(), end.getUsed(), endAt), static_cast<ssize_t>(end.getUsed()));
  } else {
    EXPECT_EQ(::ftruncate(fd, endAt), 0);
  }
  ::close(fd);
  return path;
}

// label, id, and each partition's start, size and type, one per line.
std::string sfdiskSummary(const std::string& path) {
  // Ids and types are put in lower case so that the comparison does not depend on how sfdisk
  // writes its hex digits.
  return mustRunTool("sfdisk --json " + shellQuote(path) +
                     " | python3 -c \"import json,sys; t=json.load(sys.stdin)['partitiontable']; "
                     "print(t['label'], t['id'].lower()); "
                     "[print(p['start'], p['size'], p['type'].lower()) for p in t['partitions']]\"");
}

std::string hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

TEST(SimplePartitionTable, DisksPassSfdiskAndSgdisk) {
  strxtest::TempDir dir;
  CSimplePartitionTable mbr("mbr volume", 64 << 20, 512, "ext4", 4096, 0);
  EXPECT_EQ(sfdiskSummary(writeDisk(dir, mbr, "mbr.img")),
            "dos " + hex8(CSimplePartitionTable::deriveDiskIDFromString("mbr volume")) + "\n2048 131072 83\n");

  // 12,345 bytes over 2 TiB is no whole number of sectors and is rounded up to 25 more. The
  // one-sector anchor moves the start to 2047.
  CSimplePartitionTable gpt("gpt volume", 2 * kTiB + 12345, 512, "NTFS", 4096, 512);
  std::string path = writeDisk(dir, gpt, "gpt.img");
  std::string verify = mustRunTool("sgdisk -v " + shellQuote(path) + " 2>&1");
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  std::string guid = CSimplePartitionTable::deriveDiskIDGUIDFromString("gpt volume").toString().toUTF8();
  for (char& c : guid) c = static_cast<char>(tolower(c));
  // substr(1, 36) takes the 36 characters of the GUID without the character that toString puts in
  // front of them.
  EXPECT_EQ(sfdiskSummary(path), "gpt " + guid.substr(1, 36) + "\n2047 " +
                                     std::to_string(gpt.getPartitionSizeBytes() / 512) +
                                     " ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\n");
}

}  // namespace
}  // namespace strx
