#include "strx/PieceWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "strx/EngineErrors.h"
#include "strxtest/WaitFor.h"

namespace {

using strx::CPieceWorkers;

// Runs call while another thread lets go of the charge (where letGo) once
// the call is on its way: what the call waits for can only come from there.
void callWhileLetGoElsewhere(CPieceWorkers::Charge& charge, bool letGo, const std::function<void()>& call) {
  std::atomic<bool> calling{false};
  std::thread other([&] {
    while (!calling) std::this_thread::yield();
    if (letGo) charge.release();
  });
  calling = true;
  call();
  other.join();
}

// Released once, waited for by any number of threads.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

TEST(PieceWorkers, CommitsInSubmitOrderOnTheCallingThreadWhateverOrderWorkersFinish) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(4));
  Gate lastComputed;
  std::vector<int> committed;
  std::vector<std::thread::id> commitThreads;
  constexpr int kPieces = 12;
  for (int i = 0; i < kPieces; ++i)
    workers->submit(
        1,
        [&, i] {
          // The first piece finishes only after the last one.
          if (i == 0) lastComputed.wait();
          if (i == kPieces - 1) lastComputed.open();
        },
        [&, i](std::exception_ptr error) {
          EXPECT_FALSE(error);
          EXPECT_TRUE(workers->isCommitting());
          committed.push_back(i);
          commitThreads.push_back(std::this_thread::get_id());
        });
  workers->commitAll();
  ASSERT_EQ(committed.size(), size_t(kPieces));
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(committed[size_t(i)], i);
  for (const auto& id : commitThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(workers->hasPending());
}

TEST(PieceWorkers, CommitOldestWaitsForTheHeadAndCommitsOnlyIt) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(3));
  Gate headMayFinish;
  std::vector<int> committed;
  for (int i = 0; i < 3; ++i)
    workers->submit(
        1, [&, i] { if (i == 0) headMayFinish.wait(); }, [&, i](std::exception_ptr) { committed.push_back(i); });
  std::thread opener([&] { headMayFinish.open(); });
  EXPECT_TRUE(workers->commitOldest());
  opener.join();
  EXPECT_EQ(committed, std::vector<int>{0});
  EXPECT_TRUE(workers->commitOldest());
  EXPECT_TRUE(workers->commitOldest());
  EXPECT_EQ(committed, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(workers->commitOldest());
}

TEST(PieceWorkers, OneThreadComputesAndCommitsInsideSubmit) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(1));
  EXPECT_EQ(workers->getThreadCount(), 1);
  std::vector<std::thread::id> steps;
  workers->submit(
      5, [&] { steps.push_back(std::this_thread::get_id()); },
      [&](std::exception_ptr) { steps.push_back(std::this_thread::get_id()); });
  EXPECT_EQ(steps, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  EXPECT_FALSE(workers->hasPending());
}

