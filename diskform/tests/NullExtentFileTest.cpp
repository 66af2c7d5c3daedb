/*
 * Tests an extent that has no file behind it: it reads as zeros, or as its parent's data while a
 * provider is set, and refuses changes. The provider here records the position it was last asked
 * for, which shows how a position in the extent is translated into one on the whole disk. Prepared
 * reads are checked for their sector numbers and for the errors at the end and between grains.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "diskform/VMDKNullExtentFile.h"

using namespace diskform;
using basq::String;
using Buffer = basq::TBuffer<unsigned char>;

namespace {

// The two fill bytes differ, so a test can tell plain reads (0xAB) from prepared ones (0xCD).
class CCountingProvider : public basq::CBase, public virtual IVMDKDataProvider {
 public:
  void getData(int64_t position, void* data, int count) override {
    lastPosition = position;
    std::memset(data, 0xAB, size_t(count));
  }
  void getPreparedGrainData(int64_t grainPosition, Buffer& out, int grainSize, bool) override {
    lastPosition = grainPosition;
    out.setUsed(size_t(grainSize));
    out.fill(0xCD);
  }
  bool isGrainWritten(int64_t position) override {
    lastPosition = position;
    return true;
  }
  int64_t lastPosition = -1;
};

basq::P<CVMDKNullExtentFile> nullExtent(bool compressed, IVMDKDataProvider* provider = nullptr) {
  // The extent begins at grain 64 of the disk. Its 4096 sectors are 2097152 bytes, or 32 grains of
  // 128 sectors.
  return new CVMDKNullExtentFile(basq::CURI(String("mem:e.vmdk")), 64, 128, 4096, 512, compressed, 6, provider);
}

}  // namespace

TEST(NullExtentFile, ReadsZerosOrTheParent) {
  auto e = nullExtent(false);
  Buffer b(600);
  b.fill(1);
  e->seek(2096640);
  e->read(b.getData(), 512);
  EXPECT_EQ(e->getPosition(), 2097152);
  EXPECT_EQ(b[0], 0);
  e->seek(2096640);
  // From 512 bytes before the end, 513 bytes are one too many. The read must fail as a whole and
  // leave the position alone.
  EXPECT_EQ(difftest::ioErrorCode([&] { e->read(b.getData(), 513); }), 4);
  EXPECT_EQ(e->getPosition(), 2096640);
  EXPECT_THROW(e->seek(-1), basq::CInvalidArgError);
  EXPECT_THROW(e->seek(2097153), basq::CInvalidArgError);
  EXPECT_NO_THROW(e->seek(2097152));
  EXPECT_FALSE(e->isGrainWritten());
  EXPECT_FALSE(e->isGrainWrittenAndIndependentOfParent());

  basq::P<CCountingProvider> parent = new CCountingProvider;
  e->setFallbackDataProvider(parent);
  e->seek(100);
  e->read(b.getData(), 10);
  EXPECT_EQ(b[0], 0xAB);
  // The parent is asked with disk positions: 64 * 65536 + 100 = 4194404.
  EXPECT_EQ(parent->lastPosition, 64 * 65536 + 100);
  EXPECT_TRUE(e->isGrainWritten());
  e->setFallbackDataProvider(nullptr);
  e->read(b.getData(), 10);
  EXPECT_EQ(b[0], 0);
}

TEST(NullExtentFile, PreparedZeroGrains) {
  auto e = nullExtent(true);
  Buffer a, b;
  e->seek(65536);
  e->readPreparedGrainData(a);
  e->readPreparedGrainData(b);
  ASSERT_EQ(a.getUsed(), b.getUsed());
  uint64_t lbaA, lbaB;
  std::memcpy(&lbaA, a.getData(), 8);
  std::memcpy(&lbaB, b.getData(), 8);
  // Position 65536 is the extent's second grain, number 65 on the disk. Each prepared read moves
  // on by a whole grain, so the next one is 66, and only the 8-byte sector number differs between
  // the records.
  EXPECT_EQ(lbaA, 65u * 128);
  EXPECT_EQ(lbaB, 66u * 128);
  EXPECT_EQ(0, std::memcmp(a.getData() + 8, b.getData() + 8, a.getUsed() - 8));
  e->seek(31 * 65536);
  EXPECT_NO_THROW(e->readPreparedGrainData(a));
  // Grain 31 was the last, so the position is now at the end.
  EXPECT_EQ(difftest::ioErrorCode([&] { e->readPreparedGrainData(a); }), 3);
  // Position 512 is inside a grain, and prepared data comes in whole grains.
  e->seek(512);
  EXPECT_EQ(difftest::ioErrorCode([&] { e->readPreparedGrainData(a); }), 11);

  auto plain = nullExtent(false);
  plain->readPreparedGrainData(a);
  EXPECT_EQ(a.getUsed(), 65536u);
  EXPECT_EQ(std::count(a.begin(), a.end(), 0), 65536);
}

TEST(NullExtentFile, ChangesAreRefused) {
  auto e = nullExtent(false);
  Buffer b(10);
  EXPECT_THROW(e->write(b.getData(), 10), basq::CError);
  EXPECT_THROW(e->writePreparedGrainData(b), basq::CError);
  EXPECT_THROW(e->makeGrainIndependentOfParent(0), basq::CError);
  // With no file there is neither payload, header nor dead space to report.
  auto info = e->gatherSpaceInfo();
  EXPECT_EQ(info->getPayloadSize() + info->getHeaderSize() + info->getDeadSpaceSize(), 0);
}
