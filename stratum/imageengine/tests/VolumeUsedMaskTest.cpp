// The used-cluster map of volumes made by the file systems' own tools,
// compared bit for bit with what those tools (or a reader of the on-disk
// structures in python) say; the analyzers over a map of the test's own.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "basq/Error.h"
#include "strx/StorageSystem.h"
#include "strx/VolumeLostError.h"
#include "strx/VolumeUsedMaskReader.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

namespace strx {
namespace {

using basq::P;
using strxtest::mustRunTool;
using strxtest::shellQuote;

const char kVolumeID[] = "\\\\?\\Volume{0000005a-0000-0000-0000-000000000001}\\";

basq::CVolumePointer testVolume() { return basq::CVolumePointer(basq::CVolumeID::fromString(kVolumeID)); }

std::string toolScript() {
  return (std::filesystem::current_path() / "imageengine/tests/tools/used_clusters.py").string();
}

// The whole map through the reader, as hex.
std::string mapOf(IVolumeUsedMaskReader& reader, int* chunks = nullptr) {
  const int64_t total = reader.getTotalClusterCount();
  std::string bits((total + 7) / 8, '\0');
  int fetched = 0;
  for (int64_t c = 0; c < total;) {
    reader.fetchChunk(c);
    ++fetched;
    const int64_t start = reader.getChunkStartCluster(), count = reader.getChunkClusterCount();
    const uint8_t* mask = reader.getChunkMaskData();
    for (int64_t i = c - start; i < count && start + i < total; ++i)
      if ((mask[i >> 3] >> (i & 7)) & 1) bits[(start + i) >> 3] |= char(1 << ((start + i) & 7));
    c = start + count;
  }
  if (chunks) *chunks = fetched;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bits) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

class VolumeUsedMask : public ::testing::Test {
 protected:
  // Lists the image as the one volume of the machine.
  void describe(const std::string& image, int clusterBytes, const std::string& extra = std::string()) {
    machine.write("devices.ini", "[volume.v]\nid=" + std::string(kVolumeID) + "\nimage=" + image +
                                     "\nclusterBytes=" + std::to_string(clusterBytes) + "\n" + extra);
  }
  std::string expected(const char* kind, const std::string& image) {
    std::string out = mustRunTool("python3 " + shellQuote(toolScript()) + " " + kind + " " + shellQuote(image));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string sourceTree() {
    std::string src = dir.file("src");
    std::filesystem::create_directories(src + "/sub");
    for (int i = 0; i < 40; ++i) strxtest::writeFile(src + "/f" + std::to_string(i), std::string(3000 * i + 1, 'x'));
    strxtest::writeFile(src + "/sub/big", std::string(3 << 20, 'y'));
    return src;
  }
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
};

TEST_F(VolumeUsedMask, EqualsEachFileSystemsOwnMap) {
  const std::string src = sourceTree();
  struct Case {
    const char* name;
    const char* kind;
    int clusterBytes;
    std::string make;  // $I is the image
  } cases[] = {
      {"ext4 4 KiB blocks", "ext", 4096,
       "mkfs.ext4 -q -F -b 4096 -d " + shellQuote(src) + " $I 64M && debugfs -w -R 'rm /f7' $I >/dev/null 2>&1"},
      {"ext4 1 KiB blocks", "ext", 1024,
       "mkfs.ext4 -q -F -b 1024 -d " + shellQuote(src) + " $I 48M && debugfs -w -R 'rm /sub/big' $I >/dev/null 2>&1"},
      {"NTFS", "ntfs", 4096,
       "truncate -s 64M $I && mkntfs -q -F -f -c 4096 $I && ntfscp -q $I " + shellQuote(src + "/sub/big") +
           " big && ntfscp -q $I " + shellQuote(src + "/f30") + " f30"},
      {"FAT32", "fat", 512,
       "mkfs.fat -F 32 -s 1 -C $I 65536 >/dev/null && mcopy -i $I " + shellQuote(src + "/sub/big") + " " +
           shellQuote(src + "/f9") + " ::/ && mdel -i $I ::/f9"},
      {"FAT16", "fat", 2048, "mkfs.fat -F 16 -s 4 -C $I 32768 >/dev/null && mcopy -i $I " + shellQuote(src + "/f39") + " ::/"},
      {"FAT12", "fat", 512, "mkfs.fat -F 12 -s 1 -C $I 1440 >/dev/null && mcopy -i $I " + shellQuote(src + "/f3") + " ::/"},
      {"exFAT", "exfat", 4096, "truncate -s 64M $I && mkfs.exfat -c 4K $I >/dev/null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.file(std::string(c.kind) + std::to_string(++n) + ".img");
    std::string make = c.make;
    for (size_t at; (at = make.find("$I")) != std::string::npos;) make.replace(at, 2, shellQuote(image));
    mustRunTool("export MTOOLS_SKIP_CHECK=1; " + make);
    describe(image, c.clusterBytes);
    CVolumeUsedMaskReader reader(testVolume());
    EXPECT_EQ(reader.getClusterSizeBytes(), c.clusterBytes);
    const std::string ours = mapOf(reader);
    EXPECT_EQ(ours, expected(c.kind, image));
    EXPECT_NE(ours.find_first_not_of('0'), std::string::npos) << "a map with nothing in use";
    EXPECT_NE(ours.find_first_not_of('f'), std::string::npos) << "a map with nothing free";
  }
}

TEST_F(VolumeUsedMask, ALargeVolumeTakesSeveralChunks) {
  // 512-byte clusters over 4.5 GiB: more clusters than one reply holds.
  const std::string image = dir.file("large.img");
  mustRunTool("mkfs.fat -F 32 -s 1 -S 512 -C " + shellQuote(image) + " " + std::to_string(4608 * 1024) + " >/dev/null");
  describe(image, 512);
  CVolumeUsedMaskReader reader(testVolume());
  EXPECT_GT(reader.getTotalClusterCount(), 8388480);
  int chunks = 0;
  EXPECT_EQ(mapOf(reader, &chunks), expected("fat", image));
  EXPECT_GE(chunks, 2);
}

TEST_F(VolumeUsedMask, ALiveVolumeIsReadWhole) {
  const std::string image = dir.file("live.img");
  mustRunTool("mkfs.fat -F 16 -C " + shellQuote(image) + " 16384 >/dev/null");
  // Mounted read-write, its on-disk map may lag behind what is written now.
  describe(image, 2048, "mount=E:\\\n");
  EXPECT_THROW(CVolumeUsedMaskReader reader(testVolume()), basq::CError);
  describe(image, 2048, "mount=E:\\\nreadOnly=1\n");
  EXPECT_NO_THROW(CVolumeUsedMaskReader reader(testVolume()));
  describe(image, 2048, "mount=E:\\\nsnapshot=1\n");
  EXPECT_NO_THROW(CVolumeUsedMaskReader reader(testVolume()));
  // No file system keeps a list of bad clusters here.
  CVolumeBadClusterListReader bad(testVolume());
  basq::TArray<int64_t> list;
  EXPECT_FALSE(bad.tryGetBadClusterList(0, 100, list));
  EXPECT_TRUE(bad.tryGetBadClusterList(5, 5, list));
}

// Zeroing what the map calls free gives what zerofree gives: no cluster in
// use is taken for free.
TEST_F(VolumeUsedMask, ZeroingFreePartsEqualsZerofree) {
  const std::string src = sourceTree();
  const std::string image = dir.file("ext.img"), wiped = dir.file("wiped.img");
  mustRunTool("mkfs.ext4 -q -F -b 4096 -d " + shellQuote(src) + " " + shellQuote(image) + " 32M");
  // Deleted files leave their bytes behind in free blocks.
  mustRunTool("debugfs -w -R 'rm /sub/big' " + shellQuote(image) + " >/dev/null 2>&1");
  mustRunTool("cp " + shellQuote(image) + " " + shellQuote(wiped) + " && zerofree " + shellQuote(wiped));
  describe(image, 4096);
  P<CVolumeUsedMaskReader> reader = new CVolumeUsedMaskReader(testVolume());
  CVolumeFreeSpaceAnalyzer analyzer(0, reader.get());
  std::string bytes = strxtest::readFile(image);
  const std::string want = strxtest::readFile(wiped);
  ASSERT_EQ(bytes.size(), want.size());
  int64_t zeroed = 0;
  for (size_t at = 0; at < bytes.size(); at += 1 << 20)  // blocks of 1 MiB as the reader takes them
    zeroed += analyzer.zeroOutFreeParts(static_cast<int64_t>(at), 1 << 20, reinterpret_cast<uint8_t*>(&bytes[at]));
  // zerofree also notes its work in the superblock, in the first block.
  size_t firstDifference = 4096;
  while (firstDifference < bytes.size() && bytes[firstDifference] == want[firstDifference]) ++firstDifference;
  EXPECT_EQ(firstDifference, bytes.size()) << "zeroing differs from zerofree at " << firstDifference;
  EXPECT_GT(zeroed, 3 << 20);
  EXPECT_EQ(analyzer.zeroOutFreeParts(0, static_cast<int64_t>(bytes.size()), nullptr), zeroed);
}

// A map of the test's own: chunks of 16 clusters, cluster size 100.
class CFakeMask : public basq::CBase, public virtual IVolumeUsedMaskReader {
 public:
  explicit CFakeMask(std::string used) : m_used(std::move(used)) {}
  int64_t getTotalClusterCount() override { return static_cast<int64_t>(m_used.size()); }
  void fetchChunk(int64_t cluster) override {
    m_start = cluster / 16 * 16;
    m_count = static_cast<int>(std::min<int64_t>(16, getTotalClusterCount() - m_start));
    std::memset(m_mask, 0, sizeof m_mask);
    for (int i = 0; i < m_count; ++i)
      if (m_used[m_start + i] == '1') m_mask[i >> 3] |= uint8_t(1 << (i & 7));
    ++fetches;
  }
  const uint8_t* getChunkMaskData() override { return m_mask; }
  int getChunkClusterCount() override { return m_count; }
  int64_t getChunkStartCluster() override { return m_start; }
  int getClusterSizeBytes() override { return 100; }
  int fetches = 0;

 private:
  std::string m_used;
  uint8_t m_mask[2] = {};
  int64_t m_start = 0;
  int m_count = 0;
};

TEST(VolumeFreeSpaceAnalyzer, RangesAgainstAMap) {
  //                            cluster: 0123456789012345678901234567890123
  P<CFakeMask> mask = new CFakeMask("1100000000000000000011111111100000");  // 34 clusters
  CVolumeFreeSpaceAnalyzer a(1000, mask.get());  // cluster 0 at 1000, end at 4400
  struct {
    int64_t position, length;
    bool free;
    int64_t freeBytes;
  } cases[] = {
      {999, 10, false, 0},      // starts before the area
      {1000, 0, true, 0},       // empty range inside
      {1000, 200, false, 0},    // the two used clusters
      {1150, 100, false, 50},   // begins inside used cluster 1: counts whole for isRangeFree
      {1250, 100, true, 100},   // inside free clusters 2 and 3
      {1200, 1800, true, 1800}, // clusters 2..19, across a chunk border
      {1200, 1801, false, 1800},
      {4300, 200, false, 100},  // past the end: clipped for zeroing
      {0, 10000, false, (34 - 11) * 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.length));
    EXPECT_EQ(a.isRangeFree(c.position, c.length), c.free);
    EXPECT_EQ(a.zeroOutFreeParts(c.position, c.length, nullptr), c.freeBytes);
  }
  std::string data(400, 'x');
  EXPECT_EQ(a.zeroOutFreeParts(1150, 400, reinterpret_cast<uint8_t*>(data.data())), 400 - 50);
  EXPECT_EQ(data, std::string(50, 'x') + std::string(350, '\0'));
}

TEST(VolumeBadClusterAnalyzer, PositionsAreClustersOfTheArea) {
  class CList : public basq::CBase, public virtual IVolumeBadClusterListReader {
   public:
    bool tryGetBadClusterList(int64_t first, int64_t end, basq::TArray<int64_t>& out) override {
      asked = {first, end};
      for (int64_t c : {int64_t{3}, int64_t{1} << 33})
        if (c >= first && c < end) out.add(c);
      return true;
    }
    std::pair<int64_t, int64_t> asked;
  };
  P<CList> list = new CList();
  CVolumeBadClusterAnalyzer a(512, 4096, list.get());
  basq::TArray<int64_t> out;
  EXPECT_TRUE(a.tryGetBadClusterPositions(0, 512 + 4 * 4096, out));
  EXPECT_EQ(list->asked, std::make_pair(int64_t{0}, int64_t{5}));  // may reach one cluster past
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 512 + 3 * 4096);
  out.clear();
  EXPECT_TRUE(a.tryGetBadClusterPositions(512 + (int64_t{1} << 33) * 4096, 512 + ((int64_t{1} << 33) + 1) * 4096, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 512 + (int64_t{1} << 33) * 4096);
  EXPECT_TRUE(a.tryGetBadClusterPositions(100, 100, out));
}

// A volume that goes away under a reader gives "Volume lost"; a failure on
// a volume still there keeps its own error.
TEST_F(VolumeUsedMask, AVanishedVolumeIsLost) {
  const std::string image = dir.file("v.img");
  mustRunTool("truncate -s 1M " + shellQuote(image));
  describe(image, 4096);
  P<CStorageSystem> storage = new CStorageSystem();
  EXPECT_TRUE(storage->isVolumeAccessible(testVolume()));
  P<basq::IInStream> stream = storage->createVolumeInStream(testVolume(), basq::CVolumeID(), -1);
  char buf[512];
  stream->read(buf, sizeof buf);
  try {
    stream->seek(2 << 20);
    stream->read(buf, sizeof buf);  // past the end of a volume that is there
    ADD_FAILURE() << "read past the end";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getCode(), CVolumeLostError::errorCode()) << e.what();
  }
  machine.write("devices.ini", "");
  EXPECT_FALSE(storage->isVolumeAccessible(testVolume()));
  try {
    stream->read(buf, sizeof buf);
    ADD_FAILURE() << "read past the end";
  } catch (const CVolumeLostError& e) {
    EXPECT_EQ(e.getDomain(), basq::String("basqbck"));
    EXPECT_EQ(e.getProps().get("volumePointer"), basq::String(kVolumeID));
    EXPECT_TRUE(e.getCause());
  }
  EXPECT_THROW(storage->createVolumeInStream(testVolume(), basq::CVolumeID(), -1), CVolumeLostError);
}

}  // namespace
}  // namespace strx