TEST(PieceWorkers, ARunsOptionsComeToItsWorkersOrToNoneWhenOneThreadIsAsked) {
  const int cores = CPieceWorkers::coreCount();
  struct Case {
    const char* name;
    int workers;
    int64_t bytesInFlight;
    CPieceWorkers::RunBounds bounds;
    int threads;  // 1: no workers, all on the driving thread
    int64_t maxBytes;
  };
  const Case cases[] = {
      {"automatic: one per core", 0, 0, {}, cores, CPieceWorkers::kDefaultMaxBytesInFlight},
      {"automatic up to the run's bound", 0, 0, {64, 4}, std::min(cores, 4), 64},
      {"a negative count is automatic", -3, 0, {64, 4}, std::min(cores, 4), 64},
      {"one thread", 1, 0, {}, 1, 0},
      {"one thread, whatever the bound", 1, 0, {64, 4}, 1, 0},
      {"a count beyond the automatic bound", 8, 0, {64, 4}, 8, 64},
      {"the options' bytes in flight", 3, 1000, {64, 4}, 3, 1000},
      {"bytes per thread above the run's bound", 8, 0, {64, 4, 10}, 8, 80},
      {"bytes per thread below the run's bound", 3, 0, {64, 4, 10}, 3, 64},
      {"bytes per thread up to twice the run's bound", 40, 0, {64, 4, 10}, 40, 128},
      {"the options' bytes in flight over bytes per thread", 8, 1000, {64, 4, 10}, 8, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strx::CRunOptions options;
    options.workers = c.workers;
    options.bytesInFlight = c.bytesInFlight;
    EXPECT_EQ(CPieceWorkers::threadsFor(c.workers, c.bounds.maxAutomaticThreads), c.threads);
    basq::P<CPieceWorkers> workers = CPieceWorkers::forRun(options, c.bounds);
    if (c.threads == 1) {
      EXPECT_FALSE(workers);
      continue;
    }
    ASSERT_TRUE(workers);
    EXPECT_EQ(workers->getThreadCount(), c.threads);
    EXPECT_EQ(workers->getMaxBytesInFlight(), c.maxBytes);
  }
}

TEST(PieceWorkers, BytesPerThreadNeverOverflowTheBound) {
  CPieceWorkers::RunBounds bounds;
  bounds.bytesPerThread = INT64_MAX / 2;
  EXPECT_EQ(CPieceWorkers::bytesInFlightFor({}, bounds, 1 << 16),
            CPieceWorkers::kMaxBoundGrowth * CPieceWorkers::kDefaultMaxBytesInFlight);
}

TEST(PieceWorkers, TheHooksOfARunFailThePiecesTheyChoose) {
  basq::P<strx::CRunHooks> hooks(new strx::CRunHooks());
  std::atomic<int> pieces{0};
  hooks->pieceFault = [&] {
    if (++pieces == 2) throw basq::CError("injected", basq::String(), -1);
  };
  strx::CRunOptions options;
  options.workers = 3;
  options.hooks = hooks;
  basq::P<CPieceWorkers> workers = CPieceWorkers::forRun(options, {});
  ASSERT_TRUE(workers);
  std::vector<bool> failed;
  for (int i = 0; i < 3; ++i) {
    workers->submit(1, [] {}, [&](std::exception_ptr error) { failed.push_back(error != nullptr); });
    // One piece at a time, so that the second the hook sees is the second.
    workers->commitAll();
  }
  EXPECT_EQ(failed, (std::vector<bool>{false, true, false}));
}

TEST(PieceWorkers, PiecesInFlightNeverHoldMoreThanTheLimit) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(4, 10));
  int submitted = 0, committed = 0, most = 0;
  for (int i = 0; i < 40; ++i) {
    workers->submit(3, [] {}, [&](std::exception_ptr) { ++committed; });
    ++submitted;
    most = std::max(most, submitted - committed);
  }
  EXPECT_LE(most * 3, 10);
  workers->commitAll();
  EXPECT_EQ(committed, 40);
  // A piece larger than the limit still goes, alone.
  workers->submit(50, [] {}, [&](std::exception_ptr) { ++committed; });
  workers->commitAll();
  EXPECT_EQ(committed, 41);
}

// What a computed piece still holds and what commits keep aside (charges)
// are what the bound weighs: a piece that shrank makes room before the head
// is done, a charge takes room until it ends.
TEST(PieceWorkers, TheBoundWeighsWhatComputedPiecesStillHoldAndWhatCommitsKeepAside) {
  {
    basq::P<CPieceWorkers> workers(new CPieceWorkers(3, 12));
    std::mutex m;
    std::condition_variable cv;
    bool headMayEnd = false, headWaitedInVain = false;
    std::vector<int> committed;
    // The head waits until the third piece is in; only to fail rather than
    // hang where that never happens, it gives up after a while.
    workers->submit(
        6,
        [&] {
          std::unique_lock lock(m);
          headWaitedInVain = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return headMayEnd; });
        },
        [&](std::exception_ptr) { committed.push_back(1); });
    workers->submit(6, [] {}, [&](std::exception_ptr) { committed.push_back(2); }, [] { return int64_t(1); });
    // 6 + 6 + 5 > 12 until the second piece holds 1 byte.
    workers->submit(5, [] {}, [&](std::exception_ptr) { committed.push_back(3); });
    EXPECT_TRUE(committed.empty()) << "the third piece waited for the head";
    {
      std::lock_guard lock(m);
      headMayEnd = true;
    }
    cv.notify_all();
    workers->commitAll();
    EXPECT_FALSE(headWaitedInVain);
    EXPECT_EQ(committed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(workers->getBytesInFlight(), 0);
  }
  {
    basq::P<CPieceWorkers> workers(new CPieceWorkers(3, 10));
    int committed = 0;
    CPieceWorkers::Charge held = workers->charge(7);
    EXPECT_EQ(workers->getBytesInFlight(), 7);
    workers->submit(2, [] {}, [&](std::exception_ptr) { ++committed; });
    // 7 + 2 + 2 > 10: the first piece is committed to make room.
    workers->submit(2, [] {}, [&](std::exception_ptr) { ++committed; });
    EXPECT_EQ(committed, 1);
    CPieceWorkers::Charge moved = std::move(held);
    moved.release();
    moved.release();
    EXPECT_EQ(workers->getBytesInFlight(), 2);
    workers->submit(2, [] {}, [&](std::exception_ptr) { ++committed; });
    EXPECT_EQ(committed, 1);
    {
      // Charges alone never stop a piece: with none in flight it goes.
      CPieceWorkers::Charge large = workers->charge(50);
      workers->commitAll();
      workers->submit(2, [] {}, [&](std::exception_ptr) { ++committed; });
    }
    workers->commitAll();
    EXPECT_EQ(committed, 4);
    EXPECT_EQ(workers->getBytesInFlight(), 0);
  }
}

