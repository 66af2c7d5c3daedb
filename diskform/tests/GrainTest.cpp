/*
 * Drives a CVMDKGrain over an in-memory extent of ten grains, mostly once plain and once
 * compressed. CSetup chains stream, table cache, directory, allocator and grain, all working on
 * one stream, and the helper class plays a parent disk whose bytes can be computed from their
 * position. A test asks the directory where a grain lies, opens the grain there, reads or writes,
 * closes it, and asks the directory again, because a write may allocate or move the grain. A start
 * of 0 from the directory means that the grain has no place in the file.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ExtentFixture.h"
#include "diskform/VMDKGrain.h"
#include "reliq/Ciphers.h"

using namespace diskform;
using Buffer = basq::TBuffer<unsigned char>;
using difftest::makeExtent;
using difftest::openDirectory;

using difftest::kReadWrite;
using difftest::kGrain;
namespace {


// A parent whose every byte is (position mod 251) + 1.
class CPatternProvider : public basq::CBase, public virtual IVMDKDataProvider {
 public:
  // Takes the same 128 sectors, compression flag and 6 that CSetup gives its grain, so a grain
  // prepared here has the form the child stores.
  explicit CPatternProvider(bool compressed) : m_preparer(new CVMDKDataPreparer(128, compressed, 6)) {}
  // The result lies between 1 and 251 and so differs from the zeros of an empty grain. As 65536
  // mod 251 is 25, neighbouring grains differ too: at(5) is 6, while at(65536 + 5) is 31.
  static unsigned char at(int64_t pos) { return static_cast<unsigned char>(pos % 251 + 1); }
  void getData(int64_t position, void* data, int count) override {
    for (int i = 0; i < count; ++i) static_cast<unsigned char*>(data)[i] = at(position + i);
  }
  void getPreparedGrainData(int64_t grainPosition, Buffer& out, int grainSize, bool) override {
    Buffer plain(static_cast<size_t>(grainSize)), aux;
    getData(grainPosition, plain.getData(), grainSize);
    // The preparer takes a grain number, not a byte position: 131072 / 65536 gives 2. The
    // assignment takes the result before the two local buffers go out of scope.
    out = *m_preparer->prepareGrainData(&plain, grainPosition / grainSize, &aux);
    ++preparedCalls;
  }
  // With each grain reported as written, a child must not treat a grain it lacks as plain zeros.
  bool isGrainWritten(int64_t) override { return true; }
  int preparedCalls = 0;

 private:
  basq::P<CVMDKDataPreparer> m_preparer;
};

struct CSetup {
  basq::P<basq::CBufferStream> stream;
  basq::P<CVMDKGrainTableCache> cache;
  basq::P<CVMDKGrainDirectory> directory;
  basq::P<CVMDKGrainAllocator> allocator;
  basq::P<CVMDKGrain> grain;

  // The order matters: the directory is read from the finished stream, the allocator needs the
  // directory, and the grain needs the allocator. Tests keep provider and cipher in a basq::P
  // declared before the CSetup, so both outlive the grain.
  CSetup(bool compressed, IVMDKDataProvider* provider = nullptr, reliq::ICipher* cipher = nullptr) {
    stream = makeExtent(compressed, 10);
    cache = new CVMDKGrainTableCache;
    directory = openDirectory(stream, cache);
    const auto& b = stream->getBuffer();
    // The last three sectors of a compressed extent: footer marker, footer and end-of-stream
    // marker. They are picked up here while they still end the stream, before a grain is written.
    Buffer trailer = compressed ? Buffer(b.getData() + b.getUsed() - 1536, 1536) : Buffer();
    allocator = new CVMDKGrainAllocator(stream, kReadWrite, 128, compressed ? 1 : 128, directory, trailer);
    basq::TCryptBuffer<unsigned char> key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 3);
    Buffer iv(16);
    iv.fill(0x5C);
    grain = new CVMDKGrain(stream, kReadWrite, 128, allocator, compressed, 6, provider, cipher, key, iv);
  }
  // Asks the directory afresh on each call, as an earlier write may have moved the grain. The same
  // number goes in twice, so the parent is read from g * kGrain.
  void openGrain(int64_t g) {
    int64_t pos, slot;
    directory->getGrainInfo(g, pos, slot);
    grain->open(g, g, pos, slot);
  }
  int64_t startOf(int64_t g) {
    int64_t pos, slot;
    directory->getGrainInfo(g, pos, slot);
    return pos;
  }
  int64_t slotOf(int64_t g) {
    int64_t pos, slot;
    directory->getGrainInfo(g, pos, slot);
    return slot;
  }
  // Reopens the grain first, so reading starts at position 0. It leaves the grain open with the
  // position at its end; callers that go on must open or seek again.
  Buffer readWhole(int64_t g) {
    openGrain(g);
    Buffer out(static_cast<size_t>(kGrain));
    grain->read(out.getData(), int(kGrain));
    return out;
  }
};

Buffer pattern(int64_t n, unsigned seed) {
  Buffer b(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) b[size_t(i)] = static_cast<unsigned char>((i * seed) / 7 + seed);
  return b;
}

}  // namespace

TEST(Grain, SeekAndReadBounds) {
  CSetup s(false);
  s.openGrain(0);
  // The end of the grain is no seek target, although a full read or write leaves the position
  // exactly there.
  EXPECT_THROW(s.grain->seek(kGrain), basq::CInvalidArgError);
  s.grain->seek(kGrain - 1);
  EXPECT_EQ(s.grain->getBytesLeft(), 1);
  unsigned char b[2];
  s.grain->read(b, 1);
  EXPECT_EQ(b[0], 0);
  // Reading nothing at the end is accepted; the next line shows that one byte more fails with code
  // 4.
  s.grain->read(b, 0);
  EXPECT_EQ(difftest::ioErrorCode([&] { s.grain->read(b, 1); }), 4);
  s.grain->close();
  EXPECT_FALSE(s.grain->isOpen());
  EXPECT_EQ(s.grain->getBytesLeft(), 0);
}

// Without a parent an absent grain reads as zeros anyway, so writing only zeros must take no
// space. One nonzero byte is enough to force an allocation.
TEST(Grain, ZeroGrainWithoutParentStaysUnallocated) {
  for (bool compressed : {false, true}) {
    CSetup s(compressed);
    s.openGrain(2);
    Buffer zeros(static_cast<size_t>(kGrain));
    s.grain->write(zeros.getData(), int(kGrain));
    s.grain->close();
    EXPECT_EQ(s.startOf(2), 0) << compressed;
    s.openGrain(2);
    s.grain->seek(100);
    unsigned char one = 1;
    s.grain->write(&one, 1);
    s.grain->close();
    EXPECT_GT(s.startOf(2), 0) << compressed;
    Buffer back = s.readWhole(2);
    EXPECT_EQ(back[100], 1);
    EXPECT_EQ(back[99], 0);
  }
}

// Here an absent grain would show the parent's bytes, so zeros have to be stored to hide them. The
// read at position 5 comes first so that the zeros must also replace data already fetched from the
// parent.
TEST(Grain, ZeroGrainOverAParentIsStored) {
  for (bool compressed : {false, true}) {
    basq::P<CPatternProvider> parent = new CPatternProvider(compressed);
    CSetup s(compressed, parent);
    s.openGrain(1);
    unsigned char b;
    s.grain->seek(5);
    s.grain->read(&b, 1);
    EXPECT_EQ(b, CPatternProvider::at(kGrain + 5));
    s.grain->seek(0);
    Buffer zeros(static_cast<size_t>(kGrain));
    s.grain->write(zeros.getData(), int(kGrain));
    s.grain->close();
    EXPECT_GT(s.startOf(1), 0) << compressed;
    EXPECT_EQ(s.readWhole(1), zeros) << compressed;
  }
}

TEST(Grain, PartialWriteOverAParentKeepsTheParentsBytes) {
  basq::P<CPatternProvider> parent = new CPatternProvider(false);
  CSetup s(false, parent);
  s.openGrain(3);
  s.grain->seek(10);
  s.grain->write("AB", 2);
  s.grain->close();
  Buffer back = s.readWhole(3);
  EXPECT_EQ(back[10], 'A');
  // Grain 3 starts at 196608, which is 75 mod 251, so byte 9 must be 85 and byte 12 must be 88.
  EXPECT_EQ(back[9], CPatternProvider::at(3 * kGrain + 9));
  EXPECT_EQ(back[12], CPatternProvider::at(3 * kGrain + 12));
}

TEST(Grain, CompressedRewriteMovesOnlyWhenItOutgrowsItsSlot) {
  CSetup s(true);
  Buffer small(static_cast<size_t>(kGrain));
  small[0] = 1;
  s.openGrain(0);
  s.grain->write(small.getData(), int(kGrain));
  s.grain->close();
  const int64_t first = s.startOf(0);
  // A grain with a single nonzero byte compresses into one 512-byte sector.
  EXPECT_EQ(s.slotOf(0), 1);
  small[1] = 2;  // still one sector
  s.openGrain(0);
  s.grain->write(small.getData(), int(kGrain));
  s.grain->close();
  EXPECT_EQ(s.startOf(0), first);
  Buffer noisy = pattern(kGrain, 13);
  // The plain pattern repeats and would compress well; scattering mixed bits over every third byte
  // makes the record too long for its one-sector slot.
  for (size_t i = 0; i < noisy.getUsed(); i += 3) noisy[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  s.openGrain(0);
  s.grain->write(noisy.getData(), int(kGrain));
  s.grain->close();
  EXPECT_NE(s.startOf(0), first);
  // The new slot is expected to have exactly the worst-case size, whatever the length of the
  // record.
  EXPECT_EQ(s.slotOf(0), s.grain->getWorstCaseSlotSectors());
  EXPECT_EQ(s.readWhole(0), noisy);
}

TEST(Grain, PreparedDataNeedsPositionZero) {
  CSetup s(true);
  s.openGrain(4);
  unsigned char b;
  s.grain->read(&b, 1);
  Buffer prepared;
  s.grain->seek(0);
  s.grain->readPreparedGrainData(prepared);  // the prepared zero grain with this grain's LBA
  uint64_t lba;
  std::memcpy(&lba, prepared.getData(), 8);
  // The record begins with the grain's first sector number as 8 bytes: grain 4 starts at sector
  // 512.
  EXPECT_EQ(lba, 4u * 128);
  s.openGrain(4);
  s.grain->read(&b, 1);
  try {
    s.grain->writePreparedGrainData(prepared);
    FAIL();
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getCode(), 3);
    EXPECT_EQ(e.getMessage(), "CVMDKGrain::writePreparedGrainData can only be called when the position in the grain is 0.");
    EXPECT_EQ(e.getProp("posInGrain"), "1");
  }
  // The refused call must leave the grain usable: the same buffer is accepted once the position is
  // 0 again. Unlike zeros passed to write(), a prepared zero grain does get a place in the file.
  s.grain->seek(0);
  s.grain->writePreparedGrainData(prepared);
  EXPECT_EQ(s.grain->getPosition(), kGrain);
  EXPECT_GT(s.startOf(4), 0);
}

TEST(Grain, OversizedCompressedRecordIsRefused) {
  CSetup s(true);
  Buffer data = pattern(kGrain, 3);
  s.openGrain(0);
  s.grain->write(data.getData(), int(kGrain));
  s.grain->close();
  const int64_t start = s.startOf(0);
  const uint32_t bad = uint32_t(2 * kGrain + 1);
  // The record holds an 8-byte sector number and then a 4-byte size, so the size sits at offset 8.
  // The value 131073 is one more than twice the grain size. The grain is reopened afterwards, and
  // the error is due at the read, not at open().
  std::memcpy(s.stream->getBuffer().getData() + start * 512 + 8, &bad, 4);
  s.openGrain(0);
  unsigned char b;
  try {
    s.grain->read(&b, 1);
    FAIL();
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getCode(), 5);
    EXPECT_EQ(e.getProp("compressedGrainSize"), basq::toString(uint64_t(bad)));
    EXPECT_EQ(e.getProp("lba"), "0");
    EXPECT_EQ(e.getProp("position"), basq::toString(start * 512));
  }
}

// The result tells three cases apart: 0 when there is no parent, the stored size when the parent's
// grain was copied, and kGrain when the grain was already held. The single prepared call proves
// that the second round copied nothing.
TEST(Grain, MakeIndependentOfParent) {
  CSetup alone(false);
  alone.openGrain(0);
  EXPECT_EQ(alone.grain->makeIndependentOfParent(), 0);
  EXPECT_EQ(alone.grain->getPosition(), 0);

  for (bool compressed : {false, true}) {
    basq::P<CPatternProvider> parent = new CPatternProvider(compressed);
    CSetup s(compressed, parent);
    s.openGrain(2);
    const int64_t stored = s.grain->makeIndependentOfParent();
    EXPECT_GT(stored, 0);
    EXPECT_EQ(s.grain->getPosition(), kGrain);
    EXPECT_GT(s.startOf(2), 0);
    s.openGrain(2);
    EXPECT_EQ(s.grain->makeIndependentOfParent(), kGrain);  // held already: nothing written
    EXPECT_EQ(parent->preparedCalls, 1);
    Buffer back = s.readWhole(2);
    EXPECT_EQ(back[77], CPatternProvider::at(2 * kGrain + 77)) << compressed;
  }
}

// Copying the parent's prepared grain whole would lose the three bytes just written, so the merged
// grain has to be stored instead and the parent's prepared data must stay unused.
TEST(Grain, MakeIndependentKeepsPendingChanges) {
  basq::P<CPatternProvider> parent = new CPatternProvider(true);
  CSetup s(true, parent);
  s.openGrain(5);
  s.grain->seek(0);
  s.grain->write("XYZ", 3);
  s.grain->seek(0);
  EXPECT_EQ(s.grain->makeIndependentOfParent(), kGrain);
  EXPECT_EQ(parent->preparedCalls, 0);
  Buffer back = s.readWhole(5);
  EXPECT_EQ(back[0], 'X');
  EXPECT_EQ(back[3], CPatternProvider::at(5 * kGrain + 3));
}

TEST(Grain, EncryptedGrainsReadBack) {
  basq::P<reliq::ICipher> cipher = new reliq::CCipher_AES256CBC;
  for (bool compressed : {false, true}) {
    CSetup s(compressed, nullptr, cipher);
    Buffer data = pattern(kGrain, 11);
    s.openGrain(1);
    s.grain->write(data.getData(), int(kGrain));
    s.grain->close();
    const int64_t start = s.startOf(1);
    ASSERT_GT(start, 0);
    // Nothing of the plain data is in the file.
    const auto& b = s.stream->getBuffer();
    // A compressed record starts with 12 header bytes, sector number and size, which are skipped
    // to reach its data.
    const int64_t from = start * 512 + (compressed ? 12 : 0);
    EXPECT_NE(0, std::memcmp(b.getData() + from, data.getData(), 64));
    EXPECT_EQ(s.readWhole(1), data) << compressed;
    // A compressed record stays inside the slot it was given.
    if (compressed) {
      EXPECT_LE(s.slotOf(1), s.grain->getWorstCaseSlotSectors());
    }
    Buffer prepared;
    // readWhole left the position at the end, and prepared data can only be read from position 0.
    s.openGrain(1);
    s.grain->readPreparedGrainData(prepared);
    basq::P<CVMDKDataPreparer> p = s.grain->createDataPreparer();
    Buffer aux;
    EXPECT_EQ(*p->unprepareGrainData(&prepared, &aux), data) << compressed;
  }
}

// AES-CBC works on whole 16-byte blocks and 1000 is no multiple of 16. The remaining 64536 bytes
// must read back as zeros.
TEST(Grain, EncryptedShortPreparedInputIsPaddedToAWholeGrain) {
  basq::P<reliq::ICipher> cipher = new reliq::CCipher_AES256CBC;
  CSetup s(false, nullptr, cipher);
  Buffer shortData = pattern(1000, 5);
  s.openGrain(0);
  s.grain->writePreparedGrainData(shortData);
  Buffer back = s.readWhole(0);
  EXPECT_EQ(0, std::memcmp(back.getData(), shortData.getData(), 1000));
  for (int64_t i = 1000; i < kGrain; ++i) ASSERT_EQ(back[size_t(i)], 0);
}

// The 64-bit number goes in least significant byte first, once in each half of the 16-byte IV:
// bytes 0 and 8 are 0x08, bytes 7 and 15 are 0x01.
TEST(Grain, GrainIVs) {
  Buffer base(16), iv;
  base.fill(0);
  CVMDKGrain::makeGrainEncryptIV(iv, base, 0x0102030405060708);
  EXPECT_EQ(iv[0], 0x08);
  EXPECT_EQ(iv[7], 0x01);
  EXPECT_EQ(iv[8], 0x08);
  EXPECT_EQ(iv[15], 0x01);
}

// A plain grain that has a position needs a slot of its full 128 sectors, so 127 is refused. At
// position 0 nothing is allocated and the slot size 55 does not matter. A compressed grain with a
// position cannot have an empty slot.
TEST(Grain, OpenChecksSlotSizes) {
  CSetup plain(false);
  EXPECT_THROW(plain.grain->open(0, 0, 200, 127), basq::CInvalidArgError);
  EXPECT_NO_THROW(plain.grain->open(0, 0, 0, 55));
  CSetup packed(true);
  EXPECT_THROW(packed.grain->open(0, 0, 200, 0), basq::CInvalidArgError);
}
