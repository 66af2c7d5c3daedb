// Boot headers of FAT and exFAT volumes: fixed cases, and volumes made by
// mkfs.fat and mkfs.exfat placed at an offset inside a disk image, read
// with the numbers fsck.fat and dump.exfat report.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "HostFileStream.h"
#include "TestSupport.h"
#include "slicer/FileSystemHeader.h"

using namespace slicer;
using namespace slicer_test;

namespace {

// Values for the boot sector fields that fatSector writes. The defaults leave the sector counts
// and FAT sizes at zero, so a test has to set one of each to get a header that loads. The pairs
// sectors16 and sectors32, and fat16 and fat32, are the 16-bit and 32-bit forms of the same
// quantity.
struct FATFields {
  uint16_t bps = 512;
  uint8_t spc = 8;
  uint16_t reserved = 32;
  uint8_t fats = 2;
  uint16_t rootEntries = 0;
  uint16_t sectors16 = 0;
  uint16_t fat16 = 0;
  uint32_t sectors32 = 0;
  uint32_t fat32 = 0;
  uint32_t rootCluster = 2;
  uint16_t fsInfo = 1;
};

// Builds a 512-byte boot sector in which whatever is not copied stays zero, the signature at its
// end included, so load has to accept a sector without one. The fields are copied in host byte
// order, which matches the disk format on a little-endian machine. The stream is rewound because
// load reads from the current position.
basq::P<basq::CBufferStream> fatSector(const FATFields& f, bool fat32Tail = true) {
  auto s = basq::makeP<basq::CBufferStream>();
  unsigned char b[512] = {};
  std::memcpy(b + 11, &f.bps, 2);
  b[13] = f.spc;
  std::memcpy(b + 14, &f.reserved, 2);
  b[16] = f.fats;
  std::memcpy(b + 17, &f.rootEntries, 2);
  std::memcpy(b + 19, &f.sectors16, 2);
  std::memcpy(b + 22, &f.fat16, 2);
  std::memcpy(b + 32, &f.sectors32, 4);
  std::memcpy(b + 36, &f.fat32, 4);
  // These offsets hold the root cluster and FSInfo sector on FAT32 alone.
  if (fat32Tail) {
    std::memcpy(b + 44, &f.rootCluster, 4);
    std::memcpy(b + 48, &f.fsInfo, 2);
  }
  s->write(b, 512);
  s->seek(0);
  return s;
}

// Expects load to throw a CError with exactly this message, an empty domain and code -1. An
// exception of another type is not caught here and fails the calling test.
void expectError(IFileSystemHeader& h, basq::IInStream& s, const char* message) {
  try {
    h.load(s);
    FAIL() << "expected: " << message;
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), message);
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
  }
}

const char kFATInvalid[] = "Error reading FAT filesystem header. Invalid data.";

// Builds an exFAT boot sector with the sector and cluster sizes given as powers of two: shifts 9
// and 6 mean 512-byte sectors and 64 sectors per cluster. The FAT length at offset 84 stays zero
// unless withFATLength sets it. Eight bytes are copied from name, so a shorter name must be padded
// to that length.
basq::P<basq::CBufferStream> exfatSector(uint64_t volumeLength, uint32_t fatOffset, uint32_t heapOffset,
                                         uint32_t clusters, uint8_t sectorShift, uint8_t clusterShift,
                                         const char* name = "EXFAT   ") {
  auto s = basq::makeP<basq::CBufferStream>();
  unsigned char b[512] = {};
  std::memcpy(b + 3, name, 8);
  std::memcpy(b + 72, &volumeLength, 8);
  std::memcpy(b + 80, &fatOffset, 4);
  std::memcpy(b + 88, &heapOffset, 4);
  std::memcpy(b + 92, &clusters, 4);
  b[108] = sectorShift;
  b[109] = clusterShift;
  s->write(b, 512);
  s->seek(0);
  return s;
}

// Patches the FAT length in the stream's own buffer, which leaves the read position at the start,
// and returns the same stream.
basq::P<basq::CBufferStream> withFATLength(basq::P<basq::CBufferStream> s, uint32_t length) {
  std::memcpy(s->getBuffer().getData() + 84, &length, 4);
  return s;
}

// Returns the first capture group as a number. Output that does not match throws, so a tool that
// words its report differently fails the test instead of supplying a wrong value.
int64_t number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error("not in tool output: " + pattern);
  return std::stoll(m[1]);
}

}  // namespace

