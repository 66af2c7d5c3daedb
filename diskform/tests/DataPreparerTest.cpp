/*
 * Checks how a grain of disk data is turned into the record kept in an extent and back again,
 * first through the data preparer and then through the compressor it depends on. With compression
 * on, a record is an 8-byte sector address, a 4-byte size, the compressed bytes and zeros up to a
 * multiple of 512 bytes. A test passes a source and a spare buffer to prepareGrainData, then gives
 * the returned pointer and a second spare buffer to unprepareGrainData. That pointer may be the
 * source or the spare buffer, so both must outlive the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "TestSupport.h"
#include "deflatekit/ZLibCompressor.h"
#include "diskform/VMDKCompressor.h"
#include "diskform/VMDKDataPreparer.h"

using namespace diskform;
using Buffer = basq::TBuffer<unsigned char>;

namespace {

// A fixed seed yields the same bytes in every run. Such bytes hardly compress, which drives the
// code towards its largest output.
Buffer randomBytes(size_t n, unsigned seed) {
  Buffer b(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(rng());
  return b;
}

uint64_t lbaOf(const Buffer& b) {
  uint64_t v;
  std::memcpy(&v, b.getData(), 8);
  return v;
}
uint32_t sizeOf(const Buffer& b) {
  uint32_t v;
  std::memcpy(&v, b.getData() + 8, 4);
  return v;
}

// Hands back the message so that one expectation checks both exception type and wording. Another
// exception type passes through and fails the test.
std::string invalidArg(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CInvalidArgError& e) {
    return e.getMessage().toUTF8();
  }
  return "(none)";
}

// Overrides compression alone; decompression stays the inherited one, so stored output can still
// be read back.
class CThrowingCompressor : public dfkz::CZLibCompressor {
 public:
  CThrowingCompressor() : dfkz::CZLibCompressor(6) {}
  int compressSingleStep(const void*, int, void*, int) override { throw basq::CError("does not fit"); }
};

class CTestCompressor : public CVMDKCompressor {
 public:
  explicit CTestCompressor(basq::ISimpleCompressor* primary) : CVMDKCompressor(6, primary) {}
};

}  // namespace

TEST(DataPreparer, WithoutCompressionNothingIsCopied) {
  basq::P<CVMDKDataPreparer> p = new CVMDKDataPreparer(128, false, 6);
  EXPECT_FALSE(p->doesAnything());
  EXPECT_EQ(p->getWorstCaseGrainSizeSectors(), 128);
  Buffer src(100), aux;
  EXPECT_EQ(p->prepareGrainData(&src, 3, &aux), &src);
  EXPECT_EQ(p->unprepareGrainData(&src, &aux), &src);
  src[0] = 9;
  // With compression this would write 5 * 128 = 640 over the first 8 bytes; here the 9 must
  // survive.
  p->patchGrainIndexInPreparedGrainData(src, 5);
  EXPECT_EQ(src[0], 9);
  EXPECT_EQ(invalidArg([&] { p->prepareGrainData(&src, 0, nullptr); }), "pAuxBuffer must not be NULL");
  EXPECT_EQ(invalidArg([&] { p->prepareGrainData(nullptr, 0, &aux); }), "pSourceBuffer must not be NULL");
  // One byte more than a grain of 128 * 512 = 65536 bytes.
  Buffer big(65537);
  EXPECT_EQ(invalidArg([&] { p->prepareGrainData(&big, 0, &aux); }), "source buffer is bigger than grain size (65537).");
  Buffer exact(65536);
  EXPECT_NO_THROW(p->prepareGrainData(&exact, 0, &aux));
}

TEST(DataPreparer, BoundAndWorstCase) {
  basq::P<CVMDKDataPreparer> p = new CVMDKDataPreparer(128, true, -1);
  EXPECT_TRUE(p->doesAnything());
  EXPECT_EQ(CVMDKCompressor().getCompressedSizeUpperBound(65536), 66036);
  // The bound plus the 12-byte record header is 66036 + 12 = 66048, exactly 129 sectors of 512
  // bytes.
  EXPECT_EQ(p->getWorstCaseGrainSizeSectors(), 129);
  EXPECT_EQ(CVMDKCompressor().getLevel(), 1);
}

TEST(DataPreparer, RecordLayout) {
  basq::P<CVMDKDataPreparer> p = new CVMDKDataPreparer(128, true, 6);
  Buffer zeros(65536), aux, back;
  auto rec = p->prepareGrainData(&zeros, 7, &aux);
  EXPECT_EQ(rec, &aux);
  ASSERT_EQ(rec->getUsed(), 512u);
  EXPECT_EQ(lbaOf(*rec), 7u * 128);
  const uint32_t n = sizeOf(*rec);
  // One sector less the 12-byte header leaves 500 bytes.
  EXPECT_LE(n, 500u);
  for (size_t i = 12 + n; i < 512; ++i) ASSERT_EQ((*rec)[i], 0);
  Buffer before = *rec;
  p->patchGrainIndexInPreparedGrainData(*rec, 5);
  EXPECT_EQ(lbaOf(*rec), 640u);
  EXPECT_EQ(0, std::memcmp(rec->getData() + 8, before.getData() + 8, 504));
  auto plain = p->unprepareGrainData(rec, &back);
  EXPECT_EQ(plain, &back);
  EXPECT_EQ(*plain, zeros);
}

TEST(DataPreparer, IncompressibleAndShortGrains) {
  basq::P<CVMDKDataPreparer> p = new CVMDKDataPreparer(128, true, 9);
  Buffer src = randomBytes(65536, 1), aux, back;
  auto rec = p->prepareGrainData(&src, 1, &aux);
  EXPECT_EQ(rec->getUsed() % 512, 0u);
  EXPECT_LE(rec->getUsed(), size_t(129 * 512));
  EXPECT_EQ(*p->unprepareGrainData(rec, &back), src);

  // A short source still yields a full grain: the 64536 bytes behind it must come back as zeros.
  Buffer shortSrc = randomBytes(1000, 2);
  rec = p->prepareGrainData(&shortSrc, 0, &aux);
  auto full = p->unprepareGrainData(rec, &back);
  ASSERT_EQ(full->getUsed(), 65536u);
  EXPECT_EQ(0, std::memcmp(full->getData(), shortSrc.getData(), 1000));
  for (size_t i = 1000; i < 65536; ++i) ASSERT_EQ((*full)[i], 0);
}

TEST(VMDKCompressorTest, FallsBackToStoredMode) {
  basq::P<CTestCompressor> c = new CTestCompressor(new CThrowingCompressor);
  Buffer src = randomBytes(4096, 3), dst(8192), back(4096);
  const int n = c->compressSingleStep(src.getData(), 4096, dst.getData(), 8192);
  EXPECT_EQ(c->getCompressFallbackCount(), 1);
  EXPECT_EQ(c->decompressSingleStep(dst.getData(), n, back.getData(), 4096), 4096);
  EXPECT_EQ(back, src);
}

TEST(VMDKCompressorTest, LevelZeroIsTheStoredModeAlone) {
  basq::P<CVMDKCompressor> c = new CVMDKCompressor(0);
  EXPECT_EQ(c->getInternalDesc(), "smart-" + dfkz::CZLibCompressor(0).getInternalDesc());
  Buffer src = randomBytes(100, 4), dst(10);
  // A hundred stored bytes cannot fit into 10. Level 0 has no other mode to turn to, so the error
  // reaches the caller and no fallback is counted.
  EXPECT_THROW(c->compressSingleStep(src.getData(), 100, dst.getData(), 10), basq::CError);
  EXPECT_EQ(c->getCompressFallbackCount(), 0);
}
