// Partition tables made by sfdisk and sgdisk, read by the stream reader and
// compared field by field with what sfdisk reports.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "HostFileStream.h"
#include "TestSupport.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTableReader_Own.h"

using namespace slicer;
using namespace slicer_test;
using nlohmann::json;

namespace {

// 64 MiB, which is 131072 blocks of 512 bytes or 16384 blocks of 4096.
constexpr int64_t kImageBytes = 64 << 20;

// `extra` goes into the command line unquoted, since it holds options; the device name is quoted.
json sfdiskJSON(const std::string& device, const std::string& extra = std::string()) {
  return json::parse(mustRunTool("sfdisk --json " + extra + " " + shellQuote(device)))["partitiontable"];
}

// The stream closes when this function returns, so callers can look only at what the reader has
// already loaded. A reader that throws is lost here; tests that inspect one after a failure create
// it themselves.
basq::P<CPartitionTableReader_Own> readImage(const std::string& path, uint64_t blockSize) {
  slicer_test::CHostFileStream stream(path, basq::IIOStream::accessRead, static_cast<int64_t>(blockSize));
  auto reader = basq::makeP<CPartitionTableReader_Own>();
  reader->readFromStream(stream, CDiskGeometry(static_cast<uint64_t>(stream.getLength()) / blockSize, blockSize));
  return reader;
}

// Keeps table order and drops the metadata extents, which are not CPartition objects. The pointers
// are valid only as long as the table keeps its extents.
std::vector<CPartition*> partitionsOf(const basq::P<CPartitionTable>& table) {
  std::vector<CPartition*> v;
  for (const auto& e : table->getDiskExtentArray())
    if (auto* p = dynamic_cast<CPartition*>(e.get())) v.push_back(p);
  return v;
}

// Takes the digits at the end of the node name: "disk.img5" gives 5 and "loop0p2" gives 2. A name
// without such digits makes stoi throw.
int partitionNumber(const json& p) {
  const std::string node = p["node"];
  size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  return std::stoi(node.substr(i));
}

// The primary entries sfdisk reports against our MBR partitions.
void expectSameMBR(const json& sf, const basq::P<CMBRPartitionTable>& table) {
  // A failed ASSERT leaves only this helper, and the calling test goes on with its next statement.
  ASSERT_TRUE(table);
  // Base 16 accepts the id with its 0x prefix as well as the bare hex digits of the partition
  // types below.
  EXPECT_EQ(std::stoul(sf["id"].get<std::string>(), nullptr, 16), table->getSignature());
  // Numbers 1 to 4 are the slots in the MBR itself. Logical partitions count from 5 and are left
  // out, as the table read by our reader does not list them.
  std::vector<json> primaries;
  for (const json& p : sf["partitions"])
    if (partitionNumber(p) <= 4) primaries.push_back(p);
  std::vector<CPartition*> ours = partitionsOf(table);
  ASSERT_EQ(ours.size(), primaries.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    auto* m = dynamic_cast<CMBRPartition*>(ours[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getStart(), primaries[i]["start"].get<uint64_t>());
    EXPECT_EQ(m->getLength(), primaries[i]["size"].get<uint64_t>());
    EXPECT_EQ(m->getMBRType(), std::stoul(primaries[i]["type"].get<std::string>(), nullptr, 16));
    // sfdisk leaves the key out for partitions that are not bootable, hence the default.
    EXPECT_EQ(m->isBootPartition(), primaries[i].value("bootable", false));
    EXPECT_EQ(m->getBlockSize(), sf["sectorsize"].get<uint64_t>());
  }
  // The block-0 metadata extent comes last.
  const auto& last = table->getDiskExtentArray().getLast();
  EXPECT_EQ(last->getExtentType(), CDiskExtent::Meta);
  EXPECT_EQ(last->getStart(), 0u);
  EXPECT_EQ(last->getLength(), 1u);
}

// `diskBlocks` counts blocks of the device's own sector size, the unit in which sfdisk reports
// starts and sizes too.
void expectSameGPT(const json& sf, const basq::P<CGPTPartitionTable>& table, uint64_t diskBlocks) {
  ASSERT_TRUE(table);
  EXPECT_EQ(table->getGPTDiskID(), basq::CUniqueID::fromString(basq::String(sf["id"].get<std::string>())));
  std::vector<CPartition*> ours = partitionsOf(table);
  ASSERT_EQ(ours.size(), sf["partitions"].size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    const json& p = sf["partitions"][i];
    auto* g = dynamic_cast<CGPTPartition*>(ours[i]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getStart(), p["start"].get<uint64_t>());
    EXPECT_EQ(g->getLength(), p["size"].get<uint64_t>());
    EXPECT_EQ(g->getGPTType(), basq::CUniqueID::fromString(basq::String(p["type"].get<std::string>())));
    EXPECT_EQ(g->getGPTName(), basq::String(p.value("name", std::string())));
    const std::string attrs = p.value("attrs", std::string());
    // sfdisk prints attribute bit 0 by name and bit 63 as a number, so the two are looked up
    // differently.
    EXPECT_EQ(g->isHidden(), attrs.find("RequiredPartition") != std::string::npos);
    EXPECT_EQ((g->getGPTFlags() >> 63) & 1, attrs.find("GUID:63") != std::string::npos ? 1u : 0u);
  }
  const uint64_t B = sf["sectorsize"];
  // Blocks taken by the usual 16384 bytes of entries: 32 of 512 bytes or 4 of 4096.
  const uint64_t R = B == 512 ? 32 : 4;
  const auto& extents = table->getDiskExtentArray();
  ASSERT_GE(extents.size(), 2u);
  // Here the metadata extents come first, unlike in the MBR table. On the 64 MiB image with
  // 512-byte sectors they are {0, 34} and {131039, 33}.
  EXPECT_EQ(extents[0]->getStart(), 0u);
  EXPECT_EQ(extents[0]->getLength(), R + 2);
  EXPECT_EQ(extents[1]->getStart(), diskBlocks - R - 1);
  EXPECT_EQ(extents[1]->getLength(), R + 1);
}

// A start of 0 lets sgdisk pick the next free block. Only partition 2 gets attributes, so set and
// unset bits are both compared. The trailing space is needed because the quoted path is appended
// directly.
const char kGPTCommand[] =
    "sgdisk -o -n 1:2048:+10M -t 1:0700 -c 1:'Basic data' -n 2:0:+20M -t 2:8300 -c 2:'linux root' "
    "-A 2:set:0 -A 2:set:63 -n 3:0:+1M -t 3:ef00 -U 11223344-5566-7788-99AA-BBCCDDEEFF00 ";

}  // namespace

// GoogleTest creates a new fixture object for each test, so tests do not see each other's images.
class ReaderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    requireTool("sfdisk");
    requireTool("sgdisk");
    image = dir.file("disk.img");
    makeSparseFile(image, kImageBytes);
  }
  TempDir dir;
  std::string image;
};