// Bytes that another thread lets go of on its own (a storage's queue)
// count in the bound: a piece that fits only once they are gone waits for
// them, even with no piece left in flight, unless their drain is stuck;
// what fits only where there is room (tryCharge) takes none past the bound.
TEST(PieceWorkers, DrainedBytesHoldTheBoundUntilTheirThreadLetsGoUnlessItIsStuck) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "the drain is stuck" : "the drain goes on");
    basq::P<CPieceWorkers> workers(new CPieceWorkers(2, 10));
    std::atomic<bool> stuckAsked{false};
    if (stuck) workers->setDrainStuck(&stuckAsked, [&] { return stuckAsked = true; });
    CPieceWorkers::Charge queued = workers->chargeDrained(8);
    int committed = 0;
    // The piece can only be in once the queued bytes are gone.
    callWhileLetGoElsewhere(queued, !stuck, [&] {
      workers->submit(5, [] {}, [&](std::exception_ptr) { ++committed; });
      workers->commitAll();
    });
    EXPECT_EQ(committed, 1);
    if (stuck) {
      // Past the bound by that piece, as a piece larger than the bound.
      EXPECT_TRUE(stuckAsked);
      EXPECT_EQ(workers->getPeakBytesInFlight(), 13);
      queued.release();
    } else {
      EXPECT_EQ(workers->getPeakBytesInFlight(), 8);
    }
    EXPECT_EQ(workers->getBytesInFlight(), 0);
  }

  basq::P<CPieceWorkers> workers(new CPieceWorkers(2, 10));
  CPieceWorkers::Charge kept = workers->tryCharge(6);
  EXPECT_FALSE(kept.isEmpty());
  EXPECT_TRUE(workers->tryCharge(5).isEmpty());
  CPieceWorkers::Charge more = workers->tryCharge(4);
  EXPECT_FALSE(more.isEmpty());
  EXPECT_EQ(workers->getBytesInFlight(), 10);
  // Kept bytes are let go by the driving thread alone: with no piece in
  // flight, a piece goes rather than wait for them.
  int committed = 0;
  workers->submit(3, [] {}, [&](std::exception_ptr) { ++committed; });
  workers->commitAll();
  EXPECT_EQ(committed, 1);
  kept.release();
  more.release();
  EXPECT_EQ(workers->getBytesInFlight(), 0);
  EXPECT_EQ(workers->getPeakBytesInFlight(), 13);
}

// A queue entry's drained charge, while its bytes are delivered on a
// thread, is taken over by what takes those bytes on there: never counted
// twice, never let go before its new holder counts it. Beyond it, and on
// other threads or for other workers, bytes are charged anew, as drained
// ones; each owner's stuck drain lets a piece past them.
TEST(PieceWorkers, ADeliveredChargeIsTakenOverByWhatTakesItsBytesOn) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(2, 100)), other(new CPieceWorkers(2, 100));
  CPieceWorkers::Charge queued = workers->chargeDrained(60);
  CPieceWorkers::Charge otherQueued = other->chargeDrained(7);
  CPieceWorkers::Charge first, second, elsewhere, foreign;
  {
    const CPieceWorkers::CDelivery delivering(&queued);
    first = workers->chargeDelivered(50);
    EXPECT_EQ(workers->getBytesInFlight(), 60);
    second = workers->chargeDelivered(20);  // 10 of the entry's, 10 more
    EXPECT_EQ(workers->getBytesInFlight(), 70);
    std::thread([&] { elsewhere = workers->chargeDelivered(5); }).join();
    foreign = other->chargeDelivered(3);
  }
  EXPECT_EQ(workers->getBytesInFlight(), 75);
  EXPECT_EQ(other->getBytesInFlight(), 10);
  queued.release();
  EXPECT_EQ(workers->getBytesInFlight(), 75);
  first.release();
  second.release();
  elsewhere.release();
  EXPECT_EQ(workers->getBytesInFlight(), 0);
  otherQueued.release();
  foreign.release();
  EXPECT_EQ(other->getBytesInFlight(), 0);

  // Two drains, one stuck: a piece that fits only once their bytes are gone
  // goes at once; with the stuck one's check ended, it waits for them.
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the stuck drain's check ended" : "one drain stuck");
    basq::P<CPieceWorkers> bound(new CPieceWorkers(2, 10));
    int a = 0, b = 0;
    bound->setDrainStuck(&a, [] { return false; });
    bound->setDrainStuck(&b, [] { return true; });
    if (ended) bound->setDrainStuck(&b, {});
    CPieceWorkers::Charge held = bound->chargeDrained(8);
    int committed = 0;
    callWhileLetGoElsewhere(held, ended, [&] {
      bound->submit(5, [] {}, [&](std::exception_ptr) { ++committed; });
      bound->commitAll();
    });
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(bound->getPeakBytesInFlight(), ended ? 8 : 13);
    held.release();
    EXPECT_EQ(bound->getBytesInFlight(), 0);
  }

  // Drained bytes handed over by a thread that is no drain's own wait the
  // same way: for the drain, or not at all where it is stuck.
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "queued past a stuck drain" : "queued once the drain let go");
    basq::P<CPieceWorkers> bound(new CPieceWorkers(2, 10));
    bound->setDrainStuck(&stuck, [stuck] { return stuck; });
    CPieceWorkers::Charge held = bound->chargeDrained(8);
    CPieceWorkers::Charge queued;
    callWhileLetGoElsewhere(held, !stuck, [&] { queued = bound->chargeDrainedWithinBound(5); });
    EXPECT_EQ(bound->getPeakBytesInFlight(), stuck ? 13 : 8);
    held.release();
    queued.release();
    EXPECT_EQ(bound->getBytesInFlight(), 0);
  }
}

