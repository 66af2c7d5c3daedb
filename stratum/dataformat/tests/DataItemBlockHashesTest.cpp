/*
 * Tests how CDataItemBlockHashes keeps, writes and reads back a checksum and a digest per block.
 * The tests build their input with record, whose contents are predictable, turn it into bytes
 * through storedBytes and read these again through InBytes. Reading starts with load, which
 * replaces the entries, and goes on with loadAppend, which adds to them. Damaged bytes must be
 * refused by both and leave the target unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "reliq/Digests.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/EngineErrors.h"

namespace strx {
namespace {

using basq::TBuffer;
using strxtest::InBytes;
using strxtest::storedBytes;

basq::P<reliq::IDigestType> md4sha1() { return basq::P<reliq::IDigestType>(new reliq::CDigestType_MD4_SHA1()); }

// The values differ by block and by byte, so a swapped or shifted entry shows: block 1 gets
// checksum 0x02040608 and a digest that starts 07 08 09.
CDataItemBlockHashes record(int blocks) {
  CDataItemBlockHashes r(md4sha1().get());
  std::vector<unsigned char> digest(static_cast<size_t>(r.getDigestSize()));
  for (int i = 0; i < blocks; ++i) {
    for (size_t k = 0; k < digest.size(); ++k) digest[k] = static_cast<unsigned char>(i * 7 + k);
    r.addBlock(0x01020304u * static_cast<uint32_t>(i + 1), digest.data());
  }
  return r;
}

TEST(DataItemBlockHashes, EntriesHoldTheChecksumLittleEndianThenTheDigest) {
  CDataItemBlockHashes r = record(3);
  // MD4 gives 16 bytes and SHA-1 20; the entry adds 4 for the checksum.
  EXPECT_EQ(r.getDigestSize(), 36);
  EXPECT_EQ(r.getBlockEntrySize(), 40);
  uint32_t sum = 0;
  const unsigned char* digest = nullptr;
  r.getBlock(2, sum, digest);
  EXPECT_EQ(sum, 0x01020304u * 3);
  // Block 2's digest starts at 2 * 7 = 14, so its second byte is 15.
  EXPECT_EQ(digest[1], 15);
  EXPECT_THROW(r.getBlock(3, sum, digest), basq::CInvalidArgError);
  EXPECT_THROW(r.getBlock(-1, sum, digest), basq::CInvalidArgError);

  TBuffer<unsigned char> bytes = storedBytes([&](auto& o) { r.store(o); });
  // The decoder gives the entries as hex text, two digits a byte, so the 40 bytes of block 0 end
  // at digit 80.
  strxtest::Flat f = strxtest::pythonDecode("blockhashes", bytes);
  EXPECT_EQ(f["version"], "1");
  EXPECT_EQ(f["count"], "3");
  EXPECT_EQ(f["clean"], "1");
  // Block 1's checksum 0x02040608, least significant byte first, then its digest.
  EXPECT_EQ(f["entries"].substr(80, 12), "080604020708");
}

TEST(DataItemBlockHashes, SlicesReadBackInOrderGiveTheRecord) {
  CDataItemBlockHashes whole = record(7);
  // Pairs of first block and count; the empty slices at 3 and at the end, 7, are valid and add
  // nothing.
  const std::vector<std::pair<int32_t, int32_t>> slices = {{0, 3}, {3, 0}, {3, 4}, {7, 0}};
  TBuffer<unsigned char> bytes = storedBytes([&](auto& o) {
    for (auto [first, count] : slices) whole.storePartial(o, first, count);
  });
  InBytes in(bytes);
  CDataItemBlockHashes back(md4sha1().get());
  back.addBlock(1, std::vector<unsigned char>(36).data());  // dropped by load
  back.load(in.in);
  for (size_t i = 1; i < slices.size(); ++i) back.loadAppend(in.in);
  EXPECT_TRUE(back == whole);
  EXPECT_TRUE(in.in.isEndOfStream());

  CDataItemBlockHashes appended(md4sha1().get());
  InBytes again(storedBytes([&](auto& o) { whole.storePartial(o, 0, 7); }));
  appended.loadAppend(again.in);
  EXPECT_TRUE(appended == whole);
  EXPECT_TRUE(storedBytes([&](auto& o) { whole.storePartial(o, 0, 7); }) ==
              storedBytes([&](auto& o) { whole.store(o); }));

  CDataItemBlockHashes empty(md4sha1().get());
  InBytes emptyIn(storedBytes([&](auto& o) { empty.store(o); }));
  // A version byte, a 4-byte count and a 4-byte length.
  EXPECT_EQ(emptyIn.bytes.getUsed(), 9u);
  // Without entries the length is 0 for any entry size, so a record of another digest type loads
  // it.
  CDataItemBlockHashes other(basq::P<reliq::IDigestType>(new reliq::CDigestType_MD4()).get());
  other.load(emptyIn.in);
  EXPECT_EQ(other.getBlockCount(), 0);

  // 5 + 3 runs past the 7 blocks, and 8 is refused even with a count of 0.
  for (const auto& range : std::vector<std::pair<int32_t, int32_t>>{{-1, 1}, {0, -1}, {5, 3}, {8, 0}})
    EXPECT_THROW(storedBytes([&](auto& o) { whole.storePartial(o, range.first, range.second); }),
                 basq::CInvalidArgError);
}

TEST(DataItemBlockHashes, RefusesOtherVersionsDigestTypesAndHostileLengths) {
  CDataItemBlockHashes r = record(2);
  TBuffer<unsigned char> good = storedBytes([&](auto& o) { r.store(o); });
  struct Case {
    const char* name;
    TBuffer<unsigned char> bytes;
    bool version;  // else corrupted
  };
  std::vector<Case> cases;
  for (uint8_t v : {0, 2}) {
    TBuffer<unsigned char> b = good;
    b[0] = v;
    cases.push_back({v ? "version 2" : "version 0", b, true});
  }
  // Four bytes follow the header, whatever it claims.
  auto header = [](int32_t count, int32_t length) {
    return storedBytes([&](auto& o) { o.writeUInt8(1).writeInt32(count).writeInt32(length).writeInt32(0); });
  };
  cases.push_back({"L = 2^31 - 1", header(0x7FFFFFFF / 40, 0x7FFFFFFF), false});
  cases.push_back({"count 0x7FFFFFFF", header(0x7FFFFFFF, 0x7FFFFFFF), false});
  // 0x40000001 * 40 is 10 * 2^32 + 40, which is 40 in 32 bits, so the product has to be taken
  // wider.
  cases.push_back({"count × size wraps to L", header(0x40000001, 40), false});
  // Here the length does equal count times size, so comparing the two is not enough.
  cases.push_back({"negative count", header(-1, -40), false});
  cases.push_back({"cut after the header", header(2, 80), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool append : {false, true}) {
      CDataItemBlockHashes target = record(1);
      InBytes in(c.bytes);
      try {
        append ? target.loadAppend(in.in) : target.load(in.in);
        ADD_FAILURE() << "accepted";
      } catch (const CStreamFormatError& e) {
        EXPECT_TRUE(c.version);
        EXPECT_EQ(e.getCode(), 1);
        EXPECT_EQ(e.getMessage(), basq::String("Internal error: unknown data item block hashes version."));
      } catch (const basq::CFileCorruptedError&) {
        EXPECT_FALSE(c.version);
      }
      EXPECT_EQ(target.getBlockCount(), 1);  // a refused record leaves the entries as they were
    }
  }
  // Written with another digest type: the length does not fit this one's entries.
  CDataItemBlockHashes md4(basq::P<reliq::IDigestType>(new reliq::CDigestType_MD4()).get());
  InBytes in(good);
  // Two MD4 entries of 4 + 16 bytes would take 40 bytes, but the record says 80.
  EXPECT_THROW(md4.load(in.in), basq::CFileCorruptedError);
}

}  // namespace
}  // namespace strx
