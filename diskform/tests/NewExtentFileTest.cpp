/*
 * Checks the sector layout of newly made, empty extents and the rules for turning a file reference
 * in a disk into a URI. The layout tests load the header from the stream and then follow its
 * offsets to markers and directory entries, so header and contents must agree with each other. The
 * reference tests run tables of cases through vmdkFileReferenceToURI: one table must resolve to
 * given paths, the others must throw CBadPathError.
 */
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
// Gives -1 when the sector holds no marker of that type, so a marker whose value is 0, such as the
// end of stream, still differs from a missing one.
int64_t markerValue(const basq::TBuffer<unsigned char>& b, int64_t sector, VMDKMarkerID type) {
  int64_t v = -1;
  return isVMDKMarker(b.getData() + sector * 512, type, &v) ? v : -1;
}
}  // namespace

// Each structure follows a marker sector whose value is its length in sectors. The redundant
// directory is at 2 with its table at 4 to 7, the main directory at 9 with its table at 11 to 14,
// the slot size directory at 16 and its table at 18 and 19. The footer marker, the footer and the
// end marker take sectors 128 to 130, which makes 131 in all.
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
  // The structures end at sector 19; the overhead is rounded up to the next multiple of the
  // 128-sector grain.
  EXPECT_EQ(h.getOverheadSectors(), 128u);
  EXPECT_EQ(markerValue(b, 1, markerGrainDirectory), 1);
  // A directory entry names the table itself, not the marker in front of it: the marker is at 3,
  // the table at 4.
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
  // The footer must be a byte for byte copy of the header in sector 0.
  EXPECT_EQ(0, std::memcmp(b.getData(), b.getData() + 129 * 512, 512));
}

// Without markers everything moves up: directory at 1, its table at 2 to 5, second directory at 6,
// its table at 7 to 10.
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
  // A descriptor area of 20 sectors at sector 1 pushes the first directory from 1 to 21 and the
  // second from 6 to 26. All of it still ends before sector 128, so the overhead does not grow.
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

// A table covers 512 grains and a directory sector holds 128 entries of 4 bytes. Both cases lie
// one grain past a limit: 513 grains need a second table, and 65537 need a 129th table and with it
// a second directory sector.
TEST(NewExtentFile, TableAndDirectoryCounts) {
  struct Case {
    int64_t grains, tables, dirSectors;
  } cases[] = {{513, 2, 1}, {65537, 129, 2}};
  for (const auto& c : cases) {
    auto s = makeExtent(false, c.grains);
    auto h = loadHeaderFrom(*s);
    const int64_t rgd = int64_t(h.getRedundantGrainDirectoryOffsetSectors());
    // The second directory follows the first one and its tables of 4 sectors each: 1 + 8 = 9
    // sectors further on for 513 grains, 2 + 516 = 518 for 65537.
    EXPECT_EQ(int64_t(h.getGrainDirectoryOffsetSectors()), rgd + c.dirSectors + 4 * c.tables) << c.grains;
    // Looks at the last entry, which for 129 tables is the first one in the second directory
    // sector.
    EXPECT_EQ(u32At(s->getBuffer(), rgd * 512 + 4 * (c.tables - 1)), uint32_t(rgd + c.dirSectors + 4 * (c.tables - 1)));
  }
}

// Passing a key hash must switch on the encryption extension in the header, and the 32 bytes must
// come back unchanged.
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

