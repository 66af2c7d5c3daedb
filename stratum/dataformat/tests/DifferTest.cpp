/*
 * Drives CDiffer step by step over streams in memory and checks the pieces it hands on and the
 * states it stores. In runDiff the differ feeds an analyzer, which passes the pieces to a
 * recording sink, until isFinished. Workers, readers and a rebuild from the stored state after
 * each step are options that must not change the pieces, so the tests compare such runs with a
 * plain one, and expectValidDiff judges the plain diff itself. Other tests build a differ directly
 * to check old data it cannot use, late or shortened streams, failing reads and damaged states.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "DeltaTestSupport.h"
#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/Differ.h"
#include "strx/EngineErrors.h"
#include "strx/PieceWorkers.h"
#include "strx/SourceReaders.h"
#include "strxtest/FailingDoubles.h"

namespace strx {
namespace {

using basq::P;
using strxtest::CRecordingSink;
using strxtest::digestType;
using strxtest::oldInfoOf;
using strxtest::Piece;
using strxtest::randomText;
using strxtest::ubytes;

P<basq::CBufferStream> streamOf(const std::string& bytes) {
  P<basq::CBufferStream> s(new basq::CBufferStream());
  s->write(bytes.data(), int64_t(bytes.size()));
  // Writing leaves the position at the end, and a new differ refuses a stream that is not at 0.
  s->seek(0);
  return s;
}

basq::TBuffer<unsigned char> differState(const CDiffer& d) {
  basq::TBuffer<unsigned char> state;
  basq::CBufferStream out(&state);
  d.storeState(&out);
  return state;
}

// A resumed run goes through several analyzers; this holds the last one. The sink stays the same
// throughout, so its pieces cover the whole run, and workCalls counts the steps of all differs
// together.
struct DiffRun {
  P<CRecordingSink> sink;
  P<CDiffDataAnalyzer> analyzer;
  int workCalls = 0;
};

// Runs differ -> analyzer -> recording sink to the end. With resume, the
// differ and the analyzer are stored and rebuilt from their states (over a
// new stream object) after every work call.
DiffRun runDiff(const std::string& newData, const CBackupDataInfo* old, int32_t analyzerBlockSize, bool resume,
                CPieceWorkers* workers = nullptr, int64_t chunkBytes = 0,
                std::vector<basq::TBuffer<unsigned char>>* states = nullptr, CSourceReaders* readers = nullptr,
                int64_t runBytes = 0) {
  DiffRun r;
  r.sink = new CRecordingSink();
  // Each analyzer made here feeds the same r.sink, which is what lets the recording go on across a
  // rebuild.
  auto makeAnalyzer = [&] {
    return P<CDiffDataAnalyzer>(new CDiffDataAnalyzer(analyzerBlockSize, digestType("md4-sha1"),
                                                      digestType("md4-sha1-adler32"), r.sink));
  };
  r.analyzer = makeAnalyzer();
  P<CDiffer> differ(new CDiffer(r.analyzer, streamOf(newData), old));
  if (workers) differ->setWorkers(workers, chunkBytes);
  // The readers' hashes are meant for the analyzer this differ feeds, so the two must be given the
  // same one.
  if (readers) differ->setBlockHashers(readers, r.analyzer.get(), runBytes);
  while (!differ->isFinished()) {
    differ->work();
    ++r.workCalls;
    // Taken before the resume branch, so there is one state for each work call in either mode.
    if (states) states->push_back(differState(*differ));
    if (!resume) continue;
    // Differ and analyzer are stored after the same step. If one were a step ahead, the next piece
    // would not start where the analyzer expects it and would be refused.
    basq::TBuffer<unsigned char> analyzerState =
        strxtest::storedBytes([&](basq::CDataOutStream& out) { r.analyzer->storeState(out); });
    basq::TBuffer<unsigned char> state = differState(*differ);
    strxtest::InBytes in(analyzerState);
    r.analyzer = makeAnalyzer();
    r.analyzer->loadState(in.in);
    basq::CBufferStream stateStream(&state);
    differ = new CDiffer(r.analyzer, streamOf(newData), stateStream);
    // Workers and readers are handed over again because the differ rebuilt from the state is a new
    // object, and the block hashers need the new analyzer.
    if (workers) differ->setWorkers(workers, chunkBytes);
    if (readers) differ->setBlockHashers(readers, r.analyzer.get(), runBytes);
  }
  EXPECT_TRUE(differ->isFinished());
  return r;
}

// The analyzer's view of the new stream, as if it had all been new data.
P<CDiffDataAnalyzer> analyzedDirectly(const std::string& bytes, int32_t blockSize) {
  P<CDiffDataAnalyzer> a(new CDiffDataAnalyzer(blockSize, digestType("md4-sha1"), digestType("md4-sha1-adler32"),
                                               nullptr));
  if (!bytes.empty())
    a->blockDiffed(0, int64_t(bytes.size()), ubytes(bytes), int32_t(bytes.size()), nullptr, 0, nullptr, nullptr);
  a->finish();
  return a;
}

// A block with the checksum of `block` and other bytes: +1, -2, +1 at three
// neighbouring places leaves both sums as they were.
std::string checkSumTwin(std::string block) {
  // Looks for the first three neighbours that can take the change. The bytes 10, 20, 30 become 11,
  // 18, 31: the plain sum stays 60, and the sum weighted 3, 2, 1 stays 100. As weights fall by one
  // from place to place, this holds anywhere in the block.
  for (size_t i = 0; i + 2 < block.size(); ++i) {
    auto b0 = static_cast<unsigned char>(block[i]), b1 = static_cast<unsigned char>(block[i + 1]),
         b2 = static_cast<unsigned char>(block[i + 2]);
    // The limits keep the bytes from wrapping: 255 + 1 would become 0 and change the sums.
    if (b0 < 255 && b1 >= 2 && b2 < 255) {
      block[i] = char(b0 + 1);
      block[i + 1] = char(b1 - 2);
      block[i + 2] = char(b2 + 1);
      return block;
    }
  }
  // Reached for a block shorter than three bytes or one without a fitting place. The block goes
  // back unchanged, so the failure is recorded for the test.
  ADD_FAILURE() << "no place for a twin";
  return block;
}

std::string randomEdit(std::string s, std::mt19937& rng, int32_t bs, const std::string& old) {
  // Positions include the end of the string, so text can be appended, and deleting there takes
  // nothing away. Lengths run from 1 to three blocks, so an edit can hit part of a block or
  // several.
  auto pos = [&] { return s.empty() ? size_t(0) : size_t(rng() % (s.size() + 1)); };
  auto len = [&] { return size_t(rng() % (3 * size_t(bs))) + 1; };
  switch (rng() % 5) {
    case 0:  // insert
      s.insert(pos(), randomText(len(), unsigned(rng())));
      break;
    case 1: {  // delete
      size_t p = pos();
      s.erase(p, std::min(len(), s.size() - p));
      break;
    }
    case 2: {  // overwrite
      size_t p = pos();
      std::string r = randomText(std::min(len(), s.size() - p), unsigned(rng()));
      s.replace(p, r.size(), r);
      break;
    }
    case 3: {  // move a stretch elsewhere
      size_t p = pos();
      std::string cut = s.substr(p, std::min(len(), s.size() - p));
      // The stretch is saved before it is erased, and the new position is drawn from the shortened
      // string, so it is always a valid place to insert.
      s.erase(p, cut.size());
      s.insert(pos(), cut);
      break;
    }
    default:  // a copy of an old block, or its checksum twin
      // Without one full old block there is nothing to copy and the string comes back as it was.
      if (old.size() >= size_t(bs)) {
        // Picks the start of a full block and never the tail: with 2500 old bytes and blocks of
        // 1000 it is 0 or 1000.
        std::string block = old.substr(size_t(rng() % (old.size() / size_t(bs))) * size_t(bs), size_t(bs));
        // The copy should be found as old data wherever it lands, while the twin matches by
        // checksum alone and has to be told apart by its digest.
        s.insert(pos(), rng() % 2 ? block : checkSumTwin(block));
      }
      break;
  }
  return s;
}

TEST(Differ, RandomEditsGiveAValidDiffAndResumeGivesTheSameCalls) {
  for (unsigned seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The seed picks the block size, so each of the four is used by six seeds. 257 is there as a
    // size that is not a power of two.
    const int32_t bs = std::array<int32_t, 4>{64, 257, 1024, 4096}[seed % 4];
    std::string old = randomText(size_t(rng() % (30 * size_t(bs))), seed);
    // Equal blocks and checksum twins in the old data.
    if (old.size() > 4 * size_t(bs) && seed % 3 == 0) {
      // Block 2 becomes a copy of block 0 and block 3 its checksum twin, so a lookup by checksum
      // can meet several candidates. The size check above makes sure both blocks exist in full.
      old.replace(2 * size_t(bs), size_t(bs), old.substr(0, size_t(bs)));
      old.replace(3 * size_t(bs), size_t(bs), checkSumTwin(old.substr(0, size_t(bs))));
    }
    std::string now = old;
    // Zero to four edits. With none, the new stream equals the old one and the diff may not
    // contain a single new byte.
    for (int i = int(rng() % 5); i > 0; --i) now = randomEdit(now, rng, bs, old);
    P<CBackupDataInfo> info = oldInfoOf(old, bs);

    DiffRun straight = runDiff(now, info, bs, false);
    strxtest::expectValidDiff(*straight.sink, old, now, bs);
    // Old blocks reused at aligned places give the hashes of the bytes.
    P<CDiffDataAnalyzer> direct = analyzedDirectly(now, bs);
    EXPECT_EQ(*straight.analyzer->getBlockHashes(), *direct->getBlockHashes());
    EXPECT_EQ(straight.analyzer->getFullDigestData(), direct->getFullDigestData());
    // The analyzer's count and the sink's are kept independently: one adds up pieces as they pass,
    // the other sums the recorded ones without an old block.
    EXPECT_EQ(straight.analyzer->getChangedDataSize(), straight.sink->newBytes());
    if (now == old) {
      EXPECT_EQ(straight.sink->newBytes(), 0);
    }

    DiffRun resumed = runDiff(now, info, bs, true);
    EXPECT_EQ(resumed.sink->pieces, straight.sink->pieces);
    // An equal number of calls shows that storing and loading neither repeats nor skips a step.
    EXPECT_EQ(resumed.workCalls, straight.workCalls);
    EXPECT_EQ(*resumed.analyzer->getBlockHashes(), *straight.analyzer->getBlockHashes());
    EXPECT_EQ(resumed.analyzer->getFullDigestData(), straight.analyzer->getFullDigestData());
  }
}

// Blocks hashed ahead on workers change nothing a sink or a stored state
// sees: the same pieces, block hashes, digest, work calls and state after
// every call as on one thread, with chunks of one block up to the whole
// stream, also resumed from every state and with workers that fail.
TEST(Differ, WorkersHashingAheadChangeNoPieceHashOrState) {
  const int32_t bs = 512;
  // 20580 bytes: 40 full blocks and a tail of 100.
  const std::string old = randomText(40 * size_t(bs) + 100, 9);
  std::string shifted = old;
  // Eight bytes go in and later five come out, so the old blocks lie 8 bytes and then 3 bytes off
  // their old places.
  shifted.insert(7 * size_t(bs) + 3, "inserted");
  shifted.erase(20 * size_t(bs) + 11, 5);
  std::string realigned = old;
  realigned.insert(5 * size_t(bs) + 9, "12345678");
  // Here eight bytes come out again, so the blocks after this point are back at their old offsets.
  realigned.erase(16 * size_t(bs) + 2, 8);
  std::string lastShortBlock = old;
  // This byte lies in the 100-byte tail, so the full blocks still match and the tail does not.
  lastShortBlock[old.size() - 30] ^= 0x40;
  std::string scattered = old;
  // Changes one byte in each of the blocks 2, 11, 20, 29 and 38, leaving eight unchanged blocks
  // between them.
  for (size_t b = 2; b < 40; b += 9) scattered[b * size_t(bs) + 17] ^= 0x21;
  struct Case {
    const char* name;
    std::string old, now;
  } cases[] = {
      {"unchanged", old, old},
      {"bytes inserted and removed, shifting the grid", old, shifted},
      {"off the grid for a stretch, then on it again", old, realigned},
      {"a change in the last short block", old, lastShortBlock},
      {"changes in scattered blocks", old, scattered},
      {"smaller than one block", old, old.substr(size_t(bs), 300)},
      {"old data smaller than one block", old.substr(0, 200), old.substr(0, 3 * size_t(bs))},
      {"empty", old, ""},
  };
  P<CPieceWorkers> eight(new CPieceWorkers(8));
  P<CPieceWorkers> failing(new CPieceWorkers(3));
  std::atomic<int> calls{0};
  // The hook throws on the first call and then on every second one, so hashing ahead partly works
  // and partly fails within the same run. The counter is atomic because it may be called from
  // several worker threads.
  failing->setWorkerFault([&calls] {
    if (calls++ % 2 == 0) throw basq::CError(u"worker fault", basq::String(), -1);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CBackupDataInfo> info = oldInfoOf(c.old, bs);
    std::vector<basq::TBuffer<unsigned char>> oneStates;
    DiffRun one = runDiff(c.now, info, bs, false, nullptr, 0, &oneStates);
    strxtest::expectValidDiff(*one.sink, c.old, c.now, bs);
    // One byte, one block, 1636 bytes, which is three blocks and a bit, and 1 MiB, which is more
    // than any of the streams here.
    for (int64_t chunk : {int64_t(1), int64_t(bs), int64_t(3 * bs + 100), int64_t(1) << 20}) {
      for (CPieceWorkers* workers : {eight.get(), failing.get()}) {
        SCOPED_TRACE(chunk);
        std::vector<basq::TBuffer<unsigned char>> states;
        DiffRun many = runDiff(c.now, info, bs, false, workers, chunk, &states);
        EXPECT_EQ(many.sink->pieces, one.sink->pieces);
        EXPECT_EQ(many.workCalls, one.workCalls);
        // Compared after each step and not just at the end, so work done ahead must not leak into
        // a stored state.
        EXPECT_TRUE(states == oneStates);
        EXPECT_EQ(*many.analyzer->getBlockHashes(), *one.analyzer->getBlockHashes());
        EXPECT_EQ(many.analyzer->getFullDigestData(), one.analyzer->getFullDigestData());
        DiffRun resumed = runDiff(c.now, info, bs, true, workers, chunk);
        EXPECT_EQ(resumed.sink->pieces, one.sink->pieces);
        EXPECT_EQ(*resumed.analyzer->getBlockHashes(), *one.analyzer->getBlockHashes());
        workers->commitAll();
      }
    }
  }
  // Without this the test would also pass if the failing workers had never been asked to do
  // anything.
  EXPECT_GT(calls, 0);
}

TEST(Differ, ReadersHashingRunsOfNewDataChangeNoPieceHashOrState) {
  const int32_t bs = 512;
  P<CSourceReaders> three(new CSourceReaders(3)), one(new CSourceReaders(1));
  for (size_t size : {size_t(0), size_t(300), size_t(bs), size_t(6 * bs), size_t(6 * bs + 100), size_t(40 * bs + 7)}) {
    SCOPED_TRACE(size);
    const std::string bytes = randomText(size, 31);
    std::vector<basq::TBuffer<unsigned char>> plainStates;
    // The plain run hands over one block a step, so plainStates holds one state per block, and a
    // single one for the empty stream.
    DiffRun plain = runDiff(bytes, nullptr, bs, false, nullptr, 0, &plainStates);
    for (int64_t runBytes : {int64_t(1), int64_t(3 * bs + 100), int64_t(1) << 20}) {
      for (CSourceReaders* readers : {three.get(), one.get()}) {
        SCOPED_TRACE(runBytes);
        std::vector<basq::TBuffer<unsigned char>> states;
        DiffRun hashed = runDiff(bytes, nullptr, bs, false, nullptr, 0, &states, readers, runBytes);
        EXPECT_EQ(hashed.sink->pieces, plain.sink->pieces);
        EXPECT_EQ(*hashed.analyzer->getBlockHashes(), *plain.analyzer->getBlockHashes());
        EXPECT_EQ(hashed.analyzer->getFullDigestData(), plain.analyzer->getFullDigestData());
        // A step hands over a run of blocks; its state is the one a plain
        // differ stores once it has handed over the same blocks.
        const size_t blocksPerRun = size_t(std::max<int64_t>(1, runBytes / bs));
        // The number of plain steps divided by the blocks in a run, rounded up. The stream of 3172
        // bytes takes 7 plain steps, so runs of three blocks take 3.
        ASSERT_EQ(states.size(), plainStates.empty() ? 0 : (plainStates.size() + blocksPerRun - 1) / blocksPerRun);
        // With those 7 plain states and runs of three, the steps 0, 1 and 2 are compared with the
        // plain states 2, 5 and 6. The minimum covers a last run that is not full.
        for (size_t i = 0; i < states.size(); ++i)
          EXPECT_TRUE(states[i] == plainStates[std::min(plainStates.size() - 1, (i + 1) * blocksPerRun - 1)]) << i;
        DiffRun resumed = runDiff(bytes, nullptr, bs, true, nullptr, 0, nullptr, readers, runBytes);
        EXPECT_EQ(resumed.sink->pieces, plain.sink->pieces);
        EXPECT_EQ(*resumed.analyzer->getBlockHashes(), *plain.analyzer->getBlockHashes());
      }
    }
  }
}

// The stream is read on a reader: a read that fails there fails the step
// that takes its run, whichever read it was, and what reached the sink
// before it is what a plain differ hands over. A differ let go with a read out waits for it.
TEST(Differ, AReadFailingOnAReaderFailsItsStepAndADifferLetGoMidStreamLeavesTheReadersAlone) {
  const int32_t bs = 512;
  // 10340 bytes make 21 blocks, so runs of three blocks take 7 steps.
  const std::string bytes = randomText(size_t(20 * bs + 100), 7);
  const DiffRun plain = runDiff(bytes, nullptr, bs, false);
  P<CSourceReaders> readers(new CSourceReaders(2));
  const int struck = strxtest::forEachNthCall([&](int n) {
    P<strxtest::CFailurePlan> plan(new strxtest::CFailurePlan());
    // Each round has the n-th readLax fail and reports how many such calls were made, so the
    // failure is tried at one read after another.
    plan->failNth(strxtest::StreamCall::readLax, n);
    P<basq::CBufferStream> target = streamOf(bytes);
    P<strxtest::CFailingStream> stream(new strxtest::CFailingStream(target.get(), plan.get()));
    P<CRecordingSink> sink(new CRecordingSink());
    P<CDiffDataAnalyzer> analyzer(
        new CDiffDataAnalyzer(bs, digestType("md4-sha1"), digestType("md4-sha1-adler32"), sink));
    P<CDiffer> differ(new CDiffer(analyzer, stream, nullptr));
    differ->setBlockHashers(readers.get(), analyzer.get(), 3 * bs);
    bool failed = false;
    while (!differ->isFinished() && !failed) {
      try {
        differ->work();
      } catch (const basq::CFileSystemError&) {
        // Just a file system error ends the loop this way; an exception of another type would
        // leave the test as a failure.
        failed = true;
      }
    }
    // And so does every step after it.
    if (failed) {
      // The failure sticks: calling work again must not carry on behind the run that could not be
      // read.
      EXPECT_THROW(differ->work(), basq::CFileSystemError);
    }
    const std::vector<Piece>& all = plain.sink->pieces;
    EXPECT_LE(sink->pieces.size(), all.size());
    // What was handed over before the failure has to be the beginning of the plain run, piece by
    // piece. When no read failed it must be all of it.
    EXPECT_TRUE(std::equal(sink->pieces.begin(), sink->pieces.end(), all.begin()));
    if (!failed) {
      EXPECT_EQ(sink->pieces, all);
    }
    return plan->getCount(strxtest::StreamCall::readLax);
  });
  EXPECT_GT(struck, 2);
  // The differ is dropped before its first step and after one and two of its seven, so there is
  // still stream left to read.
  for (int steps = 0; steps < 3; ++steps) {
    SCOPED_TRACE(steps);
    P<CRecordingSink> sink(new CRecordingSink());
    P<CDiffDataAnalyzer> analyzer(
        new CDiffDataAnalyzer(bs, digestType("md4-sha1"), digestType("md4-sha1-adler32"), sink));
    P<CDiffer> differ(new CDiffer(analyzer, streamOf(bytes), nullptr));
    differ->setBlockHashers(readers.get(), analyzer.get(), 3 * bs);
    for (int i = 0; i < steps; ++i) differ->work();
    differ = nullptr;
    std::atomic<bool> ran{false};
    // A job of the test's own shows that the readers still run work after the differ is gone. It
    // has to be taken before ran is looked at, since until then nothing says that the job has run.
    const CSourceReaders::ReadP after = readers->submit([&] { ran = true; });
    EXPECT_FALSE(readers->take(after));
    EXPECT_TRUE(ran);
  }
}

TEST(Differ, RandomEditsDiffAlikeWithWorkers) {
  P<CPieceWorkers> workers(new CPieceWorkers(8));
  // Other seeds than in the random test above, so other streams, with workers hashing ahead in
  // chunks of two blocks.
  for (unsigned seed = 100; seed < 116; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int32_t bs = std::array<int32_t, 4>{64, 257, 1024, 4096}[seed % 4];
    const std::string old = randomText(size_t(rng() % (30 * size_t(bs))), seed);
    std::string now = old;
    for (int i = int(rng() % 5); i > 0; --i) now = randomEdit(now, rng, bs, old);
    P<CBackupDataInfo> info = oldInfoOf(old, bs);
    DiffRun one = runDiff(now, info, bs, false);
    DiffRun many = runDiff(now, info, bs, false, workers, 2 * int64_t(bs));
    EXPECT_EQ(many.sink->pieces, one.sink->pieces);
    EXPECT_EQ(*many.analyzer->getBlockHashes(), *one.analyzer->getBlockHashes());
    EXPECT_EQ(many.analyzer->getFullDigestData(), one.analyzer->getFullDigestData());
  }
}

// The pieces as (length, old start or -1).
std::vector<std::pair<size_t, int64_t>> layout(const CRecordingSink& sink) {
  // Leaves out offsets and bytes so that a case can be written as a short list; expectValidDiff
  // has checked those already.
  std::vector<std::pair<size_t, int64_t>> v;
  for (const Piece& p : sink.pieces) v.emplace_back(p.bytes.size(), p.oldStart);
  return v;
}

TEST(Differ, EdgeCases) {
  const size_t bs = 1000;
  const std::string A = randomText(bs, 1), B = randomText(bs, 2), C = randomText(bs, 3), T = randomText(300, 4);
  const std::string twinOfA = checkSumTwin(A);
  // A, B and C are full blocks and T is a tail of 300 bytes. In "xy" + T + "z" the new stream has
  // 303 bytes, less than a block, so just the tail can match, and {300, 2000} names it at its
  // place behind A and B. In the straddling case A sits between the two parts of T, so the tail
  // never appears in one stretch and its bytes count as new.
  struct Case {
    const char* name;
    std::string old, now;
    std::vector<std::pair<size_t, int64_t>> pieces;
  } cases[] = {
      {"unchanged, tail found in the final stretch", A + B + C + T, A + B + C + T,
       {{bs, 0}, {bs, 1000}, {bs, 2000}, {300, 3000}}},
      {"shorter than one block, through the tail search", A + B + T, "xy" + T + "z", {{2, -1}, {300, 2000}, {1, -1}}},
      {"one byte inserted at the start", A + B + C + T, "Q" + A + B + C + T,
       {{1, -1}, {bs, 0}, {bs, 1000}, {bs, 2000}, {300, 3000}}},
      {"weak match with another digest", A + B, twinOfA + B, {{bs, -1}, {bs, 1000}}},
      {"equal old blocks: the first is named", A + A, A, {{bs, 0}}},
      {"tail straddling the end of a new stretch", A + B + T, "rr" + T.substr(0, 100) + A + T.substr(100),
       {{102, -1}, {bs, 0}, {200, -1}}},
      {"empty new stream", A + T, "", {}},
      {"empty old stream", "", A + "x", {{2, -1}, {bs - 1, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<CBackupDataInfo> info = oldInfoOf(c.old, int32_t(bs));
    DiffRun r = runDiff(c.now, info, int32_t(bs), false);
    strxtest::expectValidDiff(*r.sink, c.old, c.now, int32_t(bs));
    EXPECT_EQ(layout(*r.sink), c.pieces);
  }
  // The twin really shares the checksum.
  CRollingCheckSum a, t;
  // Proves the premise of the weak match case: if the checksums differed, that case would pass
  // without a digest ever deciding it.
  a.begin(ubytes(A), int32_t(bs));
  t.begin(ubytes(twinOfA), int32_t(bs));
  EXPECT_EQ(a.getCheckSum(), t.getCheckSum());
  EXPECT_NE(A, twinOfA);
}

TEST(Differ, UnchangedStreamHandsOverOneOldBlockPerStep) {
  // 5220 bytes are ten blocks and a tail of 100, which makes 11 pieces. There are also 11 steps,
  // so the one that hands over the tail finishes the differ too.
  const std::string old = randomText(10 * 512 + 100, 6);
  DiffRun r = runDiff(old, oldInfoOf(old, 512), 512, false);
  EXPECT_EQ(r.sink->pieces.size(), 11u);
  EXPECT_EQ(r.sink->newBytes(), 0);
  EXPECT_EQ(r.workCalls, 11);
}

TEST(Differ, WithoutOldDataEveryCallHandsOverOneBlock) {
  for (size_t length : {size_t(0), size_t(2000), size_t(2500)}) {
    SCOPED_TRACE(length);
    const std::string bytes = randomText(length, 7);
    // Without old data the block length comes from the sink, here 1000.
    P<CRecordingSink> sink(new CRecordingSink(1000));
    P<CDiffer> d(new CDiffer(sink, streamOf(bytes), nullptr));
    EXPECT_FALSE(d->isDiffingAgainstOldData());
    int calls = 0;
    while (!d->isFinished()) {
      d->work();
      ++calls;
      // One piece a step, except for the empty stream, whose single step just finishes.
      ASSERT_EQ(sink->pieces.size(), size_t(calls) - (length == 0 ? 1 : 0));
    }
    // Rounded up to whole blocks: 2000 bytes take 2 calls and 2500 take 3. The empty stream needs
    // one call of its own to reach finish.
    EXPECT_EQ(calls, int((length + 999) / 1000) + (length == 0 ? 1 : 0));
    strxtest::expectValidDiff(*sink, "", bytes, 1000);
    // The last piece is left out because it may be short, as the 500 bytes at the end of the 2500
    // are.
    for (size_t i = 0; i + 1 < sink->pieces.size(); ++i) EXPECT_EQ(sink->pieces[i].bytes.size(), 1000u);
    d->work();  // finished: nothing more
    EXPECT_EQ(sink->finishCalls, 1);
  }
}

TEST(Differ, UnsupportedOldDataIsIgnoredWithAWarningButRefusedInAState) {
  const std::string bytes = randomText(2500, 8);
  // The first round spoils the digest type, the second the rolling checksum type; either one alone
  // makes the old data unusable.
  for (int which = 0; which < 2; ++which) {
    P<CBackupDataInfo> info = oldInfoOf(bytes, 1000);
    if (which == 0)
      info->setBlockDigestTypeID(u"nope");
    else
      info->setRollingCheckSumTypeID(u"adler");
    // The capture has to exist before the differ, because the warning comes from the constructor.
    basq::CLogCapture log;
    P<CRecordingSink> sink(new CRecordingSink(700));
    P<CDiffer> d(new CDiffer(sink, streamOf(bytes), info));
    EXPECT_FALSE(d->isDiffingAgainstOldData());
    EXPECT_TRUE(log.contains(which == 0 ? "Digest type 'nope' of old data is not supported. Ignoring old data."
                                        : "Rolling checksum type 'adler' of old data is not supported. Ignoring old data.",
                             basq::LogWarning));
    while (!d->isFinished()) d->work();
    // 2500 bytes in blocks of 700 are three full pieces and one of 400. The old data's block size
    // of 1000 has no influence once that data is ignored.
    EXPECT_EQ(sink->pieces.size(), 4u);  // blocks of the sink's 700
    EXPECT_EQ(sink->newBytes(), 2500);

    // A state written by hand: version, the flag for old data, and the old data's record. It can
    // stop there because the unknown type must be refused before anything after it is read.
    basq::TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& out) {
      out.writeInt32(0);
      out.writeBool(true);
      info->store(out);
    });
    basq::CBufferStream in(&state);
    try {
      CDiffer loaded(sink, nullptr, in);
      FAIL();
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), basq::String(which == 0 ? "Unknown digest type referenced in old differ state: 'nope'."
                                                        : "Unknown rolling checksum type referenced in old differ "
                                                          "state: 'adler'."));
      EXPECT_EQ(e.getCode(), -1);
    }
  }
}

TEST(Differ, StateWithoutStreamWaitsForIt) {
  const std::string old = randomText(5000, 9);
  const std::string now = "abc" + old;
  P<CBackupDataInfo> info = oldInfoOf(old, 1000);
  P<CRecordingSink> sink(new CRecordingSink());
  P<CDiffer> d(new CDiffer(sink, streamOf(now), info));
  // One step before storing, so that the state describes a differ in the middle of its stream.
  d->work();
  basq::TBuffer<unsigned char> state = differState(*d);
  basq::CBufferStream in(&state);
  P<CDiffer> loaded(new CDiffer(sink, nullptr, in));
  // A differ loaded without a stream can exist but not work; it throws until a stream is supplied.
  EXPECT_THROW(loaded->work(), basq::CBadStateError);
  // The stream handed in stands at 0, while the differ has already read part of it. The check at
  // the end shows that it goes on from its stored position.
  loaded->doPostponedNewDataStreamInit(streamOf(now));
  // The stream can be supplied just once.
  EXPECT_THROW(loaded->doPostponedNewDataStreamInit(streamOf(now)), basq::CBadStateError);
  while (!loaded->isFinished()) loaded->work();
  // Both differs write to the same sink, so the pieces from before and after the loading must join
  // without a gap.
  strxtest::expectValidDiff(*sink, old, now, 1000);
}

TEST(Differ, ResumedStreamThatShrankIsDescribedUpToWhatWasRead) {
  const std::string old = randomText(8000, 10);
  const std::string now = "z" + old;
  P<CBackupDataInfo> info = oldInfoOf(old, 1000);
  P<CRecordingSink> sink(new CRecordingSink());
  P<CDiffer> d(new CDiffer(sink, streamOf(now), info));
  d->work();
  const int64_t read = d->getCurrStreamPosition();
  // The first step has read two blocks of 1000, which is more than the shortened stream below
  // still has.
  ASSERT_EQ(read, 2000);
  basq::TBuffer<unsigned char> state = differState(*d);
  basq::CBufferStream in(&state);
  P<CDiffer> loaded(new CDiffer(sink, streamOf(now.substr(0, 1500)), in));
  while (!loaded->isFinished()) loaded->work();
  // The state already holds the 2000 bytes read, so the diff describes these and not the 1500 that
  // the new stream has left.
  strxtest::expectValidDiff(*sink, old, now.substr(0, size_t(read)), 1000);
}

TEST(Differ, RefusesAStreamNotAtItsStart) {
  P<basq::CBufferStream> s = streamOf("abcdef");
  // Any place but the start would do; the bytes in front of it would be missing from the diff.
  s->seek(2);
  P<CRecordingSink> sink(new CRecordingSink());
  try {
    CDiffer d(sink, s, nullptr);
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), basq::String("CDiffer::CDiffer"));
    EXPECT_TRUE(e.getMessage().contains(u"pNewDataStream must be at position 0"));
  }
}

// Offsets in a state without old data (version, flag, block size 5,
// position 9, finished 17, buffer length 18, buffer 22).
TEST(Differ, LoadChecksTheStateAgainstItsOwnBounds) {
  const std::string old = randomText(3000, 11);
  P<CRecordingSink> sink(new CRecordingSink(1000));
  P<CDiffer> plain(new CDiffer(sink, streamOf(old), nullptr));
  plain->work();
  const basq::TBuffer<unsigned char> plainState = differState(*plain);
  // The extra byte in front puts the old blocks one byte off the new stream's blocks, so the state
  // is taken while the differ is searching.
  P<CDiffer> withOld(new CDiffer(sink, streamOf("x" + old), oldInfoOf(old, 1000)));
  withOld->work();
  const basq::TBuffer<unsigned char> oldState = differState(*withOld);
  // The old data's record starts after 4 bytes of version and 1 of flag, and the fields that
  // follow it move by its length. Storing the same record again measures that length.
  const size_t oldInfoEnd =
      5 + strxtest::storedBytes([&](basq::CDataOutStream& out) { oldInfoOf(old, 1000)->store(out); }).getUsed();

  // b is taken by value, so the good states stay whole for the next case. The low byte goes first:
  // 999 is written as E7 03 00 00.
  auto patched = [](basq::TBuffer<unsigned char> b, size_t offset, int64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<unsigned char>(uint64_t(v) >> (8 * i));
    return b;
  };
  // Code 1 stands for an unsupported version, 0 for a value that contradicts the rest. In
  // plainState the 1000 bytes of the read buffer lie between its length and the ring capacity,
  // hence 22 + 1000. In oldState the buffer is empty, so the capacity comes straight after that
  // length and the ring count 4 bytes later. A count of 2001 is one more than two blocks.
  struct Case {
    const char* name;
    basq::TBuffer<unsigned char> state;
    int64_t code;
  } cases[] = {
      {"version 1", patched(plainState, 0, 1, 4), 1},
      {"block size 0", patched(plainState, 5, 0, 4), 0},
      {"block size beyond the limit", patched(plainState, 5, kMaxDiffBlockSize + 1, 4), 0},
      {"read buffer of another size", patched(plainState, 18, 999, 4), 0},
      {"ring capacity without old data", patched(plainState, 22 + 1000, 2000, 4), 0},
      {"block size other than the old data's", patched(oldState, oldInfoEnd, 999, 4), 0},
      {"ring count above twice the block size", patched(oldState, oldInfoEnd + 4 + 8 + 1 + 4 + 4, 2001, 4), 0},
      {"ring capacity other than twice the block size", patched(oldState, oldInfoEnd + 4 + 8 + 1 + 4, 4000, 4), 0},
      {"window start off the front", patched(oldState, oldState.getUsed() - 16, 5, 4), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    basq::CBufferStream in(&c.state);
    try {
      CDiffer d(sink, streamOf(old), in);
      FAIL();
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code) << e.getMessage().toUTF8();
    }
  }
  // The unpatched states load.
  for (const auto* s : {&plainState, &oldState}) {
    // Without this check the cases above could fail for a reason other than the field they change.
    basq::TBuffer<unsigned char> copy = *s;
    basq::CBufferStream in(&copy);
    EXPECT_NO_THROW(P<CDiffer>(new CDiffer(sink, streamOf(old), in)));
  }
}

}  // namespace
}  // namespace strx