TEST(FATHeader, FAT32Example) {
  FATFields f;
  f.sectors32 = 2000000;
  f.fat32 = 1000;
  auto s = fatSector(f);
  CFATHeader h;
  h.load(*s);
  // The data area follows 32 reserved sectors and two FATs of 1000, at sector 2032, and 2032 * 512
  // = 1040384. The other 1997968 sectors make 249746 clusters of 8.
  EXPECT_EQ(h.getFirstClusterOffsetBytes(), 1040384);
  EXPECT_EQ(h.getFirstClusterNumber(), 2);
  EXPECT_EQ(h.getClusterSizeBytes(), 4096);
  EXPECT_EQ(h.getTotalClusterCount(), 249746);
  EXPECT_EQ(h.getSectorsPerFAT(), 1000);
  EXPECT_EQ(h.getNumberOfSectors(), 2000000);
}

TEST(FATHeader, FAT16WithoutExtendedFieldsLoads) {
  // Bytes 44..49 lie in the label area on FAT16; zero there must not refuse the volume.
  FATFields f;
  f.spc = 2;
  f.reserved = 4;
  f.fat16 = 200;
  f.rootEntries = 512;
  f.sectors16 = 60000;
  auto s = fatSector(f, false);
  CFATHeader h;
  h.load(*s);
  // Four reserved sectors, two FATs of 200 and a root folder of 512 entries of 32 bytes, which
  // takes 32 sectors, add up to 436.
  EXPECT_EQ(h.getFirstClusterOffsetBytes(), 436 * 512);
  EXPECT_EQ(h.getTotalClusterCount(), (60000 - 436) / 2);
}

TEST(FATHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    FATFields f;
    bool tail;
  };
  FATFields base;
  base.sectors32 = 2000000;
  base.fat32 = 1000;
  std::vector<Case> cases;
  // Each case changes its own copy of a valid FAT32 header, so the changed fields alone account
  // for the refusal.
  auto add = [&](const char* what, auto change, bool tail = true) {
    FATFields f = base;
    change(f);
    cases.push_back({what, f, tail});
  };
  add("520 bytes per sector", [](FATFields& f) { f.bps = 520; });
  add("0 bytes per sector", [](FATFields& f) { f.bps = 0; });
  add("no FATs", [](FATFields& f) { f.fats = 0; });
  add("no sectors", [](FATFields& f) { f.sectors32 = 0; });
  // Leaves both FAT size fields zero, as fat16 is zero in the base header already.
  add("no FAT size", [](FATFields& f) { f.fat32 = 0; });
  add("FAT32 root cluster 1", [](FATFields& f) { f.rootCluster = 1; });
  add("FAT32 FSInfo sector 0", [](FATFields& f) { f.fsInfo = 0; });
  add("no sectors per cluster", [](FATFields& f) { f.spc = 0; });
  // Headers from a disk: areas beyond the volume, and a data area whose
  // offset an int cannot hold, are damage.
  add("FATs beyond the volume", [](FATFields& f) { f.fat32 = 1500000; });
  // The 32 reserved sectors alone exceed a volume of 30.
  add("reserved sectors beyond the volume", [](FATFields& f) {
    f.sectors32 = 0;
    f.sectors16 = 30;
    f.fat32 = 1;
  });
  // The 4096 root entries take 256 sectors; with 4 reserved and two FATs of 10 that makes 280 in a
  // volume of 100.
  add("root folder beyond the volume", [](FATFields& f) {
    f.sectors32 = 0;
    f.sectors16 = 100;
    f.fat32 = 0;
    f.fat16 = 10;
    f.reserved = 4;
    f.rootEntries = 4096;
  }, false);
  // The data area starts at sector 6000032, well inside the volume, but its byte offset of
  // 3072016384 is above the largest int, 2147483647.
  add("data area beyond an int", [](FATFields& f) {
    f.sectors32 = 10000000;
    f.fat32 = 3000000;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = fatSector(c.f, c.tail);
    CFATHeader h;
    expectError(h, *s, kFATInvalid);
  }
  // A getter called before load must throw rather than return zeros.
  CFATHeader unloaded;
  EXPECT_THROW(unloaded.getFirstClusterOffsetBytes(), basq::CError);
}