// Both kinds of slash separate names, and empty or "." parts drop out. Only the resolved path
// counts, not the way to it: from /data/backup/rev3/vol, "../../../backup/rev1/disk.vmdk" climbs
// to /data, above the container, and is accepted because it ends inside again.
TEST(FileReference, RelativeNamesResolveInsideTheContainingFolder) {
  // The disk's own folder contains by default; an opener may name a folder
  // above it, as the image backup names its backup folder.
  const basq::CURI disks(String("/data/disks"));
  const basq::CURI rev3(String("/data/backup/rev3/vol"));
  const basq::CURI backup(String("/data/backup"));
  struct Case {
    const basq::CURI* base;
    const basq::CURI* container;  // null: the default
    const char* reference;
    const char* uri;
  } cases[] = {
      {&disks, nullptr, "disk-s001.vmdk", "/data/disks/disk-s001.vmdk"},
      {&disks, nullptr, "sub\\.\\x.vmdk", "/data/disks/sub/x.vmdk"},
      {&disks, nullptr, "./sub//x.vmdk", "/data/disks/sub/x.vmdk"},
      {&disks, nullptr, "sub\\..\\x.vmdk", "/data/disks/x.vmdk"},
      {&rev3, &backup, "../../rev2/vol/disk.vmdk", "/data/backup/rev2/vol/disk.vmdk"},
      {&rev3, &backup, "..\\..\\rev2\\vol\\disk.vmdk", "/data/backup/rev2/vol/disk.vmdk"},
      {&rev3, &backup, "../../../backup/rev1/disk.vmdk", "/data/backup/rev1/disk.vmdk"},
      {&rev3, &backup, "disk.vmdk", "/data/backup/rev3/vol/disk.vmdk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vmdkFileReferenceToURI(*c.base, String(c.reference), c.container ? *c.container : basq::CURI())
                  .toString(true),
              String(c.uri))
        << c.reference;
}

// A reference has to be relative: absolute paths, share names, drive letters and URIs are refused
// even where they point into the container. Refused as well are references that end outside it and
// those that name a folder instead of a file, such as "." or "sub/..".
TEST(FileReference, NamesOutsideTheContainingFolderAreRefused) {
  const basq::CURI disks(String("/data/disks"));
  const basq::CURI rev3(String("/data/backup/rev3/vol"));
  const basq::CURI backup(String("/data/backup"));
  struct Case {
    const basq::CURI* base;
    const basq::CURI* container;
    const char* reference;
  } cases[] = {
      {&disks, nullptr, "/etc/passwd"},
      {&disks, nullptr, "\\\\host\\share\\x.vmdk"},
      {&disks, nullptr, "C:\\x.vmdk"},
      {&disks, nullptr, "c:x.vmdk"},
      {&disks, nullptr, "file:///etc/passwd"},
      {&disks, nullptr, "../x.vmdk"},
      {&disks, nullptr, "sub/../../x.vmdk"},
      {&disks, nullptr, ""},
      {&disks, nullptr, "."},
      {&disks, nullptr, "./"},
      {&disks, nullptr, "sub/.."},
      {&rev3, &backup, "../../../other/disk.vmdk"},
      {&rev3, &backup, "../../../backup-old/rev2/disk.vmdk"},  // a prefix of text, not of components
      {&rev3, &backup, "../../../../../../../../x.vmdk"},
      {&rev3, &backup, "../.."},
      {&rev3, &backup, "\\\\host\\share\\backup\\rev2\\disk.vmdk"},
      {&rev3, &backup, "C:\\data\\backup\\rev2\\disk.vmdk"},
      {&rev3, &backup, "file:///data/backup/rev2/disk.vmdk"},
      {&rev3, &backup, "/data/backup/rev2/disk.vmdk"},
  };
  for (const auto& c : cases) {
    try {
      vmdkFileReferenceToURI(*c.base, String(c.reference), c.container ? *c.container : basq::CURI());
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.reference;
    } catch (const basq::CBadPathError& e) {
      EXPECT_TRUE(e.getMessage().startsWith("VMDK file reference does not name a file inside the disk's containing "
                                            "folder"))
          << c.reference << ": " << e.getMessage().toUTF8();
    }
  }
  // A NUL inside a name: the system would open the name before it.
  using namespace std::string_literals;
  // The s suffix builds strings that keep their full length; a plain literal passed as a pointer
  // would end at the first NUL and the case would test nothing.
  for (const std::u16string& reference : {u"disk-s001.vmdk\0.bak"s, u"\0"s, u"sub\0/disk.vmdk"s}) {
    try {
      vmdkFileReferenceToURI(disks, String(reference));
      ADD_FAILURE() << String(reference).toUTF8();
    } catch (const basq::CBadPathError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("(NUL character)"), std::string::npos) << e.getMessage().toUTF8();
    }
  }
}
