// The MBR writer, a GPT built from the header and entry classes, and the
// disk signature reader, checked byte by byte and against sfdisk/sgdisk.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "slicer/DiskSignatureReader.h"
#include "slicer/GPTHeader.h"
#include "slicer/GPTPartitionTableEntry.h"
#include "slicer/MBRPartitionTableWriter.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTableReader_Own.h"

using namespace slicer;
using namespace slicer_test;
using nlohmann::json;

namespace {

// start and length count blocks of 512 bytes, so tests can compare them directly with the numbers
// in the entry.
basq::P<CMBRPartition> part(uint64_t start, uint64_t length, uint8_t type, bool boot = false) {
  return basq::makeP<CMBRPartition>(start, length, 512, type, boot, "", "", "", "", "");
}

// Runs the writer into a memory stream and returns a copy of what came out. An exception from
// write() passes through and the stream is lost with it, so tests of refusals set up their own
// stream to look at afterwards.
std::vector<unsigned char> writeSector(CMBRPartitionTable* table) {
  auto out = basq::makeP<basq::CBufferStream>();
  CMBRPartitionTableWriter writer;
  writer.setOutputStream(out);
  writer.setMBRPartitionTable(table);
  writer.write();
  const auto& b = out->getBuffer();
  return std::vector<unsigned char>(b.begin(), b.end());
}

std::vector<unsigned char> chs(uint32_t block) {
  std::vector<unsigned char> v(3);
  CMBRPartitionTableWriter::encodeCHS(block, v.data());
  return v;
}

}  // namespace

// Start 2048 is cylinder 2, head 0, sector 33 (2 * 1008 + 32), hence 00 21 02. The last block,
// 1002047, is cylinder 994, head 1, sector 33: the top two cylinder bits share the sector byte, so
// 0x21 becomes 0xE1, and 0xE2 holds the low eight.
TEST(MBRWriter, EntryBytesSignatureAndMark) {
  auto table = basq::makeP<CMBRPartitionTable>(0xA1B2C3D4);
  // The metadata extent over block 0 takes no entry: the partition added after it is still
  // expected in the first slot, at 446.
  table->add(basq::makeP<CDiskExtent>(0, 1, 512, CDiskExtent::Meta));
  table->add(part(2048, 1000000, 0x07, true));
  const std::vector<unsigned char> s = writeSector(table);
  ASSERT_EQ(s.size(), 512u);
  const std::vector<unsigned char> entry(s.begin() + 446, s.begin() + 462);
  EXPECT_EQ(entry, (std::vector<unsigned char>{0x80, 0x00, 0x21, 0x02, 0x07, 0x01, 0xE1, 0xE2, 0x00, 0x08, 0x00, 0x00,
                                               0x40, 0x42, 0x0F, 0x00}));
  for (int i = 462; i < 510; ++i) EXPECT_EQ(s[i], 0) << i;
  for (int i = 0; i < 440; ++i) ASSERT_EQ(s[i], 0) << i;
  // The signature is stored low byte first, and the two bytes between it and the first entry stay
  // zero.
  EXPECT_EQ((std::vector<unsigned char>(s.begin() + 440, s.begin() + 446)),
            (std::vector<unsigned char>{0xD4, 0xC3, 0xB2, 0xA1, 0, 0}));
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
}

TEST(MBRWriter, CHSOfFixedGeometry) {
  // The geometry is 16 heads of 63 sectors, 1008 blocks a cylinder, with sectors counted from 1.
  // Block 20000000 is cylinder 19841, head 4, sector 21. Only the cylinder is cut to 1023; head
  // and sector keep their computed values, giving 04 D5 FF.
  const std::pair<uint32_t, std::vector<unsigned char>> cases[] = {
      {0, {0x00, 0x01, 0x00}},     {62, {0x00, 0x3F, 0x00}},  {63, {0x01, 0x01, 0x00}},
      {1008, {0x00, 0x01, 0x01}},  {20000000, {0x04, 0xD5, 0xFF}},
  };
  for (const auto& [block, bytes] : cases) EXPECT_EQ(chs(block), bytes) << block;
}

