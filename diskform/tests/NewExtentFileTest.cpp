#include <gtest/gtest.h>

#include "ExtentFixture.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKNewExtentFile.h"

using namespace diskform;
using basq::String;
using difftest::loadHeaderFrom;
using difftest::makeExtent;
using difftest::u32At;

namespace {
int64_t markerValue(const basq::TBuffer<unsigned char>& b, int64_t sector, VMDKMarkerID type) {
  int64_t v = -1;
  return isVMDKMarker(b.getData() + sector * 512, type, &v) ? v : -1;
}
}  // namespace

TEST(NewExtentFile, CompressedLayout) {
  auto s = makeExtent(true, 10);
  const auto& b = s->getBuffer();
  EXPECT_EQ(s->getLength(), 131 * 512);
  auto h = loadHeaderFrom(*s);
  EXPECT_EQ(h.getVersion(), 3u);
  EXPECT_EQ(h.getFlags(), 0x30003u);
  EXPECT_EQ(h.getCompressAlgorithm(), 1);
  EXPECT_EQ(h.getCapacitySectors(), 1280u);
  EXPECT_EQ(h.getRedundantGrainDirectoryOffsetSectors(), 2u);
  EXPECT_EQ(h.getGrainDirectoryOffsetSectors(), 9u);
  EXPECT_EQ(h.getOverheadSectors(), 128u);
  EXPECT_EQ(markerValue(b, 1, markerGrainDirectory), 1);
  EXPECT_EQ(u32At(b, 2 * 512), 4u);
  EXPECT_EQ(markerValue(b, 3, markerGrainTable), 4);
  EXPECT_EQ(markerValue(b, 8, markerGrainDirectory), 1);
  EXPECT_EQ(u32At(b, 9 * 512), 11u);
  EXPECT_EQ(markerValue(b, 10, markerGrainTable), 4);
  EXPECT_EQ(markerValue(b, 15, markerSlotSizeDirectory), 1);
  EXPECT_EQ(u32At(b, 16 * 512), 18u);
  EXPECT_EQ(markerValue(b, 17, markerSlotSizeTable), 2);
  EXPECT_EQ(markerValue(b, 128, markerFooter), 1);
  EXPECT_EQ(markerValue(b, 130, markerEndOfStream), 0);
  EXPECT_EQ(0, std::memcmp(b.getData(), b.getData() + 129 * 512, 512));
}

TEST(NewExtentFile, UncompressedLayoutAndDescriptor) {
  auto s = makeExtent(false, 10);
  EXPECT_EQ(s->getLength(), 128 * 512);
  auto h = loadHeaderFrom(*s);
  EXPECT_EQ(h.getVersion(), 1u);
  EXPECT_EQ(h.getFlags(), 3u);
  EXPECT_EQ(h.getRedundantGrainDirectoryOffsetSectors(), 1u);
  EXPECT_EQ(u32At(s->getBuffer(), 512), 2u);
  EXPECT_EQ(h.getGrainDirectoryOffsetSectors(), 6u);
  EXPECT_EQ(u32At(s->getBuffer(), 6 * 512), 7u);
  EXPECT_EQ(h.getOverheadSectors(), 128u);

  basq::P<basq::CBufferStream> d = new basq::CBufferStream;
  basq::P<CVMDKDescriptor> desc = new CVMDKDescriptor;
  desc->setContentID(0x77);
  basq::TBuffer<unsigned char> zeros(65536);
  writeEmptyVMDKSparseExtent(*d, false, 10, 128, zeros, desc, 20, basq::TBuffer<unsigned char>());
  h = loadHeaderFrom(*d);
  EXPECT_EQ(h.getDescriptorOffsetSectors(), 1u);
  EXPECT_EQ(h.getDescriptorSizeSectors(), 20u);
  EXPECT_EQ(h.getRedundantGrainDirectoryOffsetSectors(), 21u);
  EXPECT_EQ(h.getGrainDirectoryOffsetSectors(), 26u);
  EXPECT_EQ(h.getOverheadSectors(), 128u);
  CVMDKDescriptorAccessor a(d, basq::IIOStream::accessRead);
  EXPECT_EQ(a.getDescriptor()->getContentID(), 0x77u);
}

TEST(NewExtentFile, TableAndDirectoryCounts) {
  struct Case {
    int64_t grains, tables, dirSectors;
  } cases[] = {{513, 2, 1}, {65537, 129, 2}};
  for (const auto& c : cases) {
    auto s = makeExtent(false, c.grains);
    auto h = loadHeaderFrom(*s);
    const int64_t rgd = int64_t(h.getRedundantGrainDirectoryOffsetSectors());
    EXPECT_EQ(int64_t(h.getGrainDirectoryOffsetSectors()), rgd + c.dirSectors + 4 * c.tables) << c.grains;
    EXPECT_EQ(u32At(s->getBuffer(), rgd * 512 + 4 * (c.tables - 1)), uint32_t(rgd + c.dirSectors + 4 * (c.tables - 1)));
  }
}

TEST(NewExtentFile, EncryptedHeaderWithAKeyHash) {
  basq::P<basq::CBufferStream> s = new basq::CBufferStream;
  basq::TBuffer<unsigned char> zeros(2048), hash(32);
  hash.fill(0xAB);
  writeEmptyVMDKSparseExtent(*s, false, 10, 128, zeros, nullptr, 0, hash);
  auto h = loadHeaderFrom(*s);
  EXPECT_TRUE(h.getEncryptionExtensionEnabled());
  EXPECT_EQ(h.getEncryptionAlgorithm(), 1);
  EXPECT_EQ(h.getEncryptionKeyHashAlgorithm(), 1);
  EXPECT_EQ(h.getEncryptionKeyHash(), hash);
}

TEST(FileReference, RelativeNamesResolveInsideTheFolder) {
  const basq::CURI base(String("/data/disks"));
  struct Case {
    const char* reference;
    const char* uri;
  } cases[] = {
      {"disk-s001.vmdk", "/data/disks/disk-s001.vmdk"},
      {"sub\\.\\x.vmdk", "/data/disks/sub/x.vmdk"},
      {"./sub//x.vmdk", "/data/disks/sub/x.vmdk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vmdkFileReferenceToURI(base, String(c.reference)).toString(true), String(c.uri)) << c.reference;
}

TEST(FileReference, NamesOutsideTheFolderAreRefused) {
  const basq::CURI base(String("/data/disks"));
  for (const char* bad : {"/etc/passwd", "\\\\host\\share\\x.vmdk", "C:\\x.vmdk", "c:x.vmdk", "file:///etc/passwd",
                          "../x.vmdk", "sub/../../x.vmdk", "sub\\..\\x.vmdk", "", ".", "./"}) {
    try {
      vmdkFileReferenceToURI(base, String(bad));
      ADD_FAILURE() << bad;
    } catch (const basq::CBadPathError& e) {
      EXPECT_TRUE(e.getMessage().startsWith("VMDK file reference is not a file name inside the disk's folder")) << bad;
    }
  }
}