TEST_F(ReaderTool, MBRWithPrimaryExtendedAndLogical) {
  // The partition of type f spans blocks 43008 to 124927. The last two start inside it and so
  // become logical partitions, which leaves three for the reader to list.
  mustRunTool(
      "printf 'label: dos\\nlabel-id: 0x12345678\\n"
      "start=2048, size=20480, type=7, bootable\\n"
      "start=22528, size=20480, type=c\\n"
      "start=43008, size=81920, type=f\\n"
      "start=45056, size=10240, type=83\\n"
      "start=57344, size=10240, type=82\\n' | sfdisk -q " +
      shellQuote(image));
  const json sf = sfdiskJSON(image);
  auto reader = readImage(image, 512);
  EXPECT_FALSE(reader->getGPTTable());
  EXPECT_EQ(reader->getDefaultTable().get(), reader->getMBRTable().get());
  expectSameMBR(sf, reader->getMBRTable());
  auto parts = partitionsOf(reader->getDefaultTable());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[2]->isContainerPartition());
  EXPECT_EQ(reader->getDiskGeometry()->getLength(), uint64_t(kImageBytes / 512));
}

TEST_F(ReaderTool, GPTBehindProtectiveMBR) {
  mustRunTool(kGPTCommand + shellQuote(image));
  const json sf = sfdiskJSON(image);
  auto reader = readImage(image, 512);
  // An MBR that merely protects the GPT is not offered as a table of its own.
  EXPECT_FALSE(reader->getMBRTable());
  EXPECT_EQ(reader->getDefaultTable().get(), reader->getGPTTable().get());
  expectSameGPT(sf, reader->getGPTTable(), kImageBytes / 512);
  EXPECT_EQ(reader->getGPTTable()->getDiskSignatureString(), "{11223344-5566-7788-99AA-BBCCDDEEFF00}");
}