TEST(MBRWriter, ProtectiveEntryAndSkippedElements) {
  auto table = basq::makeP<CMBRPartitionTable>(0);
  table->add(part(5, 0, 0x07));  // length 0 takes no entry
  // The largest length a 32-bit field holds; with start 1 the last block is 0xFFFFFFFF, which also
  // just fits.
  table->add(part(1, 0xFFFFFFFFu, 0xEE));
  const std::vector<unsigned char> s = writeSector(table);
  // The type byte of the first slot: 0xEE here shows that the zero-length element before it did
  // not use the slot up.
  EXPECT_EQ(s[446 + 4], 0xEE);
  EXPECT_EQ((std::vector<unsigned char>(s.begin() + 458, s.begin() + 462)),
            (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(s[462 + 4], 0);

  // A table without elements still yields a sector with its signature; only the entries are blank.
  auto empty = basq::makeP<CMBRPartitionTable>(0x01020304);
  const std::vector<unsigned char> e = writeSector(empty);
  for (int i = 446; i < 510; ++i) EXPECT_EQ(e[i], 0);
  EXPECT_EQ(e[440], 0x04);
}

TEST(MBRWriter, FourEntriesAtMost) {
  auto table = basq::makeP<CMBRPartitionTable>(0);
  table->add(basq::makeP<CDiskExtent>(0, 1, 512, CDiskExtent::Meta));
  for (int i = 0; i < 4; ++i) table->add(part(2048 + 4096 * i, 2048, 0x83));
  EXPECT_EQ(writeSector(table).size(), 512u);
  // Five elements, four of them partitions, were accepted above. This sixth one is metadata and
  // adds no partition, yet the write is now refused.
  table->add(basq::makeP<CDiskExtent>(0, 1, 512, CDiskExtent::Meta));
  auto out = basq::makeP<basq::CBufferStream>();
  CMBRPartitionTableWriter writer;
  writer.setOutputStream(out);
  writer.setMBRPartitionTable(table);
  try {
    writer.write();
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Too many partitions in partition table. MBR cannot be written.");
  }
  // The refusal must come before any output, so that a failed write leaves no partial sector in
  // the stream.
  EXPECT_EQ(out->getLength(), 0);
}

TEST(MBRWriter, RefusesValuesBeyondTheFields) {
  // One value just past 32 bits in each field in turn. Cut to 32 bits, either would become 0, so
  // the writer has to throw instead of storing it.
  const std::pair<uint64_t, uint64_t> refused[] = {{1ull << 32, 10}, {1, 1ull << 32}};
  for (const auto& [start, length] : refused) {
    auto table = basq::makeP<CMBRPartitionTable>(0);
    table->add(part(start, length, 0x07));
    auto out = basq::makeP<basq::CBufferStream>();
    CMBRPartitionTableWriter writer;
    writer.setOutputStream(out);
    writer.setMBRPartitionTable(table);
    EXPECT_THROW(writer.write(), basq::CInvalidArgError) << start << " " << length;
    EXPECT_EQ(out->getLength(), 0);
  }
}

TEST(MBRWriter, LastBlockMayLieBeyondTheFields) {
  // Start and length fit 32 bits; the last block (2^33 - 3) does not.
  auto table = basq::makeP<CMBRPartitionTable>(0);
  table->add(part(0xFFFFFFFFu, 0xFFFFFFFFu, 0x07));
  const std::vector<unsigned char> s = writeSector(table);
  EXPECT_EQ((std::vector<unsigned char>(s.begin() + 454, s.begin() + 462)),
            (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The end address is that of block 0xFFFFFFFF, so the last block is capped, not wrapped.
  // Wrapping would give 0xFFFFFFFD, whose sector is 2 instead of 4.
  EXPECT_EQ(std::vector<unsigned char>(s.begin() + 451, s.begin() + 454), chs(0xFFFFFFFFu));
  EXPECT_EQ(s[451 + 2], 0xFF) << "cylinder capped at 1023";
}

TEST(MBRWriter, SfdiskReadsWhatWeWrite) {
  requireTool("sfdisk");
  TempDir dir;
  const std::string image = dir.file("w.img");
  // 64 MiB is 131072 blocks; the last partition ends before block 122880, inside the image.
  makeSparseFile(image, 64 << 20);
  auto table = basq::makeP<CMBRPartitionTable>(0x5EED1234);
  table->add(part(63, 2000, 0x0C, true));
  table->add(part(4096, 20480, 0x07));
  table->add(part(40960, 81920, 0x83));
  const std::vector<unsigned char> s = writeSector(table);
  writeFileBytes(image, 0, s.data(), s.size());
  const json sf = json::parse(mustRunTool("sfdisk --json " + shellQuote(image)))["partitiontable"];
  EXPECT_EQ(sf["label"], "dos");
  EXPECT_EQ(sf["id"], "0x5eed1234");
  const json& p = sf["partitions"];
  ASSERT_EQ(p.size(), 3u);
  const uint64_t starts[] = {63, 4096, 40960}, sizes[] = {2000, 20480, 81920};
  const char* types[] = {"c", "7", "83"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i]["start"].get<uint64_t>(), starts[i]);
    EXPECT_EQ(p[i]["size"].get<uint64_t>(), sizes[i]);
    EXPECT_EQ(p[i]["type"], types[i]);
    // The key may be absent for a partition that is not bootable, so absence counts as false.
    EXPECT_EQ(p[i].value("bootable", false), i == 0);
    EXPECT_EQ(std::vector<unsigned char>(s.begin() + 446 + 16 * i + 1, s.begin() + 446 + 16 * i + 4), chs(uint32_t(starts[i])));
    // The end address belongs to the last block inside the partition: 63 + 2000 - 1 = 2062 for the
    // first one.
    EXPECT_EQ(std::vector<unsigned char>(s.begin() + 446 + 16 * i + 5, s.begin() + 446 + 16 * i + 8),
              chs(uint32_t(starts[i] + sizes[i] - 1)));
  }
}

namespace {

// A GPT built the way the image engine builds its synthetic one.
void writeOwnGPT(const std::string& image, uint64_t L) {
  const uint64_t B = 512;
  auto mbr = basq::makeP<CMBRPartitionTable>(0);
  // The protective entry covers everything after block 0, hence L - 1 blocks.
  mbr->add(part(1, L - 1, 0xEE));
  const std::vector<unsigned char> pmbr = writeSector(mbr);
  writeFileBytes(image, 0, pmbr.data(), pmbr.size());

  CGPTPartitionTableEntry entry;
  auto& e = entry.getRaw();
  basq::CUniqueID::fromString("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").getBytesLittleEndian(e.typeGUID);
  basq::CUniqueID::fromString("0A0B0C0D-1111-2222-3333-444455556666").getBytesLittleEndian(e.uniqueGUID);
  e.firstLBA = 2048;
  // lastLBA is inclusive: with L = 65536 the partition ends at block 63487.
  e.lastLBA = L - 2048 - 1;
  const std::u16string name = u"volume";
  std::memcpy(e.name, name.data(), name.size() * 2);
  basq::TBuffer<unsigned char> array(16384);
  std::memcpy(array.getData(), entry.getBuffer().getData(), 128);
  // Taken over all 16384 bytes (128 entries of 128), so the entry must already be in the array.
  const uint32_t arrayCRC = CGPTHeader::calcEntryArrayCRC(array);

  CGPTHeader header;
  auto& h = header.getRaw();
  std::memcpy(h.signature, "EFI PART", 8);
  h.revision = 0x00010000;
  h.headerSize = 92;
  h.currentLBA = 1;
  h.otherLBA = L - 1;
  h.firstUsableLBA = 34;
  // The array fills 32 blocks. For L = 65536 the last usable block is 65502, the backup array
  // takes 65503 to 65534 and the backup header 65535.
  h.lastUsableLBA = L - 34;
  basq::CUniqueID::fromString("99887766-5544-3322-1100-AABBCCDDEEFF").getBytesLittleEndian(h.diskGUID);
  h.entryArrayStartLBA = 2;
  h.entryCount = 128;
  h.entrySize = 128;
  h.entryArrayCRC = arrayCRC;
  basq::TBuffer<unsigned char> primary(header.getBuffer());
  // Must follow every other header field, the array's CRC included, since a later change would
  // make the sum stale.
  h.headerCRC = CGPTHeader::calcHeaderCRC(primary);
  writeFileBytes(image, 1 * B, header.getBuffer().getData(), 92);
  writeFileBytes(image, 2 * B, array.getData(), array.getUsed());

  // The backup is checked with the primary's CRC still in the field.
  h.currentLBA = L - 1;
  // The two headers point at each other, and each names its own copy of the array, so the backup
  // needs its own CRC.
  h.otherLBA = 1;
  h.entryArrayStartLBA = L - 33;
  basq::TBuffer<unsigned char> backup(header.getBuffer());
  h.headerCRC = CGPTHeader::calcHeaderCRC(backup);
  EXPECT_TRUE(header.isOK());
  writeFileBytes(image, (L - 33) * B, array.getData(), array.getUsed());
  writeFileBytes(image, (L - 1) * B, header.getBuffer().getData(), 92);
}

}  // namespace

TEST(OwnGPT, PassesSgdiskVerifyAndReadsBack) {
  requireTool("sgdisk");
  requireTool("sfdisk");
  TempDir dir;
  const std::string image = dir.file("own.img");
  const uint64_t L = (32 << 20) / 512;
  makeSparseFile(image, L * 512);
  writeOwnGPT(image, L);
  strxtest::ToolResult verify = runTool("sgdisk -v " + shellQuote(image));
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  const json sf = json::parse(mustRunTool("sfdisk --json " + shellQuote(image)))["partitiontable"];
  EXPECT_EQ(sf["label"], "gpt");
  EXPECT_EQ(sf["id"], "99887766-5544-3322-1100-AABBCCDDEEFF");
  EXPECT_EQ(sf["partitions"][0]["start"].get<uint64_t>(), 2048u);
  EXPECT_EQ(sf["partitions"][0]["name"], "volume");
}

TEST(DiskSignatureReader, MBRAndGPT) {
  basq::TBuffer<unsigned char> disk(8192);
  const uint32_t sig = 0xDEADBEEF;
  std::memcpy(disk.getData() + 440, &sig, 4);
  {
    AlignedBufferStream s(512, &disk);
    CDiskSignatureReader r(s, CPartition::MBR, 512);
    EXPECT_EQ(r.getMBRSignature(), sig);
    EXPECT_TRUE(r.getGPTDiskID().isNull());
    EXPECT_EQ(r.getDiskSignatureString(), CMBRPartitionTable(sig).getDiskSignatureString());
    // One read of one block serves all the getters above.
    EXPECT_EQ(s.reads, (std::vector<int64_t>{512}));
  }
  {
    const basq::CUniqueID id = basq::CUniqueID::fromString("01020304-0506-0708-090A-0B0C0D0E0F10");
    // The GPT header sits in block 1, which is byte 4096 with this block size; the disk GUID is 56
    // bytes into it.
    id.getBytesLittleEndian(disk.getData() + 4096 + 56);
    AlignedBufferStream s(4096, &disk);
    CDiskSignatureReader r(s, CPartition::GPT, 4096);
    EXPECT_EQ(s.reads, (std::vector<int64_t>{8192}));
    EXPECT_EQ(r.getGPTDiskID(), id);
    // The buffer still holds 0xDEADBEEF at 440, but a reader opened for GPT reports no MBR
    // signature.
    EXPECT_EQ(r.getMBRSignature(), 0u);
    EXPECT_EQ(r.getDiskSignatureString(), CGPTPartitionTable(id).getDiskSignatureString());
  }
  {
    AlignedBufferStream s(512, &disk);
    try {
      CDiskSignatureReader r(s, static_cast<CPartition::PartitionFormat>(2), 512);
      FAIL();
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_EQ(e.getMessage(), "Unsupported partitionTableFormat: 2");
    }
    // The format is rejected before the stream is touched.
    EXPECT_TRUE(s.reads.empty());
  }
}
