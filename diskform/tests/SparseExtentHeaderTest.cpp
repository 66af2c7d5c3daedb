/*
 * Builds sparse extent headers through the setters, stores them to bytes and loads them back, in
 * some tests after altering single bytes, to pin down both the 512-byte layout and the checks made
 * on loading. storeHeader and loadHeader carry data between object and byte vector, and
 * sampleHeaderBytes supplies a plain header for tests to damage. The last two tests cover marker
 * sectors, padding and stream positions counted in sectors.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "diskform/VMDKSparseExtentHeader.h"

using namespace diskform;
using difftest::toBuffer;

namespace {

std::vector<unsigned char> storeHeader(const CVMDKSparseExtentHeader& h) {
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  h.store(out);
  const auto& b = s.getBuffer();
  return std::vector<unsigned char>(b.begin(), b.end());
}

CVMDKSparseExtentHeader loadHeader(const std::vector<unsigned char>& bytes) {
  basq::TBuffer<unsigned char> buf = toBuffer(bytes);
  basq::CBufferStream s(&buf);
  basq::CDataInStream in(s);
  CVMDKSparseExtentHeader h;
  h.load(in);
  return h;
}

std::vector<unsigned char> sampleHeaderBytes() {
  CVMDKSparseExtentHeader h;
  h.setVersion(1);
  // 3 sets both flag bits that tests below clear in turn: 0x1 turns on the line-end check, 0x2
  // makes the redundant directory offset count.
  h.setFlags(3);
  h.setCapacitySectors(204800);
  h.setGrainSizeSectors(128);
  h.setDescriptorOffsetSectors(1);
  h.setDescriptorSizeSectors(20);
  h.setGrainTableEntryCount(512);
  h.setRedundantGrainDirectoryOffsetSectors(21);
  h.setGrainDirectoryOffsetSectors(38);
  h.setOverheadSectors(128);
  return storeHeader(h);
}

}  // namespace

TEST(SparseExtentHeader, NewHeaderIsZeroWithStandardPad) {
  CVMDKSparseExtentHeader h;
  auto bytes = storeHeader(h);
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "KDMV", 4));
  const unsigned char check[4] = {0x0A, 0x20, 0x0D, 0x0A};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 73, check, 4));
  for (size_t i = 79; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(SparseExtentHeader, FieldsAtTheirOffsetsAndRoundTrip) {
  auto bytes = sampleHeaderBytes();
  uint64_t gd;
  // Copied in the machine's own byte order, so the expected 38 holds on a little-endian host.
  std::memcpy(&gd, bytes.data() + 56, 8);
  EXPECT_EQ(gd, 38u);
  CVMDKSparseExtentHeader h = loadHeader(bytes);
  EXPECT_EQ(h.getVersion(), 1u);
  EXPECT_EQ(h.getCapacitySectors(), 204800u);
  EXPECT_EQ(h.getGrainDirectoryOffsetSectors(), 38u);
  EXPECT_EQ(h.getRedundantGrainDirectoryOffsetSectors(), 21u);
  EXPECT_EQ(storeHeader(h), bytes);
}

TEST(SparseExtentHeader, PadBytesReadAreStoredBack) {
  auto bytes = sampleHeaderBytes();
  // Both offsets lie in the pad, which starts at byte 79, so load has to keep the pad it read for
  // store to write it again.
  bytes[300] = 0x5A;
  bytes[511] = 0x01;
  EXPECT_EQ(storeHeader(loadHeader(bytes)), bytes);
}

TEST(SparseExtentHeader, BadMagicNamesTheNumber) {
  auto bytes = sampleHeaderBytes();
  bytes[0] = 'X';
  try {
    loadHeader(bytes);
    FAIL();
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getCode(), 5);
    EXPECT_EQ(e.getMessage(), "Invalid magic number in VMDK sparse header");
    // The number is taken from the altered bytes, since the error reports the magic it found, not
    // the expected one.
    uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    EXPECT_EQ(e.getProp("num"), basq::toString(uint64_t(v)));
  }
}

TEST(SparseExtentHeader, LineEndCheckOnlyWithItsFlag) {
  auto bytes = sampleHeaderBytes();
  bytes[75] = 0x0A;  // CR turned into LF, as an ASCII transfer does
  EXPECT_THROW(
      {
        try {
          loadHeader(bytes);
        } catch (const basq::CIOError& e) {
          EXPECT_EQ(e.getCode(), 5);
          EXPECT_EQ(e.getMessage(),
                    "VMDK image is corrupted (probably by having been transferred in FTP ASCII mode).");
          throw;
        }
      },
      basq::CIOError);
  // The line-end bytes stay damaged; only the low flags byte goes from 3 to 2, so the load now
  // succeeds.
  bytes[8] = 2;  // flags without 0x1
  CVMDKSparseExtentHeader h = loadHeader(bytes);
  auto again = storeHeader(h);
  EXPECT_EQ(again[75], 0x0D);  // repaired on store
}

TEST(SparseExtentHeader, RedundantOffsetIgnoredWithoutItsFlag) {
  auto bytes = sampleHeaderBytes();
  // Clears 0x2 but keeps 0x1; the stored offset 21 is still in the bytes, yet load reports 0.
  bytes[8] = 1;
  EXPECT_EQ(loadHeader(bytes).getRedundantGrainDirectoryOffsetSectors(), 0u);
}

TEST(SparseExtentHeader, EncryptedFormWithKeyHash) {
  CVMDKSparseExtentHeader h;
  h.setEncryptionExtensionEnabled(true);
  h.setEncryptionAlgorthm(1);
  h.setEncryptionKeyHashAlgorthm(1);
  basq::TBuffer<unsigned char> hash(32);
  // Values 1 to 32 make each position distinct: the hash begins at byte 85, so its last byte, 32,
  // lands at 85 + 31 = 116.
  for (int i = 0; i < 32; ++i) hash[size_t(i)] = static_cast<unsigned char>(i + 1);
  h.setEncryptionKeyHash(hash);
  auto bytes = storeHeader(h);
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(bytes[0], 0x45);
  EXPECT_EQ(bytes[3], 0x05);
  EXPECT_EQ(bytes[83], 32);
  EXPECT_EQ(bytes[85], 1);
  EXPECT_EQ(bytes[116], 32);
  for (size_t i = 117; i < 512; ++i) ASSERT_EQ(bytes[i], 0);  // 395 pad bytes
  CVMDKSparseExtentHeader back = loadHeader(bytes);
  EXPECT_TRUE(back.getEncryptionExtensionEnabled());
  EXPECT_EQ(back.getEncryptionKeyHash(), hash);
  EXPECT_EQ(storeHeader(back), bytes);
}

TEST(SparseExtentHeader, KeyHashLengthBeyondTheSectorIsRefused) {
  CVMDKSparseExtentHeader h;
  h.setEncryptionExtensionEnabled(true);
  auto bytes = storeHeader(h);
  // The length is little-endian: 0x01AC is 428, one more than the 512 - 85 = 427 bytes left from
  // the hash's start.
  bytes[83] = 0xAC;  // 428
  bytes[84] = 0x01;
  EXPECT_THROW(loadHeader(bytes), basq::CIOError);
}

TEST(SparseExtentHeader, ShortInputFailsWithTheStreamError) {
  auto bytes = sampleHeaderBytes();
  // The first 100 bytes still hold a good magic and good line-end bytes, so the failure comes from
  // running out of data.
  bytes.resize(100);
  try {
    loadHeader(bytes);
    FAIL();
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getCode(), basq::CIOError::unexpectedEndOfData);
  }
}

TEST(VMDKMarker, WriteAndRecognise) {
  basq::TBuffer<unsigned char> zeros(512);
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  writeVMDKMarker(out, markerSlotSizeDirectory, 7, zeros);
  ASSERT_EQ(s.getLength(), 512);
  const unsigned char* p = s.getBuffer().getData();
  int64_t v = -1;
  EXPECT_TRUE(isVMDKMarker(p, markerSlotSizeDirectory, &v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(isVMDKMarker(p, markerSlotSizeTable, &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(isVMDKMarker(p, markerSlotSizeDirectory));
  s.getBuffer()[200] = 1;
  // Reset to a non-zero value so that the 0 below proves a failed match clears the output; the
  // mismatch comes from the single non-zero byte at 200.
  v = -1;
  EXPECT_FALSE(isVMDKMarker(s.getBuffer().getData(), markerSlotSizeDirectory, &v));
  EXPECT_EQ(v, 0);
  uint32_t type;
  std::memcpy(&type, p + 12, 4);
  EXPECT_EQ(type, 0x18349002u);
}

TEST(VMDKMarker, PaddingAndSectorPosition) {
  basq::TBuffer<unsigned char> zeros(100);
  basq::CBufferStream s;
  vmdkWritePadding(s, 0, zeros);
  vmdkWritePadding(s, -5, zeros);
  EXPECT_EQ(s.getLength(), 0);
  vmdkWritePadding(s, 1024, zeros);
  EXPECT_EQ(s.getLength(), 1024);
  EXPECT_EQ(getStreamPositionVMDKSectors(s), 2);
  // 1000 is not a multiple of 512, so it has no sector number and throws instead of rounding down
  // to 1.
  s.seek(1000);
  try {
    getStreamPositionVMDKSectors(s);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_EQ(e.getProp("position"), "1000");
  }
}