TEST_F(ReaderTool, HybridMBRKeepsBothTables) {
  mustRunTool(kGPTCommand + shellQuote(image));
  // Adds partition 1 to the MBR next to an entry of type EE, so the MBR now describes a real
  // partition and has to be kept. The GPT remains the default.
  mustRunTool("sgdisk -h 1:EE " + shellQuote(image));
  auto reader = readImage(image, 512);
  expectSameGPT(sfdiskJSON(image), reader->getGPTTable(), kImageBytes / 512);
  // Without this option sfdisk reports the GPT of such a disk.
  expectSameMBR(sfdiskJSON(image, "-Y dos"), reader->getMBRTable());
  EXPECT_EQ(reader->getDefaultTable().get(), reader->getGPTTable().get());
}

TEST_F(ReaderTool, CorruptPrimaryGPTUsesBackupAndBothCorruptFails) {
  mustRunTool(kGPTCommand + shellQuote(image));
  // Taken while the image is still intact, as the reference for the read from the backup.
  const json sf = sfdiskJSON(image);
  const unsigned char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Overwrites the 8 bytes at offset 24 of the primary header in block 1, which breaks its CRC.
  writeFileBytes(image, 512 + 24, junk, sizeof(junk));
  auto reader = readImage(image, 512);
  expectSameGPT(sf, reader->getGPTTable(), kImageBytes / 512);

  // The same field in the backup header, which sits in the last block.
  writeFileBytes(image, kImageBytes - 512 + 24, junk, sizeof(junk));
  slicer_test::CHostFileStream stream(image, basq::IIOStream::accessRead, 512);
  CPartitionTableReader_Own failing;
  try {
    failing.readFromStream(stream, CDiskGeometry(kImageBytes / 512, 512));
    FAIL() << "both headers are corrupt";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "GPT header AND GPT backup header seem to be corrupted. Refusing to load partition information.");
  }
  EXPECT_FALSE(failing.getDefaultTable());
  EXPECT_FALSE(failing.getMBRTable());
  // The geometry is kept even though the read failed, while both tables stay unset.
  EXPECT_TRUE(failing.getDiskGeometry());
}

// Reads a GPT disk, an MBR disk and a blank one with one reader. In this order, a table left over
// from the previous read would show up in the checks that follow.
TEST_F(ReaderTool, ReusedReaderForgetsTheEarlierDisk) {
  mustRunTool(kGPTCommand + shellQuote(image));
  const std::string plain = dir.file("plain.img");
  makeSparseFile(plain, kImageBytes);
  const std::string mbr = dir.file("mbr.img");
  makeSparseFile(mbr, kImageBytes);
  mustRunTool("printf 'label: dos\\nstart=2048, size=2048, type=83\\n' | sfdisk -q " + shellQuote(mbr));

  CPartitionTableReader_Own reader;
  slicer_test::CHostFileStream gpt(image, basq::IIOStream::accessRead, 512);
  reader.readFromStream(gpt, CDiskGeometry(kImageBytes / 512, 512));
  ASSERT_TRUE(reader.getGPTTable());
  slicer_test::CHostFileStream dos(mbr, basq::IIOStream::accessRead, 512);
  reader.readFromStream(dos, CDiskGeometry(kImageBytes / 512, 512));
  EXPECT_FALSE(reader.getGPTTable());
  ASSERT_TRUE(reader.getMBRTable());
  EXPECT_EQ(reader.getDefaultTable().get(), reader.getMBRTable().get());
  slicer_test::CHostFileStream empty(plain, basq::IIOStream::accessRead, 512);
  reader.readFromStream(empty, CDiskGeometry(kImageBytes / 512, 512));
  // A disk of zeros is no error; it just gives no tables.
  EXPECT_FALSE(reader.getDefaultTable());
  EXPECT_FALSE(reader.getMBRTable());
}

