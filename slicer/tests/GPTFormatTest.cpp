/*
 * Checks GPT reading in layers: the header checksum, a single entry, then a whole table read from
 * a disk image in memory, with one test of an MBR extended header between them. Byte-level helpers
 * place fields by offset, so a wrong layout in the tested classes shows up. For whole tables,
 * MemoryGPT is filled with entries, built, often damaged by flipping a byte, and passed to
 * readFromDiskStream. Its two headers carry different disk GUIDs, which lets a test tell which
 * copy the reader used. The last test puts the same damaged image before sfdisk.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "TestSupport.h"
#include "slicer/GPTHeader.h"
#include "slicer/GPTPartitionTableEntry.h"
#include "slicer/MBRExtendedPartitionHeader.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTable.h"

using namespace slicer;
using slicer_test::AlignedBufferStream;

namespace {

// Gives a header whose stored CRC matches its contents. `total` may exceed `headerSize`, which
// leaves bytes in the buffer that the CRC must ignore.
basq::TBuffer<unsigned char> headerBytes(uint32_t headerSize, size_t total) {
  basq::TBuffer<unsigned char> b(total);
  std::memcpy(b.getData(), "EFI PART", 8);
  std::memcpy(b.getData() + 12, &headerSize, 4);
  // The filler starts where the 92 bytes of fixed fields end and wraps at 256, so byte 300 holds
  // 44. With a total of 92 the loop does nothing.
  for (size_t i = 92; i < total; ++i) b[i] = static_cast<unsigned char>(i);
  // The CRC comes last because it covers the fields set above. Storing it afterwards does not
  // invalidate it, since the calculation takes the CRC field as zero.
  const uint32_t crc = CGPTHeader::calcHeaderCRC(b);
  std::memcpy(b.getData() + 16, &crc, 4);
  return b;
}

// One entry of 128 bytes.
std::vector<unsigned char> entryBytes(uint64_t first, uint64_t last, bool type, bool id, const std::u16string& name) {
  std::vector<unsigned char> e(128, 0);
  // One non-zero byte is enough to make a GUID count as set. The type GUID starts at offset 0 and
  // the unique GUID at 16, so byte 20 lies in the latter.
  if (type) e[0] = 0xAF;
  if (id) e[20] = 0x11;
  std::memcpy(&e[32], &first, 8);
  std::memcpy(&e[40], &last, 8);
  // The name field holds 72 bytes, or 36 UTF-16 units. Longer names are cut, and a name of exactly
  // 36 units leaves no terminating zero.
  std::memcpy(&e[56], name.data(), std::min<size_t>(72, name.size() * 2));
  return e;
}

}  // namespace

TEST(GPTHeader, CRCCoversHeaderSizeWithCRCFieldZero) {
  basq::TBuffer<unsigned char> b = headerBytes(92, 92);
  CGPTHeader h;
  std::memcpy(&h.getRaw(), b.getData(), 92);
  EXPECT_TRUE(h.isOK());
  // The rule is the standard CRC-32 with the CRC field zeroed.
  basq::TBuffer<unsigned char> zeroed(b);
  std::memset(zeroed.getData() + 16, 0, 4);
  EXPECT_EQ(CGPTHeader::calcHeaderCRC(b), crc32(0, zeroed.getData(), 92));
  // The offsets hit different fields, up to the last covered byte, 91. Flipping 0x40 in byte 12
  // also changes the covered length itself, from 92 to 28.
  for (size_t i : {0u, 8u, 12u, 24u, 56u, 91u}) {
    // A fresh copy for each offset keeps the flips from adding up.
    CGPTHeader bad(h);
    reinterpret_cast<unsigned char*>(&bad.getRaw())[i] ^= 0x40;
    EXPECT_FALSE(bad.isOK()) << "byte " << i;
  }
}

TEST(GPTHeader, BytesAfterTheHeaderSizeDoNotCount) {
  basq::TBuffer<unsigned char> b = headerBytes(92, 512);
  const uint32_t crc = CGPTHeader::calcHeaderCRC(b);
  b[300] ^= 0xFF;
  EXPECT_EQ(CGPTHeader::calcHeaderCRC(b), crc);
}

TEST(GPTHeader, SizeBeyondBufferGivesZeroAndFailsCheck) {
  basq::TBuffer<unsigned char> b = headerBytes(92, 92);
  // One byte more than the buffer holds, the smallest size that must be refused.
  const uint32_t big = 93;
  std::memcpy(b.getData() + 12, &big, 4);
  EXPECT_EQ(CGPTHeader::calcHeaderCRC(b), 0u);
  // A stored CRC of 0 must not make such a header pass.
  CGPTHeader h;
  std::memcpy(h.getRaw().signature, "EFI PART", 8);
  h.getRaw().headerSize = 200;
  // Equal to what calcHeaderCRC returns for a size it cannot cover, so comparing the two sums
  // alone would accept this header.
  h.getRaw().headerCRC = 0;
  EXPECT_FALSE(h.isOK());
}

// The header size is known only after the first sector is read. The remaining 600 - 512 = 88 bytes
// are then rounded up to one more sector of 512, which makes 1024 bytes in the buffer.
TEST(GPTHeader, LargeHeaderIsReadInTwoAlignedSteps) {
  basq::TBuffer<unsigned char> b = headerBytes(600, 1024);
  AlignedBufferStream s(512);
  s.write(b.getData(), 1024);
  s.seek(0);
  CGPTHeader h;
  h.load(s);
  EXPECT_EQ(s.reads, (std::vector<int64_t>{512, 512}));
  EXPECT_EQ(h.getBuffer().getUsed(), 1024u);
  EXPECT_TRUE(h.isOK());
  // The CRC reaches byte 599.
  CGPTHeader changed(h);
  reinterpret_cast<unsigned char*>(&changed.getRaw())[599] ^= 1;
  EXPECT_FALSE(changed.isOK());
}

TEST(GPTPartitionTableEntry, NamesAndSmallEntrySize) {
  CGPTPartitionTableEntry e;
  std::vector<unsigned char> bytes = entryBytes(34, 99, true, true, u"Basic\tdata");
  const char16_t surrogates[] = {0xD83D, 0xDE00, 0};
  std::memcpy(&bytes[56 + 2 * 5], surrogates, 6);  // replaces the tab and "d"
  basq::CBufferStream s;
  s.write(bytes.data(), 128);
  s.seek(0);
  e.load(s, 128);
  EXPECT_EQ(e.getName(), "Basic??");
  // Fills the name field completely, so the reader has to stop at the end of the field instead of
  // at a zero.
  std::u16string full(36, u'x');
  bytes = entryBytes(34, 99, true, true, full);
  s.seek(0);
  s.write(bytes.data(), 128);
  s.seek(0);
  e.load(s, 128);
  EXPECT_EQ(e.getName().size(), 36u);
  EXPECT_EQ(e.getFirstLBA(), 34u);
  EXPECT_EQ(e.getLastLBA(), 99u);
  try {
    // One byte short of the 128 that an entry takes up; the size is refused with an argument error
    // that names the value.
    e.load(s, 127);
    FAIL();
  } catch (const basq::CInvalidArgError& err) {
    EXPECT_EQ(err.getProp("entrySize"), "127");
    EXPECT_EQ(err.getLocation(), "CGPTPartitionTableEntry::load");
  }
}

TEST(MBRExtendedPartitionHeader, FieldsAndSignature) {
  unsigned char sector[512] = {};
  // The first partition entry starts at 446: boot indicator at +0, type at +4, relative start at
  // +8 and size at +12. The second entry starts at 462, and its start field at 470 links to the
  // next extended header.
  sector[446] = 0x80;
  sector[450] = 0x83;
  const uint32_t rel = 2048, size = 4096, next = 6144;
  std::memcpy(sector + 454, &rel, 4);
  std::memcpy(sector + 458, &size, 4);
  std::memcpy(sector + 470, &next, 4);
  basq::CBufferStream s;
  s.write(sector, 512);
  s.seek(0);
  CMBRExtendedPartitionHeader h;
  // The signature bytes are still zero, so the load throws. The stream has moved by then, which is
  // why the sector is rewritten from position 0 below.
  EXPECT_THROW(h.load(s), basq::CError);
  EXPECT_EQ(h.getPartitionType(), 0x83);  // kept although refused
  sector[510] = 0x55;
  sector[511] = 0xAA;
  s.seek(0);
  s.write(sector, 512);
  s.seek(0);
  h.load(s);
  EXPECT_EQ(h.getBootIndicator(), 0x80);
  EXPECT_EQ(h.getPartitionOffsetBlocks(), 2048u);
  EXPECT_EQ(h.getPartitionSizeBlocks(), 4096u);
  EXPECT_EQ(h.getNextPartitionHeaderOffsetBlocks(), 6144u);
  // The bytes 0x55, 0xAA read as a little-endian 16-bit number.
  EXPECT_EQ(h.getHeaderSignature(), 0xAA55);
}

namespace {

// Builds a GPT disk image in memory: header at block 1 (and the backup at
// the last block), entry array after it.
struct MemoryGPT {
  uint64_t B, L;
  // Both values go into the header and also size the array in build(). There must be no more
  // `entries` than `count`, and `size` must be at least 128, or the copies there would leave the
  // array.
  uint32_t count = 128, size = 128;
  basq::TBuffer<unsigned char> disk;
  std::vector<std::vector<unsigned char>> entries;

  MemoryGPT(uint64_t blockSize, uint64_t blocks) : B(blockSize), L(blocks) {}

  // Writes one header with valid CRCs at block `lba`. `disk` must already have its full size.
  void writeHeader(uint64_t lba, uint64_t arrayLBA, const basq::TBuffer<unsigned char>& array) {
    CGPTHeader h;
    auto& r = h.getRaw();
    std::memcpy(r.signature, "EFI PART", 8);
    r.revision = 0x10000;
    r.headerSize = 92;
    r.currentLBA = lba;
    // Each header points to the other one: block 1 to the last block, and the last block to block
    // 1.
    r.otherLBA = lba == 1 ? L - 1 : 1;
    r.firstUsableLBA = 34;
    r.lastUsableLBA = L - 34;
    // Marks the GUID with the low byte of the header's own block number: 1 for the primary, 255
    // for the backup of a disk of 8192 blocks.
    r.diskGUID[0] = static_cast<uint8_t>(lba);
    r.diskGUID[15] = 0x77;
    r.entryArrayStartLBA = arrayLBA;
    r.entryCount = count;
    r.entrySize = size;
    r.entryArrayCRC = CGPTHeader::calcEntryArrayCRC(array);
    // Must follow all field assignments, since it covers them, including the CRC of the entry
    // array.
    r.headerCRC = CGPTHeader::calcHeaderCRC(h.getBuffer());
    std::memcpy(disk.getData() + lba * B, h.getBuffer().getData(), 92);
  }

  // Call this after `entries`, `count`, `size` and `L` have their final values; later changes to
  // them do not reach the image.
  void build() {
    disk.setUsed(static_cast<size_t>(L * B));
    basq::TBuffer<unsigned char> array(size_t(count) * size);
    for (size_t i = 0; i < entries.size(); ++i) std::memcpy(array.getData() + i * size, entries[i].data(), 128);
    // Rounds up to whole blocks: 128 entries of 128 bytes take 32 blocks of 512 or 4 of 4096, and
    // 5 entries (640 bytes) take 2 blocks of 512.
    const uint64_t arrayBlocks = (array.getUsed() + B - 1) / B;
    if (!array.isEmpty()) {
      std::memcpy(disk.getData() + 2 * B, array.getData(), array.getUsed());
      // The backup array ends right before the backup header in the last block.
      std::memcpy(disk.getData() + (L - 1 - arrayBlocks) * B, array.getData(), array.getUsed());
    }
    writeHeader(1, 2, array);
    writeHeader(L - 1, L - 1 - arrayBlocks, array);
  }
};

std::vector<std::pair<uint64_t, uint64_t>> extentsOf(const CPartitionTable& t) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (const auto& e : t.getDiskExtentArray()) v.push_back({e->getStart(), e->getLength()});
  return v;
}

}  // namespace

// The extents reserve at least 16384 bytes for the entry array, even if the header states fewer
// entries: 16 entries would fit in 4 blocks of 512, yet 32 are expected.
TEST(GPTReadFromDiskStream, MetadataExtentsByBlockSize) {
  struct Case {
    uint64_t B;
    uint32_t count;
    uint64_t R;
  };
  for (const Case& c : {Case{512, 128, 32}, Case{4096, 128, 4}, Case{512, 16, 32}, Case{512, 0, 32}}) {
    SCOPED_TRACE(c.B);
    MemoryGPT g(c.B, 4096);
    g.count = c.count;
    g.build();
    basq::CBufferStream s(&g.disk);
    CGPTPartitionTable t{basq::CUniqueID()};
    t.readFromDiskStream(s, static_cast<int32_t>(c.B), g.L, true, true, true);
    // The first extent adds block 0 and the header to the array, the second only the backup
    // header. With 512-byte blocks that gives {0, 34} and {4063, 33}.
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, c.R + 2}, {g.L - c.R - 1, c.R + 1}};
    EXPECT_EQ(extentsOf(t), expected);
    for (const auto& e : t.getDiskExtentArray()) EXPECT_EQ(e->getExtentType(), CDiskExtent::Meta);
  }
}

TEST(GPTReadFromDiskStream, EntriesAreFilteredAndBackupIsUsed) {
  MemoryGPT g(512, 2048);
  g.entries.push_back(entryBytes(2048, 4095, true, true, u"one"));
  g.entries.push_back(entryBytes(0, 10, true, true, u"first LBA 0"));
  g.entries.push_back(entryBytes(100, 200, true, false, u"no unique id"));
  g.entries.push_back(entryBytes(100, 200, false, true, u"no type"));
  g.entries.push_back(entryBytes(300, 300, true, true, u"two"));
  // Enlarged before build(), so that the partition ending at block 4095 lies within the disk.
  g.L = 8192;
  g.build();
  for (bool corruptPrimary : {false, true}) {
    SCOPED_TRACE(corruptPrimary);
    basq::TBuffer<unsigned char> disk(g.disk);
    // Changes a header byte without updating the CRC, which makes the primary header invalid and
    // sends the reader to the backup.
    if (corruptPrimary) disk[512 + 40] ^= 1;
    basq::CBufferStream s(&disk);
    CGPTPartitionTable t{basq::CUniqueID()};
    t.readFromDiskStream(s, 512, g.L, true, true, false);
    ASSERT_EQ(t.getDiskExtentArray().size(), 2u);
    auto* one = dynamic_cast<CGPTPartition*>(t.getDiskExtentArray()[0].get());
    auto* two = dynamic_cast<CGPTPartition*>(t.getDiskExtentArray()[1].get());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->getGPTName(), "one");
    EXPECT_EQ(one->getStart(), 2048u);
    // The last LBA is inclusive: 4095 - 2048 + 1 = 2048 blocks, and an entry from 300 to 300 has
    // length 1.
    EXPECT_EQ(one->getLength(), 2048u);
    EXPECT_EQ(two->getLength(), 1u);
    EXPECT_EQ((t.getGPTDiskID().getData1() & 0xFF), static_cast<uint8_t>(corruptPrimary ? g.L - 1 : 1));
  }
}

TEST(GPTReadFromDiskStream, BothHeadersCorruptIsRefused) {
  MemoryGPT g(512, 2048);
  g.build();
  g.disk[512 + 24] ^= 1;
  g.disk[(g.L - 1) * 512 + 24] ^= 1;
  basq::CBufferStream s(&g.disk);
  CGPTPartitionTable t{basq::CUniqueID()};
  try {
    t.readFromDiskStream(s, 512, g.L, true, true, true);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "GPT header AND GPT backup header seem to be corrupted. Refusing to load partition information.");
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
  }
  // Metadata extents were asked for too, so this shows that a refused read adds nothing to the
  // table.
  EXPECT_TRUE(t.getDiskExtentArray().empty());
}

TEST(GPTReadFromDiskStream, FlagsLeaveGUIDAndEntriesAlone) {
  MemoryGPT g(512, 2048);
  g.entries.push_back(entryBytes(2048, 4095, true, true, u"one"));
  g.build();
  basq::CBufferStream s(&g.disk);
  const basq::CUniqueID given = basq::CUniqueID::fromString("11111111-2222-3333-4444-555555555555");
  CGPTPartitionTable t(given);
  // The three flags ask for the disk GUID, the partition entries and the metadata extents, in this
  // order. The two extents found below are therefore metadata.
  t.readFromDiskStream(s, 512, g.L, false, false, true);
  EXPECT_EQ(t.getGPTDiskID(), given);
  EXPECT_EQ(t.getDiskExtentArray().size(), 2u);
}

TEST(GPTReadFromDiskStream, AbsurdEntryArrayIsRefusedBeforeAllocating) {
  MemoryGPT g(512, 2048);
  // 2^24 entries of 4096 bytes make 64 GiB on a disk of 1 MiB. The product is 0 in 32 bits, so the
  // size must be worked out in a wider type.
  g.count = 0x01000000;
  g.size = 4096;
  g.disk.setUsed(static_cast<size_t>(g.L * g.B));
  basq::TBuffer<unsigned char> none;
  // Called directly because build() would allocate the huge array itself. The header CRC is valid,
  // so the header alone does not give the damage away.
  g.writeHeader(1, 2, none);
  basq::CBufferStream s(&g.disk);
  CGPTPartitionTable t{basq::CUniqueID()};
  EXPECT_THROW(t.readFromDiskStream(s, 512, g.L, true, true, false), basq::CError);
}

TEST(GPTReadFromDiskStream, DamagedEntryArrayFallsBackToTheBackup) {
  // Five entries: the stated CRC covers 640 bytes, not the whole blocks.
  MemoryGPT g(512, 4096);
  g.count = 5;
  g.entries.push_back(entryBytes(2048, 4095, true, true, u"one"));
  g.build();
  // The 640 bytes occupy two blocks in front of the backup header: 4096 - 1 - 2 = 4093.
  const uint64_t backupArray = g.L - 1 - 2;
  struct Case {
    const char* name;
    bool damagePrimary, damageBackup, readEntries;
    int partitions;  // -1: refused
    uint8_t guidFrom;
  } cases[] = {
      {"sound", false, false, true, 1, 1},
      {"primary array damaged", true, false, true, 1, uint8_t(g.L - 1)},
      {"backup array damaged", false, true, true, 1, 1},
      {"both arrays damaged", true, true, true, -1, 0},
      {"entries not read", true, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    basq::TBuffer<unsigned char> disk(g.disk);
    // The entry would still parse, as "nne", so the CRC of the array is what reveals the damage.
    if (c.damagePrimary) disk[2 * 512 + 56] ^= 1;  // a name byte of the one entry
    if (c.damageBackup) disk[backupArray * 512 + 56] ^= 1;
    basq::CBufferStream s(&disk);
    CGPTPartitionTable t{basq::CUniqueID()};
    if (c.partitions < 0) {
      try {
        t.readFromDiskStream(s, 512, g.L, true, c.readEntries, true);
        FAIL();
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(),
                  "GPT partition entry array AND GPT backup partition entry array seem to be corrupted. Refusing to "
                  "load partition information.");
      }
      EXPECT_TRUE(t.getDiskExtentArray().empty());
      continue;
    }
    t.readFromDiskStream(s, 512, g.L, true, c.readEntries, false);
    ASSERT_EQ(t.getDiskExtentArray().size(), size_t(c.partitions));
    if (c.partitions) {
      EXPECT_EQ(dynamic_cast<CGPTPartition*>(t.getDiskExtentArray()[0].get())->getGPTName(), "one");
    }
    // When entries are not read, damage to the arrays goes unnoticed and the primary header still
    // supplies the GUID.
    EXPECT_EQ((t.getGPTDiskID().getData1() & 0xFF), c.guidFrom);
  }
}

TEST(GPTReadFromDiskStream, SfdiskAgreesOnADamagedPrimaryArray) {
  slicer_test::requireTool("sfdisk");
  MemoryGPT g(512, 8192);
  g.entries.push_back(entryBytes(2048, 4095, true, true, u"one"));
  g.entries.push_back(entryBytes(4096, 6143, true, true, u"two"));
  g.build();
  // Taken after build(), which sets the size of the buffer. The bytes below form a protective MBR:
  // one entry of type 0xEE from block 1 to the end of the disk, by which sfdisk recognizes a GPT.
  unsigned char* mbr = g.disk.getData();
  const uint32_t protectiveLength = uint32_t(g.L - 1);
  mbr[446 + 1] = 0x02;  // CHS of block 1
  mbr[446 + 4] = 0xEE;
  mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
  mbr[446 + 8] = 1;
  std::memcpy(mbr + 446 + 12, &protectiveLength, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // Turns 2048 into 2112 in the primary array, so a start of 2048 in either result can come only
  // from the backup.
  g.disk[2 * 512 + 32] ^= 0x40;  // the first LBA of "one" in the primary array
  slicer_test::TempDir dir;
  const std::string image = dir.file("gpt.img");
  slicer_test::makeSparseFile(image, int64_t(g.L * 512));
  slicer_test::writeFileBytes(image, 0, g.disk.getData(), g.disk.getUsed());
  const std::string out = slicer_test::mustRunTool("sfdisk -d " + slicer_test::shellQuote(image));
  EXPECT_NE(out.find("start=        2048, size=        2048"), std::string::npos) << out;

  basq::CBufferStream s(&g.disk);
  CGPTPartitionTable t{basq::CUniqueID()};
  t.readFromDiskStream(s, 512, g.L, true, true, false);
  ASSERT_EQ(t.getDiskExtentArray().size(), 2u);
  EXPECT_EQ(t.getDiskExtentArray()[0]->getStart(), 2048u);
  EXPECT_EQ(t.getDiskExtentArray()[1]->getStart(), 4096u);
}