TEST(ExFATHeader, BoundsOfTheChecks) {
  const uint64_t L = 1ull << 33;
  // The number of 64-sector clusters that exactly fill the space after the heap offset: (2^33 -
  // 32768) / 64 = 134217216. This count must load and one more must be refused. The volume length
  // itself does not fit in 32 bits, so the check needs 64-bit arithmetic.
  const uint32_t fill = static_cast<uint32_t>((L - 32768) / 64);
  {
    auto s = exfatSector(L, 2048, 32768, fill, 9, 6);
    CExFATHeader h;
    h.load(*s);
    EXPECT_EQ(h.getClusterSizeSectors(), 64);
    EXPECT_EQ(h.getClusterSizeBytes(), 32768);
    EXPECT_EQ(h.getSectorSizeBytes(), 512);
    EXPECT_EQ(h.getFirstClusterOffsetBytes(), 32768 * 512);
    EXPECT_EQ(h.getFirstClusterNumber(), 0);
    EXPECT_EQ(h.getTotalClusterCount(), fill);
  }
  const char kInvalid[] = "Error reading exFAT filesystem header. Invalid data.";
  struct Case {
    const char* what;
    basq::P<basq::CBufferStream> s;
    const char* message;
  };
  // Most rows break a single limit. A FAT or heap offset equal to the volume length is already
  // outside. A heap at sector 2^22 with 512-byte sectors begins at byte 2^31, one more than an int
  // can hold. A FAT at sector 10 with length 991 ends at 1001 in a volume of 1000. The zero-padded
  // name has its own message, while the other fields of that row are valid.
  const Case cases[] = {
      {"one cluster too many", exfatSector(L, 2048, 32768, fill + 1, 9, 6), kInvalid},
      {"FAT beyond the volume", exfatSector(1000, 1000, 10, 1, 9, 0), kInvalid},
      {"heap beyond the volume", exfatSector(1000, 10, 1000, 1, 9, 0), kInvalid},
      {"256-byte sectors", exfatSector(1000, 10, 20, 1, 8, 0), kInvalid},
      {"absurd shift", exfatSector(1000, 10, 20, 1, 9, 200), kInvalid},
      {"heap offset beyond an int", exfatSector(L, 2048, 1u << 22, 1, 9, 6), kInvalid},
      {"FAT area beyond the volume", withFATLength(exfatSector(1000, 10, 20, 1, 9, 0), 991), kInvalid},
      {"name with zero bytes", exfatSector(L, 2048, 32768, 1, 9, 6, "EXFAT\0\0\0"),
       "Error reading exFAT filesystem header. Invalid filesystem id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CExFATHeader h;
    expectError(h, *c.s, c.message);
  }
}

TEST(NTFSHeader, ValuesAsGiven) {
  CNTFSHeader h(4096, 512, 123456);
  // Loading from an empty stream must neither throw nor alter the values given to the constructor.
  // The data area of NTFS starts at offset 0 with cluster 0.
  basq::CBufferStream empty;
  h.load(empty);
  EXPECT_EQ(h.getClusterSizeBytes(), 4096);
  EXPECT_EQ(h.getSectorSizeBytes(), 512);
  EXPECT_EQ(h.getTotalClusterCount(), 123456);
  EXPECT_EQ(h.getFirstClusterOffsetBytes(), 0);
  EXPECT_EQ(h.getFirstClusterNumber(), 0);
}

// Volumes made by the real tools, placed 1 MiB into a disk image.
class BootHeaderTool : public ::testing::Test {
 protected:
  // Must stay equal to the 1 MiB that dd skips in placeInDisk.
  static constexpr int64_t kOffset = 1 << 20;

  // Copies the volume into a 128 MiB image one block of 1 MiB from the start. The option notrunc
  // keeps the image at its full size, and sparse skips blocks of zeros. The volume must fit in the
  // remaining 127 MiB; the largest one used here has 64.
  std::string placeInDisk(const std::string& volume) {
    const std::string disk = dir.file("disk.img");
    makeSparseFile(disk, (128 << 20));
    mustRunTool("dd if=" + shellQuote(volume) + " of=" + shellQuote(disk) +
                " bs=1M seek=1 conv=notrunc,sparse status=none");
    return disk;
  }
  // Positions the stream at the volume before load, so a header that read from the start of the
  // disk would fail. The stream is gone when this returns, so the getters have to work from what
  // load kept.
  template <class H>
  basq::P<H> loadAt(const std::string& disk) {
    slicer_test::CHostFileStream stream(disk, basq::IIOStream::accessRead, 512);
    stream.seek(kOffset);
    auto h = basq::makeP<H>();
    h->load(stream);
    return h;
  }
  TempDir dir;
};

TEST_F(BootHeaderTool, FATVolumesMatchFsckFat) {
  requireTool("mkfs.fat");
  requireTool("fsck.fat");
  struct Case {
    int bits;
    int sizeMiB;
    const char* options;
    const char* label;
  };
  // One volume for each FAT width. The FAT16 one has 1024-byte sectors, which catches code that
  // assumes 512.
  for (const Case& c : {Case{12, 8, "-s 4", "LBL12"}, Case{16, 32, "-s 2 -S 1024", "LBL16"},
                        Case{32, 64, "-s 1", "LBL32"}}) {
    SCOPED_TRACE(c.bits);
    const std::string volume = dir.file("fat" + std::to_string(c.bits) + ".img");
    makeSparseFile(volume, int64_t(c.sizeMiB) << 20);
    mustRunTool("mkfs.fat -F " + std::to_string(c.bits) + " " + c.options + " -n " + c.label + " " +
                shellQuote(volume));
    const std::string report = mustRunTool("fsck.fat -v -n " + shellQuote(volume));
    auto h = loadAt<CFATHeader>(placeInDisk(volume));
    EXPECT_EQ(h->getSectorSizeBytes(), number(report, R"((\d+) bytes per logical sector)"));
    EXPECT_EQ(h->getClusterSizeBytes(), number(report, R"((\d+) bytes per cluster)"));
    EXPECT_EQ(h->getFirstClusterOffsetBytes(), number(report, R"(Data area starts at byte (\d+))"));
    EXPECT_EQ(h->getTotalClusterCount(), number(report, R"((\d+) data clusters)"));
    // The sector count must cover the whole volume; widening to 64 bits first keeps the product
    // from overflowing an int.
    EXPECT_EQ(h->getNumberOfSectors() * int64_t(h->getSectorSizeBytes()), int64_t(c.sizeMiB) << 20);
    EXPECT_EQ(h->isFAT32(), c.bits == 32);
    // The 11-byte label lies at 71 on FAT32 and at 43 on FAT12 and FAT16, padded with spaces that
    // are cut off before comparing.
    const size_t labelAt = c.bits == 32 ? 71 : 43;
    std::string label(reinterpret_cast<const char*>(h->getRaw().bytes + labelAt), 11);
    label.erase(label.find_last_not_of(' ') + 1);
    EXPECT_EQ(label, c.label);
    std::string reported = mustRunTool("fatlabel " + shellQuote(volume));
    reported.erase(reported.find_last_not_of(" \n") + 1);
    EXPECT_EQ(label, reported);
  }
}

TEST_F(BootHeaderTool, ExFATVolumeMatchesDumpExfat) {
  requireTool("mkfs.exfat");
  requireTool("dump.exfat");
  const std::string volume = dir.file("exfat.img");
  makeSparseFile(volume, 64 << 20);
  mustRunTool("mkfs.exfat -L EXLBL -c 32K " + shellQuote(volume));
  const std::string report = mustRunTool("dump.exfat " + shellQuote(volume));
  auto h = loadAt<CExFATHeader>(placeInDisk(volume));
  // The report gives sector and cluster sizes as exponents. With 512-byte sectors, 32 KiB clusters
  // have 64 sectors, which it shows as 6.
  EXPECT_EQ(h->getSectorSizeBytes(), 1 << number(report, R"(Sector Size Bits:\s+(\d+))"));
  EXPECT_EQ(h->getClusterSizeSectors(), 1 << number(report, R"(Sector per Cluster bits:\s+(\d+))"));
  EXPECT_EQ(h->getClusterSizeBytes(), number(report, R"(Cluster size:\s+(\d+))"));
  EXPECT_EQ(h->getTotalClusterCount(), number(report, R"(Cluster Count:\s+(\d+))"));
  // The report gives the heap offset in sectors, the header in bytes.
  EXPECT_EQ(h->getFirstClusterOffsetBytes(),
            number(report, R"(Cluster Heap Offset \(sector offset\):\s+(\d+))") * h->getSectorSizeBytes());
  // Checks the tool's report, not the header: it shows that the volume was made with the label
  // asked for.
  EXPECT_NE(report.find("EXLBL"), std::string::npos);
}