TEST_F(ReaderTool, EmptyEntriesAndZeroCHSAreSkipped) {
  unsigned char sector[512] = {};
  sector[510] = 0x55;
  sector[511] = 0xAA;
  writeFileBytes(image, 0, sector, 512);
  auto reader = readImage(image, 512);
  ASSERT_TRUE(reader->getMBRTable());
  // The signature alone makes a valid MBR. Its one extent is the metadata of block 0.
  EXPECT_EQ(reader->getMBRTable()->getDiskExtentArray().size(), 1u);

  // Valid first block and count but CHS fields left zero.
  sector[446 + 4] = 0x83;
  const uint32_t start = 2048, count = 2048;
  std::memcpy(sector + 446 + 8, &start, 4);
  std::memcpy(sector + 446 + 12, &count, 4);
  writeFileBytes(image, 0, sector, 512);
  reader = readImage(image, 512);
  // Still just the metadata extent: the entry has a type, a start and a size, but its zero CHS
  // fields make the reader pass over it.
  EXPECT_EQ(reader->getMBRTable()->getDiskExtentArray().size(), 1u);
}

// 4096-byte sectors need a block device that has them: a loop device.
class ReaderTool4K : public ReaderTool {
 protected:
  void SetUp() override {
    ReaderTool::SetUp();
    // A skip in the base SetUp() ends only that call, so it has to be checked for here before the
    // image is used.
    if (IsSkipped()) return;
    // Uses runTool because failure is expected where loop devices are not available; the test is
    // then skipped.
    strxtest::ToolResult r = runTool("losetup -b 4096 -f --show " + shellQuote(image));
    if (r.exitCode != 0 || r.out.empty()) GTEST_SKIP() << "no loop device with 4096-byte sectors here";
    // losetup prints the device name followed by a newline, which must not end up in later
    // commands.
    loop = r.out.substr(0, r.out.find('\n'));
  }
  void TearDown() override {
    // Runs after a skipped SetUp() too, when `loop` is still empty. The device is detached here,
    // before the fixture's members, the temporary directory among them, are destroyed.
    if (!loop.empty()) runTool("losetup -d " + shellQuote(loop));
  }
  std::string loop;
};

TEST_F(ReaderTool4K, GPT) {
  mustRunTool(kGPTCommand + shellQuote(loop));
  const json sf = sfdiskJSON(loop);
  // Makes sure that sfdisk really sees the large sectors; otherwise the comparison would repeat
  // the 512-byte case.
  ASSERT_EQ(sf["sectorsize"].get<int>(), 4096);
  runTool("sync");
  auto reader = readImage(loop, 4096);
  expectSameGPT(sf, reader->getGPTTable(), kImageBytes / 4096);
}

TEST_F(ReaderTool4K, MBR) {
  // The numbers count 4096-byte sectors, so 256 is 1 MiB. The third partition starts within the
  // extended one (2816 to 6911) and is logical, which leaves two primaries to compare.
  mustRunTool(
      "printf 'label: dos\\nlabel-id: 0xCAFE0001\\nstart=256, size=2560, type=7, bootable\\n"
      "start=2816, size=4096, type=5\\nstart=3072, size=1024, type=83\\n' | sfdisk -q " +
      shellQuote(loop));
  const json sf = sfdiskJSON(loop);
  ASSERT_EQ(sf["sectorsize"].get<int>(), 4096);
  auto reader = readImage(loop, 4096);
  expectSameMBR(sf, reader->getMBRTable());
}
