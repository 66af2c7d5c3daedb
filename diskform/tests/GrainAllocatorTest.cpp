/*
 * Follows grains as the allocator places them at the end of an extent in memory. A compressed
 * extent ends in a trailer: the first new grain overwrites it, and a flush or the destructor
 * writes it back after the last grain. Each placement is also recorded in the grain directory
 * passed to the allocator. The tests therefore compare three things: the returned start sector,
 * the raw bytes of the stream and, in the first test, the directory's entries.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ExtentFixture.h"
#include "basq/Log.h"
#include "diskform/VMDKGrainAllocator.h"

using namespace diskform;
using difftest::makeExtent;
using difftest::openDirectory;
using difftest::u32At;

using difftest::kRead;
using difftest::kReadWrite;
namespace {

// n must not exceed the bytes in the stream, or the start would lie before the buffer.
basq::TBuffer<unsigned char> tailOf(basq::CBufferStream& s, size_t n) {
  const auto& b = s.getBuffer();
  return basq::TBuffer<unsigned char>(b.getData() + b.getUsed() - n, n);
}

// Steps of 7 modulo 256 make neighbouring bytes differ, so shifted or repeated data shows up; seed
// 1 gives 2, 9, 16 and so on.
std::vector<unsigned char> pattern(size_t n, unsigned char seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7 + 1);
  return v;
}
}  // namespace

TEST(GrainAllocator, CompressedGrainsOverwriteAndRestoreTheTrailer) {
  auto s = makeExtent(true, 10);
  ASSERT_EQ(s->getLength(), 131 * 512);
  const basq::TBuffer<unsigned char> trailer = tailOf(*s, 1536);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kReadWrite, 128, 1, d, trailer);
  // The trailer at the end of the file matches the one passed in, so nothing is owed yet, and the
  // data ends before it at sector 128 of 131.
  EXPECT_FALSE(a->getTrailerPending());
  EXPECT_EQ(a->getEndOfData(), 128 * 512);

  const auto data = pattern(3000, 1);
  // A slot of 6 sectors is 3072 bytes, so 3000 bytes of data leave 72 to be zeroed. The grain
  // starts at sector 128, where the trailer was, and from here on the trailer is pending.
  EXPECT_EQ(a->allocNewGrain(0, data.data(), 3000, 6), 128);
  EXPECT_TRUE(a->getTrailerPending());
  const auto& b = s->getBuffer();
  EXPECT_EQ(0, std::memcmp(b.getData() + 128 * 512, data.data(), 3000));
  for (int i = 3000; i < 3072; ++i) ASSERT_EQ(b[size_t(128 * 512 + i)], 0);
  basq::TBuffer<unsigned char> second(100);
  second.fill(0xEE);
  basq::TConstBufferSlice<unsigned char> slice(second.getData(), second.getUsed());
  // The next slot starts right behind the first: 128 + 6 = 134.
  EXPECT_EQ(a->allocNewGrainKeepBuffer(1, slice, 1), 134);
  a->flushChangesToStream();
  // The second slot ends at sector 135, and the flush puts the 1536-byte trailer there.
  EXPECT_EQ(s->getLength(), 135 * 512 + 1536);
  EXPECT_EQ(tailOf(*s, 1536), trailer);
  int64_t pos, slot;
  d->getGrainInfo(0, pos, slot);
  EXPECT_EQ(pos, 128);
  EXPECT_EQ(slot, 6);
  d->getGrainInfo(1, pos, slot);
  EXPECT_EQ(pos, 134);
  EXPECT_EQ(slot, 1);
}

TEST(GrainAllocator, UncompressedSlotsStartOnGrainBoundaries) {
  auto s = makeExtent(false, 10, 8);  // 4 KiB grains
  s->seek(s->getLength());
  // Four stray bytes push the end of the file off the grain boundary, which forces the allocator
  // to align.
  s->write("junk", 4);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kReadWrite, 8, 8, d, basq::TBuffer<unsigned char>());
  const int64_t oldEnd = s->getLength();
  const auto data = pattern(4096, 3);
  const int64_t start = a->allocNewGrain(4, data.data(), 4096, 8);
  // Rounds the old end up to whole 4096-byte grains; an end of 8196, for example, would give 12288
  // or sector 24. The gap must be filled with zeros, as the loop below checks.
  EXPECT_EQ(start * 512, (oldEnd + 4095) / 4096 * 4096);
  const auto& b = s->getBuffer();
  for (int64_t i = oldEnd; i < start * 512; ++i) ASSERT_EQ(b[size_t(i)], 0);
  EXPECT_EQ(s->getLength(), start * 512 + 4096);
}

TEST(GrainAllocator, RefusesBeforeWriting) {
  auto s = makeExtent(true, 10);
  const auto trailer = tailOf(*s, 1536);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kReadWrite, 128, 1, d, trailer);
  // One byte more than the 5 * 512 = 2560 bytes that the slot holds.
  const auto data = pattern(2561, 0);
  try {
    a->allocNewGrain(0, data.data(), 2561, 5);
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getMessage(), "Slot size is smaller than grain data size (slot size: 2560 bytes, grain data size: 2561 bytes)");
  }
  EXPECT_FALSE(a->getTrailerPending());
  // The same call with a fitting size still gets sector 128, which proves that the refused one
  // moved nothing. The data then ends at 128 + 5 = 133 sectors.
  EXPECT_EQ(a->allocNewGrain(0, data.data(), 2560, 5), 128);
  EXPECT_EQ(a->getEndOfData(), 133 * 512);

  basq::P<CVMDKGrainAllocator> ro = new CVMDKGrainAllocator(s, kRead, 128, 1, d, trailer);
  // 100 bytes would fit the one-sector slot, so the access mode is the reason for the refusal.
  EXPECT_THROW(ro->allocNewGrain(1, data.data(), 100, 1), basq::CError);
}

TEST(GrainAllocator, UnexpectedTrailIsKept) {
  auto s = makeExtent(true, 10);
  const auto trailer = tailOf(*s, 1536);
  // One changed byte is enough for the end of the file not to match the trailer, and it must then
  // be treated as data to keep.
  s->getBuffer()[s->getBuffer().getUsed() - 1] = 0x77;
  const int64_t length = s->getLength();
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  {
    basq::P<basq::CLogCapture> log = new basq::CLogCapture;
    basq::P<CVMDKGrainAllocator> ro = new CVMDKGrainAllocator(s, kRead, 128, 1, d, trailer);
    EXPECT_TRUE(log->contains("VMDK trail data is not what we expected."));
    EXPECT_FALSE(ro->getTrailerPending());
  }
  EXPECT_EQ(s->getLength(), length);
  basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kReadWrite, 128, 1, d, trailer);
  // Unlike the read-only allocator, this one owes the file a trailer from the start, because it
  // found none that it recognized.
  EXPECT_TRUE(a->getTrailerPending());
  const auto data = pattern(512, 9);
  EXPECT_EQ(a->allocNewGrain(0, data.data(), 512, 1) * 512, length);
  a = nullptr;  // the destructor writes the trailer
  // The old 131 sectors stay, followed by one for the grain and 3 for the trailer, 135 in total.
  EXPECT_EQ(s->getLength(), length + 512 + 1536);
  EXPECT_EQ(tailOf(*s, 1536), trailer);
  EXPECT_EQ(s->getBuffer()[size_t(length - 1)], 0x77);
}

TEST(GrainAllocator, FileShorterThanTheTrailer) {
  basq::P<basq::CBufferStream> s = new basq::CBufferStream;
  s->write("abc", 3);
  basq::TBuffer<unsigned char> trailer(1536);
  auto extent = makeExtent(false, 10);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  // The directory comes from a separate extent, since a stream of three bytes has no header to
  // open one from.
  auto d = openDirectory(extent, cache);
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  basq::P<CVMDKGrainAllocator> a = new CVMDKGrainAllocator(s, kRead, 128, 1, d, trailer);
  // With no room for a trailer, the whole file counts as data.
  EXPECT_EQ(a->getEndOfData(), 3);
}

TEST(SlotSizeDirectory, OneTableTakesFiveSectors) {
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  basq::TBuffer<unsigned char> zeros(512);
  // Ten sectors in front show that the positions written are counted from the start of the stream
  // and not from the directory.
  vmdkWritePadding(s, 512 * 10, zeros);
  writeEmptyVMDKSlotSizeDirectoryWithMarkerAndTablesWithMarkers(out, 1, zeros);
  EXPECT_EQ(s.getLength(), 15 * 512);
  const auto& b = s.getBuffer();
  int64_t v;
  EXPECT_TRUE(isVMDKMarker(b.getData() + 10 * 512, markerSlotSizeDirectory, &v));
  EXPECT_EQ(v, 1);
  // The entry points at the table itself in sector 13, not at its marker in sector 12. The table
  // has 512 entries of 2 bytes, which fills sectors 13 and 14 and ends the stream at 15.
  EXPECT_EQ(u32At(b, 11 * 512), 13u);
  EXPECT_TRUE(isVMDKMarker(b.getData() + 12 * 512, markerSlotSizeTable, &v));
  EXPECT_EQ(v, 2);
}
