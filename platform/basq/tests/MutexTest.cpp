/*
 * Checks the mutex kinds, their scope helpers and the signal with real threads. Whether a lock is
 * free is asked from a second thread, since a reentrant mutex would let its holder in again.
 * Results cross between threads in atomics or under the mutex being tested, and are read after
 * join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "basq/Mutex.h"
#include "basq/Signal.h"

using namespace basq;

namespace {

// The counter is a plain int on purpose: 4 threads adding 2000 each reach 8000 only if no two
// additions overlap.
template <class M>
void expectMutualExclusion() {
  M mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CMutexLock lock(mutex);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace

TEST(Mutex, AllKindsExcludeEachOther) {
  expectMutualExclusion<CMutex>();
  expectMutualExclusion<CSemaphoreMutex>();
  expectMutualExclusion<CMutexWithStarveProtection>();
}

TEST(Mutex, ReentrantKindsCanBeTakenAgainByTheirHolder) {
  CMutex m;
  CMutexWithStarveProtection s;
  for (IMutex* mx : std::vector<IMutex*>{&m, &s}) {
    CMutexLock outer(*mx);
    CMutexLock inner(*mx);
    std::atomic<bool> other{true};
    std::thread([&] { other = mx->tryLock(); }).join();
    EXPECT_FALSE(other);
  }
  // Released fully after both scopes.
  std::atomic<bool> got{false};
  std::thread([&] {
    got = s.tryLock();
    if (got) s.unlock();
  }).join();
  EXPECT_TRUE(got);
}

// Unlike the reentrant kinds, this one has no owning thread: its holder cannot take it twice, and
// any thread may release it. Releasing it when it is free throws.
TEST(Mutex, SemaphoreMutexIsReleasedByAnotherThread) {
  CSemaphoreMutex m;
  m.lock();
  EXPECT_FALSE(m.tryLock());
  std::thread([&] { m.unlock(); }).join();
  EXPECT_TRUE(m.tryLock(CTimeSpan::fromMillis(100)));
  m.unlock();
  EXPECT_THROW(m.unlock(), CError);
}

TEST(Mutex, StarveProtectionServesWaitersInArrivalOrder) {
  CMutexWithStarveProtection m;
  m.lock();
  std::vector<int> order;
  std::vector<std::thread> threads;
  EXPECT_EQ(m.getWaitingCount(), 0u);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      CMutexLock lock(m);
      // The push needs no lock of its own, because it runs while m is held. The order of entries
      // is thus the order in which m was granted.
      order.push_back(i);
    });
    // Each waiter is in the queue before the next starts.
    while (m.getWaitingCount() <= static_cast<size_t>(i)) std::this_thread::yield();
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Mutex, StarveProtectionTimedOutWaiterDoesNotBlockTheQueue) {
  CMutexWithStarveProtection m;
  m.lock();
  std::thread([&] { EXPECT_FALSE(m.tryLock(CTimeSpan::fromMillis(20))); }).join();
  EXPECT_EQ(m.getWaitingCount(), 0u);  // the one that gave up left the queue
  m.unlock();
  std::atomic<bool> got{false};
  std::thread([&] {
    got = m.tryLock(CTimeSpan::fromMillis(2000));
    if (got) m.unlock();
  }).join();
  EXPECT_TRUE(got);
  EXPECT_THROW(m.unlock(), CError);
}

TEST(Mutex, UnlockScopeLetsOthersIn) {
  CMutex m;
  CMutexLock lock(m);
  {
    // The reverse of a lock scope: it releases the mutex held by lock and takes it back at the
    // closing brace.
    CMutexUnlock open(lock);
    EXPECT_FALSE(lock.isLocked());
    std::atomic<bool> got{false};
    std::thread([&] {
      got = m.tryLock();
      if (got) m.unlock();
    }).join();
    EXPECT_TRUE(got);
  }
  EXPECT_TRUE(lock.isLocked());
}

TEST(Mutex, CopyIsAFreshMutex) {
  CMutex a;
  CMutexLock lock(a);
  // Copying a held mutex yields a free one; the state is not carried over.
  CMutex b(a);
  std::atomic<bool> got{false};
  std::thread([&] {
    got = b.tryLock();
    if (got) b.unlock();
  }).join();
  EXPECT_TRUE(got);
}

TEST(Signal, ManualResetReleasesEveryWaiterUntilReset) {
  CSignal s;
  EXPECT_FALSE(s.wait(CTimeSpan::fromMillis(1)));
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
      // A waiter may arrive before or after set(). Both wake, as the signal stays set until
      // reset().
      if (s.wait()) woken++;
    });
  s.set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(s.isSet());
  EXPECT_TRUE(s.wait(0));
  s.reset();
  EXPECT_FALSE(s.isSet());
  EXPECT_FALSE(s.wait(0));
}

TEST(Signal, AutoResetReleasesOneWaiter) {
  CSignal s(false, true);
  s.set();
  // The first successful wait uses the signal up, so the second one fails.
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(0));
  CSignal pre(true);
  EXPECT_TRUE(pre.isSet());
}
