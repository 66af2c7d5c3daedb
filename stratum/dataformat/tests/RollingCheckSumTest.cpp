/*
 * Checks the rolling checksum and the block records that are looked up by it. Each checksum is
 * reached in several ways, by rolling byte by byte, by growing the window, by a fresh begin and by
 * a Python reference, and all must agree at every position. The CBackupDataInfo tests share one
 * sample record, which is stored, loaded, copied, moved and patched at computed offsets. Those
 * offsets follow from the lengths of the sample's strings and digests, so the sample and the
 * offsets have to change together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/BackupDataInfo.h"
#include "strx/EngineErrors.h"
#include "strx/RollingCheckSum.h"

namespace strx {
namespace {

using basq::TBuffer;
using strxtest::InBytes;
using strxtest::storedBytes;

const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// std::mt19937 gives the same sequence for a seed everywhere, so a failing position can be
// reproduced. The cast keeps the low byte of each number.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(RollingCheckSum, BeginAndEnlargeFollowTheSums) {
  CRollingCheckSum c;
  EXPECT_EQ(c.getCheckSum(), 0u);
  c.begin(bytes("abc"), 3);
  // The low half is the plain sum, 97 + 98 + 99 = 294 = 0x126. The high half weights each byte by
  // its distance from the window's end: 3*97 + 2*98 + 99 = 586 = 0x24A.
  EXPECT_EQ(c.getCheckSum(), 0x024A0126u);

  // An empty window, then bytes: the first byte is the first added one.
  CRollingCheckSum e;
  e.begin(bytes("x"), 0);
  EXPECT_EQ(e, CRollingCheckSum());
  e.enlargeWindow(bytes(""), 0);
  e.enlargeWindow(bytes("ab"), 2);
  e.enlargeWindow(bytes("c"), 1);
  EXPECT_EQ(e, c);
  // Rolling "abc" to "bcd" needs the old first byte 'a'.
  e.roll(bytes("bcd"));
  CRollingCheckSum f;
  f.begin(bytes("bcd"), 3);
  EXPECT_EQ(e, f);
  EXPECT_EQ(CRollingCheckSum::getTypeID(), basq::String("rsync"));
}

TEST(RollingCheckSum, RollEqualsBeginAtEveryPosition) {
  const std::vector<unsigned char> data = randomBytes(1 << 20, 7);
  for (int32_t window : {1, 61}) {
    CRollingCheckSum byPointer, byValue;
    byPointer.begin(data.data(), window);
    byValue.begin(data.data(), window);
    for (size_t i = 1; i + window <= data.size(); ++i) {
      byPointer.roll(data.data() + i);
      // This form gets the new first and the new last byte but not the one leaving the window, so
      // the object must remember its first byte from the step before. With window 1 both arguments
      // are the same byte.
      byValue.roll(data[i], data[i + window - 1]);
      CRollingCheckSum fresh;
      fresh.begin(data.data() + i, window);
      ASSERT_EQ(byPointer, fresh) << "window " << window << " at " << i;
      ASSERT_EQ(byValue, fresh) << "window " << window << " at " << i;
    }
  }
}

TEST(RollingCheckSum, EveryWindowEqualsThePythonReference) {
  const std::vector<unsigned char> data = randomBytes(1 << 20, 11);
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("in"), std::string(data.begin(), data.end()));
  for (int32_t window : {4096, 65536}) {
    // The script path is relative, so the test has to run in the directory that contains
    // dataformat.
    auto r = strxtest::runTool("python3 dataformat/tests/rolling_checksum.py " + strxtest::shellQuote(dir.file("in")) +
                               " " + std::to_string(window) + " " + strxtest::shellQuote(dir.file("out")));
    ASSERT_EQ(r.exitCode, 0);
    const std::string ref = strxtest::readFile(dir.file("out"));
    // One 32-bit value per window position: for window 4096 that is (1048576 - 4096 + 1) * 4 =
    // 4177924 bytes. The check also keeps the reads below within the string.
    ASSERT_EQ(ref.size(), (data.size() - window + 1) * 4);
    CRollingCheckSum c;
    // The window grows in two steps, so enlargeWindow is checked too.
    c.begin(data.data(), window / 2);
    // The second step takes window - window / 2 bytes, so the two steps would cover an odd window
    // as well.
    c.enlargeWindow(data.data() + window / 2, window - window / 2);
    for (size_t i = 0; i + window <= data.size(); ++i) {
      // Position 0 is the window just built; rolling starts with position 1.
      if (i > 0) c.roll(data.data() + i);
      uint32_t want;
      std::memcpy(&want, ref.data() + i * 4, 4);
      ASSERT_EQ(c.getCheckSum(), want) << "window " << window << " at " << i;
    }
  }
}

TEST(RollingCheckSum, StateRoundTripsAndContinues) {
  const std::vector<unsigned char> data = randomBytes(300, 3);
  CRollingCheckSum c;
  c.begin(data.data(), 100);
  c.roll(data.data() + 1);
  TBuffer<unsigned char> state = storedBytes([&](auto& o) { c.storeState(o); });
  ASSERT_EQ(state.getUsed(), 16u);
  InBytes in(state);
  CRollingCheckSum back;
  back.loadState(in.in);
  EXPECT_EQ(back, c);
  // Rolling both after loading shows that the state also carries what the next step needs, which
  // equal sums alone would not prove.
  back.roll(data.data() + 2);
  c.roll(data.data() + 2);
  EXPECT_EQ(back.getCheckSum(), c.getCheckSum());

  // A negative window would make roll read before its pointer.
  TBuffer<unsigned char> bad = state;
  // The window length is stored first, lowest byte first. Setting its fourth byte to 0x80 sets the
  // sign bit, so 100 becomes a negative number.
  bad[3] = 0x80;
  InBytes badIn(bad);
  EXPECT_THROW(back.loadState(badIn.in), CStreamFormatError);
}

CBackupDataBlockInfo block(uint32_t sum, int64_t start, int64_t size, unsigned char tag) {
  CBackupDataBlockInfo b;
  b.setRollingCheckSum(sum);
  b.setStart(start);
  b.setSize(size);
  // The tag makes the digests of blocks with equal checksums differ, so a test can tell which
  // block it got. The length 36 is built into the offsets of DamagedRecordsAreRefused.
  for (int i = 0; i < 36; ++i) b.getDigestData().append(static_cast<unsigned char>(tag + i));
  return b;
}

CBackupDataInfo sampleInfo() {
  CBackupDataInfo info;
  info.getFullDigest().append(bytes("full-digest"), 11);
  info.setFullDigestTypeID(u"md4-sha1");
  info.setBlockSize(4);
  info.setBlockDigestTypeID(u"md4-sha1");
  info.setRollingCheckSumTypeID(u"rsync");
  // Blocks 0 and 2 share a checksum; block 1 has its own.
  info.getFullSizeBlockMap().add(7, block(7, 0, 4, 1));
  info.getFullSizeBlockMap().add(9, block(9, 4, 4, 2));
  info.getFullSizeBlockMap().add(7, block(7, 8, 4, 3));
  // The two-byte tail at 12 follows three full blocks of 4. It is kept outside the map, so the
  // map's count stays 3.
  info.setTailFragmentBlockInfo(new CBackupDataBlockInfo(block(5, 12, 2, 4)));
  return info;
}

std::vector<int64_t> startsOf(const CBackupDataInfo& info, uint32_t sum) {
  std::vector<int64_t> starts;
  // An unknown checksum gives an empty list. Equal checksums come back in the order they were
  // added, which the callers compare.
  if (const auto* v = info.getFullSizeBlockMap().find(sum))
    for (const auto& b : *v) starts.push_back(b.getStart());
  return starts;
}

TEST(BackupDataInfo, RecordRoundTripsWithEqualChecksumsInOrder) {
  const CBackupDataInfo info = sampleInfo();
  EXPECT_EQ(startsOf(info, 7), (std::vector<int64_t>{0, 8}));
  TBuffer<unsigned char> stored = storedBytes([&](auto& o) { info.store(o); });
  InBytes in(stored);
  CBackupDataInfo back(&in.in);
  EXPECT_EQ(in.in.getRemaining(), 0);
  EXPECT_EQ(back.getFullDigest(), info.getFullDigest());
  EXPECT_EQ(back.getFullDigestTypeID(), basq::String("md4-sha1"));
  EXPECT_EQ(back.getBlockSize(), 4);
  EXPECT_EQ(back.getRollingCheckSumTypeID(), basq::String("rsync"));
  EXPECT_EQ(back.getFullSizeBlockMap().getCount(), 3u);
  EXPECT_EQ(startsOf(back, 7), (std::vector<int64_t>{0, 8}));
  EXPECT_EQ(back.getFullSizeBlockMap().find(7)->at(1), block(7, 8, 4, 3));
  ASSERT_TRUE(back.getTailFragmentBlockInfo());
  EXPECT_EQ(*back.getTailFragmentBlockInfo(), block(5, 12, 2, 4));

  CBackupDataInfo noTail;
  TBuffer<unsigned char> plain = storedBytes([&](auto& o) { noTail.store(o); });
  InBytes plainIn(plain);
  CBackupDataInfo plainBack(&plainIn.in);
  EXPECT_FALSE(plainBack.getTailFragmentBlockInfo());
  // A block size that was never set is -1 and has to survive storing; it must not be refused as a
  // negative size.
  EXPECT_EQ(plainBack.getBlockSize(), -1);
}

TEST(BackupDataInfo, CopySharesTheTailAndMoveEmptiesTheSource) {
  CBackupDataInfo info = sampleInfo();
  CBackupDataInfo copy(info);
  EXPECT_EQ(copy.getTailFragmentBlockInfo().get(), info.getTailFragmentBlockInfo().get());
  EXPECT_EQ(copy.getFullSizeBlockMap().getCount(), 3u);
  // The tail is shared between the copies but the map is not: changing the copy's block must leave
  // the start 4 in the original.
  copy.getFullSizeBlockMap().find(9)->at(0).setStart(100);
  EXPECT_EQ(startsOf(info, 9), (std::vector<int64_t>{4}));

  CBackupDataInfo moved(std::move(info));
  EXPECT_EQ(moved.getFullSizeBlockMap().getCount(), 3u);
  EXPECT_TRUE(info.getFullSizeBlockMap().isEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(info.getFullSizeBlockMap().getKeyCount(), 0u);

  CBackupDataBlockInfo a = block(1, 2, 3, 4);
  CBackupDataBlockInfo b = a;
  EXPECT_EQ(a, b);
  // One flipped bit must make the blocks unequal. It also shows that b has digest bytes of its
  // own, since a shared buffer would have changed both.
  b.getDigestData()[0] ^= 1;
  EXPECT_NE(a, b);
}

TEST(BackupDataInfo, DamagedRecordsAreRefused) {
  const CBackupDataInfo info = sampleInfo();
  const TBuffer<unsigned char> stored = storedBytes([&](auto& o) { info.store(o); });
  struct Case {
    const char* what;
    size_t offset;
    std::vector<unsigned char> patch;
    bool unsupportedVersion;
  };
  // Offsets: version 0, digest length 4, blocks count after the strings.
  const size_t blocksAt = 4 + 4 + 11 + (4 + 16) + 8 + (4 + 16) + (4 + 10);
  // blocksAt is 4 + 4 + 11 + 20 + 8 + 20 + 14 = 81, with two bytes per string character, so the
  // first block starts at 85. Within a block the digest length is at 8, the digest at 12 to 47,
  // the start at 48 to 55 and the size at 56 to 63. Patching byte 55 or 63, the highest of its
  // number, makes that number negative.
  const size_t firstBlock = blocksAt + 4;
  const std::vector<Case> cases = {
      {"info version", 0, {2}, true},
      {"full digest length beyond the record", 4, {0xff, 0xff, 0xff, 0x7f}, false},
      {"negative full digest length", 4, {0xff, 0xff, 0xff, 0xff}, false},
      {"block count beyond the record", blocksAt, {0x00, 0x00, 0x00, 0x10}, false},
      {"block version", firstBlock, {3}, true},
      {"block digest length beyond the record", firstBlock + 8, {0xff, 0xff, 0xff, 0x7f}, false},
      {"negative block start", firstBlock + 12 + 36 + 7, {0x80}, false},
      {"negative block size", firstBlock + 12 + 36 + 15, {0xff}, false},
  };
  for (const Case& c : cases) {
    TBuffer<unsigned char> bad = stored;
    for (size_t i = 0; i < c.patch.size(); ++i) bad[c.offset + i] = c.patch[i];
    InBytes in(bad);
    try {
      CBackupDataInfo back(&in.in);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const CStreamFormatError& e) {
      // An unsupported version must be reported as code 1 of this type. Other damage may also
      // surface as a corrupted file or an I/O error, depending on where reading stops, so the
      // handlers below accept those for it.
      EXPECT_EQ(e.getCode(), c.unsupportedVersion ? 1 : 0) << c.what;
    } catch (const basq::CFileCorruptedError&) {
      EXPECT_FALSE(c.unsupportedVersion) << c.what;
    } catch (const basq::CIOError&) {
      EXPECT_FALSE(c.unsupportedVersion) << c.what;
    }
  }
  TBuffer<unsigned char> v = stored;
  v[firstBlock] = 3;
  InBytes in(v);
  try {
    CBackupDataInfo back(&in.in);
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Unsupported version in backup data block info data: 3"));
  }
}

}  // namespace
}  // namespace strx
