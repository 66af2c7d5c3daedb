/*
 * Checks the analyzer that takes a stream's pieces in order through blockDiffed and, after finish,
 * gives block hashes, a full digest and the total and changed sizes. Expected values come from the
 * python oracle or from a second analyzer fed in another way. Where hashes may be taken over
 * instead of computed, from an old block or from lendBlockHashes, the tests hand in hashes that do
 * not belong to the bytes, so that the result shows which were used. State tests store an analyzer
 * between pieces and load it into a fresh one with the same block size and digest types.
 */
#include <gtest/gtest.h>

#include <random>

#include "DeltaTestSupport.h"
#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/EngineErrors.h"

namespace strx {
namespace {

using basq::P;
using strxtest::CRecordingSink;
using strxtest::digestType;
using strxtest::hexOf;
using strxtest::InBytes;
using strxtest::randomText;
using strxtest::storedBytes;
using strxtest::ubytes;

// The analyzer used by default here. Tests that need another block digest build theirs directly,
// and a null next makes the analyzer the end of the chain.
P<CDiffDataAnalyzer> analyzer(int32_t blockSize, IDiffDataSink* next = nullptr) {
  return P<CDiffDataAnalyzer>(
      new CDiffDataAnalyzer(blockSize, digestType("md4-sha1"), digestType("md4-sha1-adler32"), next));
}

// Hands `bytes` to the analyzer as new data in pieces of random length.
void feedInPieces(CDiffDataAnalyzer& a, const std::string& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < bytes.size()) {
    // Lengths run from 1 to 200000, capped by what is left, so one piece may cover several blocks
    // or a fraction of one.
    size_t n = std::min(bytes.size() - at, size_t(rng() % 200000) + 1);
    // The split lies anywhere from 0 to n, so either part of a piece can be empty.
    size_t split = rng() % (n + 1);
    a.blockDiffed(int64_t(at), int64_t(n), ubytes(bytes) + at, int32_t(split), ubytes(bytes) + at + split,
                  int32_t(n - split), nullptr, nullptr);
    at += n;
  }
}

void expectOracle(const CDiffDataAnalyzer& a, const std::string& bytes) {
  strxtest::OracleDigests o = strxtest::oracleDigests(bytes, a.getBlockSize());
  const CDataItemBlockHashes& h = *a.getBlockHashes();
  // The count is asserted first because the loop below indexes the oracle's blocks by the
  // analyzer's count.
  ASSERT_EQ(size_t(h.getBlockCount()), o.blocks.size());
  for (int32_t i = 0; i < h.getBlockCount(); ++i) {
    uint32_t sum;
    const unsigned char* digest;
    // digest points at getDigestSize() raw bytes without an end mark, hence the explicit length
    // for hexOf.
    h.getBlock(i, sum, digest);
    EXPECT_EQ(sum, o.blocks[size_t(i)].first) << "block " << i;
    EXPECT_EQ(hexOf(digest, size_t(h.getDigestSize())), o.blocks[size_t(i)].second) << "block " << i;
  }
  const basq::TBuffer<unsigned char> full = a.getFullDigestData();
  EXPECT_EQ(hexOf(full.getData(), full.getUsed()), o.full);
}

TEST(DiffDataAnalyzer, BlockHashesAndFullDigestEqualThePythonOracle) {
  // A short last block, a 64 KiB block size and a grown one; pieces cut
  // across block boundaries.
  const std::string bytes = randomText((1 << 20) + 1234, 5);
  // The stream has 1049810 bytes. Blocks of 65536 give 17 of them, the last with 1234 bytes;
  // blocks of 210000 give 5, the last with 209810.
  for (int32_t blockSize : {65536, 210000}) {
    P<CDiffDataAnalyzer> a = analyzer(blockSize);
    feedInPieces(*a, bytes, unsigned(blockSize));
    a->finish();
    EXPECT_EQ(a->getTotalDataSize(), int64_t(bytes.size()));
    // No piece names an old block, so all bytes count as changed.
    EXPECT_EQ(a->getChangedDataSize(), int64_t(bytes.size()));
    expectOracle(*a, bytes);
  }
}

TEST(DiffDataAnalyzer, EmptyStreamAndExactMultiple) {
  // finish without a single piece is allowed: there are no blocks, yet the full digest must still
  // be that of empty input.
  P<CDiffDataAnalyzer> empty = analyzer(4096);
  empty->finish();
  EXPECT_EQ(empty->getBlockHashes()->getBlockCount(), 0);
  EXPECT_EQ(empty->getTotalDataSize(), 0);
  EXPECT_EQ(empty->getChangedDataSize(), 0);
  expectOracle(*empty, std::string());

  // 12288 bytes end exactly on a block boundary, so finish must not add an empty fourth block.
  const std::string bytes = randomText(3 * 4096, 9);
  P<CDiffDataAnalyzer> whole = analyzer(4096);
  // The whole stream in one piece, as the folder backup manager passes it.
  whole->blockDiffed(0, int64_t(bytes.size()), ubytes(bytes), int32_t(bytes.size()), nullptr, 0, nullptr, nullptr);
  whole->finish();
  EXPECT_EQ(whole->getBlockHashes()->getBlockCount(), 3);
  expectOracle(*whole, bytes);
}

TEST(DiffDataAnalyzer, OldBlocksAreReusedOnlyWhenAligned) {
  const int32_t bs = 4096;
  const std::string bytes = randomText(3 * bs, 3);
  // A block whose stored digest is not that of its bytes shows whether the
  // analyzer hashed or took the stored one.
  CBackupDataBlockInfo fake;
  fake.setRollingCheckSum(0x12345678);
  fake.getDigestData() = basq::TBuffer<unsigned char>(36);
  fake.getDigestData().fill(0xAB);
  fake.setStart(0);
  fake.setSize(bs);

  // A stored digest may stand in for hashing when the old piece starts on the analyzer's own block
  // grid and the old data used the same block digest type. The last two cases break one condition
  // each.
  struct Case {
    const char* name;
    int64_t lead;      // new bytes before the old piece
    const char* type;  // the old data's block digest type
    bool reused;
  } cases[] = {
      {"aligned", 0, "md4-sha1", true},
      {"one byte off", 1, "md4-sha1", false},
      {"other digest type", 0, "md5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CBackupDataInfo> info = strxtest::oldInfoOf(bytes, bs, c.type);
    P<CRecordingSink> next(new CRecordingSink());
    P<CDiffDataAnalyzer> a = analyzer(bs, next);
    if (c.lead) a->blockDiffed(0, c.lead, ubytes(bytes), int32_t(c.lead), nullptr, 0, nullptr, nullptr);
    // With a lead of 1 the piece covers bytes 1 to 4096, so block 0 is made of one new byte and
    // 4095 old ones, and no stored digest describes it.
    a->blockDiffed(c.lead, bs, ubytes(bytes) + c.lead, bs, nullptr, 0, &fake, info);
    // For a lead of 1 this is 12288 - 1 - 4096 = 8191 bytes, so the three pieces cover the stream
    // without a gap.
    const int64_t rest = int64_t(bytes.size()) - c.lead - bs;
    a->blockDiffed(c.lead + bs, rest, ubytes(bytes) + c.lead + bs, int32_t(rest), nullptr, 0, nullptr, nullptr);
    a->finish();
    // The old piece counts as unchanged whether or not it was hashed.
    EXPECT_EQ(a->getChangedDataSize(), int64_t(bytes.size()) - bs);
    EXPECT_EQ(a->getTotalDataSize(), int64_t(bytes.size()));
    uint32_t sum;
    const unsigned char* digest;
    a->getBlockHashes()->getBlock(0, sum, digest);
    // The fake checksum in block 0 means the stored values were taken; any other value means the
    // bytes were hashed.
    EXPECT_EQ(sum == 0x12345678, c.reused);
    // A reused fake cannot match the oracle, so the comparison is made just for the cases that
    // hashed.
    if (!c.reused) expectOracle(*a, bytes);
    // Every call went on to the next sink, with its old block.
    ASSERT_EQ(next->pieces.size(), c.lead ? 3u : 2u);
    EXPECT_EQ(next->pieces[c.lead ? 1 : 0].oldStart, 0);
    EXPECT_EQ(next->finishCalls, 1);
  }
}

TEST(DiffDataAnalyzer, PieceOutOfPlaceIsRefusedAndChangesNothing) {
  const std::string bytes = randomText(100, 1);
  P<CDiffDataAnalyzer> a = analyzer(64);
  a->blockDiffed(0, 10, ubytes(bytes), 10, nullptr, 0, nullptr, nullptr);
  try {
    // Ten bytes have been taken, so the next piece must start at 10; one at 11 would leave a gap.
    a->blockDiffed(11, 5, ubytes(bytes), 5, nullptr, 0, nullptr, nullptr);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Internal error in CDiffDataAnalyzer: newStart does not have expected value."));
    EXPECT_EQ(e.getCode(), -1);
  }
  // The refused piece must not have been counted, so the total stays at 10.
  EXPECT_EQ(a->getTotalDataSize(), 10);
  // A block size of 0 is refused by the constructor already.
  EXPECT_THROW(analyzer(0), basq::CInvalidArgError);
}

TEST(DiffDataAnalyzer, StoredStateContinuesToTheSameResult) {
  const std::string bytes = randomText(50000, 8);
  P<CDiffDataAnalyzer> straight = analyzer(4096);
  feedInPieces(*straight, bytes, 1);
  straight->finish();

  // Stored and loaded into a fresh analyzer after every piece.
  std::mt19937 rng(1);
  P<CDiffDataAnalyzer> a = analyzer(4096);
  size_t at = 0;
  while (at < bytes.size()) {
    // These are the draws feedInPieces makes from the same seed, in the same order, so both
    // analyzers get pieces cut alike and differ just in the storing and loading.
    size_t n = std::min(bytes.size() - at, size_t(rng() % 200000) + 1);
    size_t split = rng() % (n + 1);
    a->blockDiffed(int64_t(at), int64_t(n), ubytes(bytes) + at, int32_t(split), ubytes(bytes) + at + split,
                   int32_t(n - split), nullptr, nullptr);
    at += n;
    InBytes state(storedBytes([&](basq::CDataOutStream& out) { a->storeState(out); }));
    // A state is loaded into an analyzer built with the same block size and digest types; the
    // bounds test below shows that others are refused.
    a = analyzer(4096);
    a->loadState(state.in);
  }
  a->finish();
  EXPECT_EQ(*a->getBlockHashes(), *straight->getBlockHashes());
  EXPECT_EQ(a->getFullDigestData(), straight->getFullDigestData());
  EXPECT_EQ(a->getTotalDataSize(), straight->getTotalDataSize());
}

// A stored state with one int32 or int64 field replaced.
basq::TBuffer<unsigned char> patched(const basq::TBuffer<unsigned char>& state, size_t offset, int64_t value,
                                     size_t width) {
  basq::TBuffer<unsigned char> b = state;
  // The low byte goes first: 8192 in a width of 4 is written as 00 20 00 00, and -1 in a width of
  // 8 as eight bytes of FF. Other fields stay as they were, so a case breaks a single value.
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<unsigned char>(uint64_t(value) >> (8 * i));
  return b;
}

TEST(DiffDataAnalyzer, LoadChecksVersionsAndBounds) {
  const std::string bytes = randomText(10000, 2);
  P<CDiffDataAnalyzer> a = analyzer(4096);
  // 5000 bytes fill one block of 4096 and leave 904 in the next, so the state is taken with a
  // block partly filled.
  a->blockDiffed(0, 5000, ubytes(bytes), 5000, nullptr, 0, nullptr, nullptr);
  const basq::TBuffer<unsigned char> state = storedBytes([&](basq::CDataOutStream& out) { a->storeState(out); });

  // Version 1 has no changed size: it reads as 0.
  basq::TBuffer<unsigned char> v1;
  // Bytes 16 to 23 hold the changed size. Leaving them out and setting the version to 1 turns the
  // current state into the older layout.
  v1.append(state.getData(), 16);
  v1.append(state.getData() + 24, state.getUsed() - 24);
  v1 = patched(v1, 0, 1, 4);
  {
    InBytes in(v1);
    P<CDiffDataAnalyzer> b = analyzer(4096);
    b->loadState(in.in);
    EXPECT_EQ(b->getTotalDataSize(), 5000);
    EXPECT_EQ(b->getChangedDataSize(), 0);
  }

  // Offsets: version 0, block size 4, total 8, changed 16, finished 24,
  // fill 32.
  struct Case {
    // An unsupported version gives code 1 and a value that does not fit gives code 0. A null
    // message means that just the code is checked. The sizes are picked against the 5000 bytes
    // taken: a changed size of 6000 exceeds the total, and a fill of 4096 would be a complete
    // block.
    const char* name;
    size_t offset, width;
    int64_t value;
    int64_t code;
    const char* message;
  } cases[] = {
      {"version 0", 0, 4, 0, 1, "Unsupported diff data analyzer state data version 0"},
      {"version 3", 0, 4, 3, 1, "Unsupported diff data analyzer state data version 3"},
      {"other block size", 4, 4, 8192, 0, "CDiffDataAnalyzer cannot use state data: block size is different."},
      {"negative total", 8, 8, -1, 0, nullptr},
      {"changed above total", 16, 8, 6000, 0, nullptr},
      {"fill of a whole block", 32, 4, 4096, 0, nullptr},
      {"fill and finished disagree", 24, 8, 8192, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InBytes in(patched(state, c.offset, c.value, c.width));
    P<CDiffDataAnalyzer> b = analyzer(4096);
    try {
      b->loadState(in.in);
      FAIL();
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code);
      if (c.message) {
        EXPECT_EQ(e.getMessage(), basq::String(c.message));
      }
    }
    // A load that fails must not leave half a state behind, so the analyzer still reports an empty
    // stream.
    EXPECT_EQ(b->getTotalDataSize(), 0);
  }

  // Built with other digest types.
  InBytes in(state);
  P<CDiffDataAnalyzer> other(new CDiffDataAnalyzer(4096, digestType("md5"), digestType("md4-sha1-adler32"), nullptr));
  try {
    other->loadState(in.in);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("CDiffDataAnalyzer cannot use state data: block digest type is different."));
  }
}

// The block hashes another analyzer makes of bytes.
P<CDataItemBlockHashes> hashesOf(const std::string& bytes, int32_t blockSize, const char* type = "md4-sha1") {
  // Used to get hashes to lend. For empty bytes it passes one piece of length 0, which the
  // analyzer has to accept without making a block.
  P<CDiffDataAnalyzer> a(new CDiffDataAnalyzer(blockSize, digestType(type), digestType("md4-sha1-adler32"), nullptr));
  a->blockDiffed(0, int64_t(bytes.size()), ubytes(bytes), int32_t(bytes.size()), nullptr, 0, nullptr, nullptr);
  a->finish();
  return a->getBlockHashes();
}

// The bytes in pieces of `piece` bytes from `from` on; the differ hands a
// stream without old data over in blocks.
void feedFrom(CDiffDataAnalyzer& a, const std::string& bytes, size_t from, size_t piece) {
  // Offsets count from the start of the stream, so from must be the number of bytes the analyzer
  // has already taken. For 12305 bytes, from 4096 in pieces of 4096, the pieces start at 4096,
  // 8192 and 12288, the last with 17 bytes.
  for (size_t at = from; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    a.blockDiffed(int64_t(at), int64_t(n), ubytes(bytes) + at, int32_t(n), nullptr, 0, nullptr, nullptr);
  }
}

// All a finished analyzer tells: its block hashes record as stored, its
// full digest, its sizes and its stored state.
std::string outcomeOf(const CDiffDataAnalyzer& a) {
  // One string holds all results, so a single comparison covers them. The stored state is included
  // to catch a difference that the getters would not show.
  auto hex = [](const basq::TBuffer<unsigned char>& b) { return hexOf(b.getData(), b.getUsed()); };
  return hex(storedBytes([&](basq::CDataOutStream& out) { a.getBlockHashes()->store(out); })) + " " +
         hex(a.getFullDigestData()) + " " + std::to_string(a.getTotalDataSize()) + " " +
         std::to_string(a.getChangedDataSize()) + " " +
         hex(storedBytes([&](basq::CDataOutStream& out) { a.storeState(out); }));
}

// The yardstick for the lending tests: the same block-sized pieces with nothing lent.
std::string plainOutcome(const std::string& bytes, int32_t bs) {
  P<CDiffDataAnalyzer> a = analyzer(bs);
  feedFrom(*a, bytes, 0, size_t(bs));
  a->finish();
  return outcomeOf(*a);
}

TEST(DiffDataAnalyzer, LentBlockHashesGiveWhatHashingGives) {
  const int32_t bs = 4096;
  // No block, a lone short block, one whole block, an exact multiple, and a multiple with a short
  // block of 17 bytes after it.
  for (size_t size : {size_t(0), size_t(bs - 1), size_t(bs), size_t(3 * bs), size_t(3 * bs + 17)}) {
    SCOPED_TRACE(size);
    const std::string bytes = randomText(size, 21), other = randomText(size, 22);
    P<CDiffDataAnalyzer> lent = analyzer(bs);
    // The hashes are lent before the first piece, together with their block size and the stream's
    // length.
    lent->lendBlockHashes(hashesOf(bytes, bs), bs, int64_t(size));
    feedFrom(*lent, bytes, 0, size_t(bs));
    lent->finish();
    EXPECT_EQ(outcomeOf(*lent), plainOutcome(bytes, bs));
    EXPECT_EQ(lent->getChangedDataSize(), int64_t(size));
    expectOracle(*lent, bytes);
    // They are taken, not checked: hashes of other bytes of the same
    // length give the other bytes' hashes.
    if (size == 0) continue;
    P<CDiffDataAnalyzer> trusting = analyzer(bs);
    trusting->lendBlockHashes(hashesOf(other, bs), bs, int64_t(size));
    feedFrom(*trusting, bytes, 0, size_t(bs));
    trusting->finish();
    // The outcome includes the full digest, so this also shows that the full digest follows from
    // the lent hashes and not from the bytes passed in.
    EXPECT_EQ(outcomeOf(*trusting), plainOutcome(other, bs));
  }
}

TEST(DiffDataAnalyzer, LentBlockHashesThatDoNotFitAreIgnored) {
  const int32_t bs = 4096;
  const std::string bytes = randomText(3 * bs + 17, 23), other = randomText(3 * bs + 17, 24);
  const int64_t size = int64_t(bytes.size());
  // Each lends the hashes of other bytes, which would show if taken.
  struct Case {
    // Each case spoils one condition. For "more blocks than the stream has", the doubled bytes
    // make 7 blocks while the stream of 12305 bytes has 4. Pieces of 1000 bytes do not line up
    // with blocks of 4096, so a lent hash never fits a piece.
    const char* name;
    P<CDataItemBlockHashes> hashes;
    int32_t blockSize;
    int64_t streamSize;
    size_t piece;
    bool resumed;
  } cases[] = {
      {"another block size", hashesOf(other, bs / 2), bs / 2, size, size_t(bs), false},
      {"another digest type", hashesOf(other, bs, "md5"), bs, size, size_t(bs), false},
      {"more blocks than the stream has", hashesOf(other + other, bs), bs, size, size_t(bs), false},
      {"pieces off the blocks", hashesOf(other, bs), bs, size, 1000, false},
      {"a resumed analyzer", hashesOf(other, bs), bs, size, size_t(bs), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CDiffDataAnalyzer> a = analyzer(bs);
    // In the resumed case the lending comes before loadState, so the loaded analyzer must not use
    // hashes it was lent earlier.
    a->lendBlockHashes(c.hashes, c.blockSize, c.streamSize);
    size_t from = 0;
    if (c.resumed) {
      P<CDiffDataAnalyzer> first = analyzer(bs);
      // Another analyzer takes the first block and its state is loaded, so feeding goes on at 4096
      // and not at 0.
      feedFrom(*first, bytes.substr(0, size_t(bs)), 0, size_t(bs));
      InBytes state(storedBytes([&](basq::CDataOutStream& out) { first->storeState(out); }));
      a->loadState(state.in);
      from = size_t(bs);
    }
    feedFrom(*a, bytes, from, c.piece);
    a->finish();
    EXPECT_EQ(outcomeOf(*a), plainOutcome(bytes, bs));
  }
}

TEST(DiffDataAnalyzer, LentRunsOfBlockHashesAreTakenWithinTheirRun) {
  const int32_t bs = 4096;
  const std::string bytes = randomText(7 * size_t(bs) + 17, 26), other = randomText(bytes.size(), 27);
  // Hashes of other bytes show where they were taken.
  for (size_t runBlocks : {size_t(1), size_t(3), size_t(8)}) {
    // The stream of 28689 bytes has 8 blocks, the last with 17 bytes. Runs of one block lend 8
    // times, runs of three cover 3, 3 and 2 blocks, and a run of eight covers the whole stream at
    // once.
    SCOPED_TRACE(runBlocks);
    P<CDiffDataAnalyzer> a = analyzer(bs);
    for (size_t start = 0; start < bytes.size(); start += runBlocks * size_t(bs)) {
      const size_t end = std::min(bytes.size(), start + runBlocks * size_t(bs));
      // The lent hashes count from the start of their run: the first belongs to the block at
      // start. A new run is lent once the one before has been fed completely.
      a->lendBlockHashes(hashesOf(other.substr(start, end - start), bs), bs, int64_t(start), int64_t(end));
      // Cutting the bytes at end while starting at start feeds exactly this run with offsets that
      // still count from the start of the stream.
      feedFrom(*a, bytes.substr(0, end), start, size_t(bs));
    }
    a->finish();
    EXPECT_EQ(outcomeOf(*a), plainOutcome(other, bs));
  }
  // A run off the grid is ignored.
  P<CDiffDataAnalyzer> offGrid = analyzer(bs);
  // 100 is not a multiple of 4096, so these hashes describe none of the analyzer's blocks.
  offGrid->lendBlockHashes(hashesOf(other.substr(100, size_t(bs)), bs), bs, 100, 100 + bs);
  feedFrom(*offGrid, bytes, 0, size_t(bs));
  offGrid->finish();
  EXPECT_EQ(outcomeOf(*offGrid), plainOutcome(bytes, bs));
  // A piece before its run is refused, as one past it.
  P<CDiffDataAnalyzer> before = analyzer(bs);
  before->lendBlockHashes(hashesOf(other.substr(size_t(bs), size_t(bs)), bs), bs, bs, 2 * bs);
  // A first piece at 0 would be in place for a fresh analyzer. It is refused because the lent run
  // covers 4096 to 8191 and so starts after it.
  EXPECT_THROW(before->blockDiffed(0, bs, ubytes(bytes), bs, nullptr, 0, nullptr, nullptr), basq::CError);
  EXPECT_EQ(before->getTotalDataSize(), 0);
}

TEST(DiffDataAnalyzer, APiecePastTheLentStreamIsRefused) {
  const std::string bytes = randomText(4096 + 10, 25);
  P<CDiffDataAnalyzer> a = analyzer(4096);
  a->lendBlockHashes(hashesOf(bytes.substr(0, 4096), 4096), 4096, 4096);
  a->blockDiffed(0, 4096, ubytes(bytes), 4096, nullptr, 0, nullptr, nullptr);
  // The lending declared a stream of 4096 bytes, which the first piece used up. The next piece
  // starts where the analyzer expects it, yet lies beyond that end, and the total must not move.
  EXPECT_THROW(a->blockDiffed(4096, 10, ubytes(bytes) + 4096, 10, nullptr, 0, nullptr, nullptr), basq::CError);
  EXPECT_EQ(a->getTotalDataSize(), 4096);
}

}  // namespace
}  // namespace strx
