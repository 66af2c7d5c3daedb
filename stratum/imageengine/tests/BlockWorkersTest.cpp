// The workers that hash and compress a block's grains: every grain is
// worked once, and a part that stops on one grain leaves the others to the
// rest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "../src/BlockWorkers.h"

namespace strx {
namespace {

TEST(BlockWorkers, EveryGrainIsWorkedOnceWhateverTheThreadCount) {
  for (size_t threads : {1, 2, 3, 8}) {
    std::vector<std::atomic<int>> worked(100);
    CBlockWorkers workers(threads, [&](size_t part, int32_t first, int32_t end) {
      ASSERT_LT(part, threads);
      for (int32_t i = first; i < end; ++i) ++worked[size_t(i)];
    });
    for (int32_t count : {0, 1, 2, 7, 100}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " grains");
      for (auto& w : worked) w = 0;
      workers.run(count);
      for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(worked[size_t(i)].load(), i < count ? 1 : 0) << i;
    }
  }
}

// Grain 0 waits until every other grain is done: the part that took it
// must not be the only one to take the grains after it.
TEST(BlockWorkers, APartHeldOnOneGrainHoldsUpOnlyThatGrain) {
  constexpr int32_t kCount = 64;
  std::mutex mutex;
  std::condition_variable changed;
  int32_t done = 0;
  bool sawAll = false;
  CBlockWorkers workers(4, [&](size_t, int32_t first, int32_t end) {
    for (int32_t i = first; i < end; ++i) {
      std::unique_lock<std::mutex> l(mutex);
      // The bound only keeps a wrong split from hanging the test.
      if (i == 0) sawAll = changed.wait_for(l, std::chrono::seconds(60), [&] { return done == kCount - 1; });
      else if (++done == kCount - 1) changed.notify_all();
    }
  });
  workers.run(kCount);
  EXPECT_TRUE(sawAll);
  EXPECT_EQ(done, kCount - 1);
}

TEST(BlockWorkers, AFailedGrainFailsTheRunAndTheWorkersGoOn) {
  std::atomic<int> worked{0};
  bool fail = true;
  CBlockWorkers workers(3, [&](size_t, int32_t first, int32_t end) {
    for (int32_t i = first; i < end; ++i) {
      if (fail && i == 5) throw std::runtime_error("grain 5");
      ++worked;
    }
  });
  EXPECT_THROW(workers.run(20), std::runtime_error);
  EXPECT_EQ(worked.load(), 19);
  fail = false;
  worked = 0;
  workers.run(20);
  EXPECT_EQ(worked.load(), 20);
}

}  // namespace
}  // namespace strx