TEST(PieceWorkers, AFailedComputeReachesItsCommitAndLaterPiecesStillCommit) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(3));
  std::vector<std::string> seen;
  workers->submit(
      1, [] { throw basq::CError("compute failed", basq::String(), -1); },
      [&](std::exception_ptr error) {
        ASSERT_TRUE(error);
        seen.push_back("failed");
        std::rethrow_exception(error);
      });
  workers->submit(1, [] {}, [&](std::exception_ptr) { seen.push_back("second"); });
  try {
    workers->commitAll();
    ADD_FAILURE() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "compute failed");
  }
  workers->commitAll();
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "second"}));
}

TEST(PieceWorkers, AWorkerFaultFailsThePieceNotTheProcess) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(2));
  std::atomic<int> calls{0};
  workers->setWorkerFault([&] {
    if (++calls == 2) throw basq::CError("injected", basq::String(), -1);
  });
  std::vector<bool> failed;
  for (int i = 0; i < 4; ++i)
    workers->submit(1, [] {}, [&](std::exception_ptr error) { failed.push_back(error != nullptr); });
  workers->commitAll();
  // Which piece the second call belongs to depends on which worker takes
  // a piece first: exactly one fails, and every piece still commits.
  ASSERT_EQ(failed.size(), size_t(4));
  EXPECT_EQ(std::count(failed.begin(), failed.end(), true), 1);
}

TEST(PieceWorkers, BrokenWorkersRefuseEveryLaterCommitWithAnInterruptingError) {
  basq::P<CPieceWorkers> workers(new CPieceWorkers(2));
  workers->submit(1, [] {}, [&](std::exception_ptr) {
    workers->breakWith(basq::CError("lost", basq::String(), -1));
  });
  workers->commitAll();
  EXPECT_TRUE(workers->isBroken());
  EXPECT_THROW(workers->commitAll(), strx::CInterruptingError);
  EXPECT_THROW(workers->submit(1, [] {}, [](std::exception_ptr) {}), strx::CInterruptingError);
}

// Pieces not committed when the workers go are dropped, as in a crash.
TEST(PieceWorkers, PendingPiecesAreDroppedWithTheWorkers) {
  int committed = 0;
  Gate gate;
  {
    basq::P<CPieceWorkers> workers(new CPieceWorkers(2));
    workers->submit(1, [&] { gate.wait(); }, [&](std::exception_ptr) { ++committed; });
    workers->submit(1, [] {}, [&](std::exception_ptr) { ++committed; });
    gate.open();
  }
  EXPECT_EQ(committed, 0);
}

// Each hand-over wakes a worker of its own: pieces handed in one at a time
// that each wait for all of them to run at once finish only when every
// worker was woken, round after round, from idle and from busy workers.
TEST(PieceWorkers, EachPieceHandedInWakesAWorkerSoTheyAllRunAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  basq::P<CPieceWorkers> workers(new CPieceWorkers(kThreads));
  std::atomic<int> started{0};
  int committed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kThreads; ++i)
      workers->submit(
          1,
          [&, round] {
            ++started;
            strxtest::waitFor("all " + std::to_string(kThreads) + " pieces of round " + std::to_string(round) +
                                  " running at once",
                              [&] { return started.load() >= kThreads * round; },
                              [&] { return std::to_string(started.load()) + " started"; });
          },
          [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            ++committed;
          });
    workers->commitAll();
  }
  EXPECT_EQ(committed, kThreads * kRounds);
}

}  // namespace
