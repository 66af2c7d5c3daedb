/*
 * Checks the containers by driving each through a small scenario whose result can be worked out by
 * hand: ring buffer, two bounded caches, recycling pool, blocking queue and byte cache. Items are
 * counted objects held through P, so setting a P to null is how a test releases one and triggers
 * recycling or destruction. Two pieces of state outlive a single test: the live counter of the
 * pool's items, which its test sets to zero first, and the replaceable clock of CTime, which the
 * cache test installs and removes again. The queue is also run with a real producer thread against
 * the test's own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "basq/Cache.h"
#include "basq/CircularBuffer.h"
#include "basq/DataCache.h"
#include "basq/MostRecentlyUsedCache.h"
#include "basq/RecyclePool.h"
#include "basq/ThreadSafeQueue.h"

using namespace basq;

namespace {

struct CItem : public CBase {
  explicit CItem(int v = 0) : v(v) {}
  int v;
};

// Counts its living instances, so a test can tell a block parked in the idle list from a destroyed
// one.
struct CBlock : public TRecycleItem<CBase> {
  static std::atomic<int> live;
  explicit CBlock(IRecyclePoolInternal* pool = nullptr) : TRecycleItem<CBase>(pool) { ++live; }
  ~CBlock() override { --live; }
  int uses = 0;
  P<CItem> held;

 protected:
  // Drops the reference but leaves uses as it is; the pool test relies on both to show that the
  // same object came back.
  void onRecycle() override { held = nullptr; }
};
std::atomic<int> CBlock::live{0};

class CBlockPool : public TRecyclePool<CBlock> {
 public:
  explicit CBlockPool(size_t maxIdle) : TRecyclePool<CBlock>(maxIdle) {}
  int created = 0;

 protected:
  P<CBlock> createNewItem() override {
    ++created;
    // Handing over this pool is what lets the block return to its idle list; a block built with
    // nullptr is simply destroyed.
    return new CBlock(this);
  }
};

}  // namespace

TEST(CircularBuffer, WrapsAndTellsFullFromEmpty) {
  TCircularBuffer<unsigned char> ring(4);
  // One slot more than the capacity: equal indices mean empty, so a full ring must keep one slot
  // unused.
  EXPECT_EQ(ring.getStorageSize(), 5u);
  EXPECT_TRUE(ring.isEmpty());
  const unsigned char in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.write(in, 6), 4u);
  EXPECT_TRUE(ring.isFull());
  unsigned char out[6] = {};
  EXPECT_EQ(ring.read(out, 3), 3u);
  // Three were read, so the reader is at slot 3 and the writer at 4. The values 5 and 6 go to
  // slots 4 and 0, which leaves the writer at 1, behind the reader.
  EXPECT_EQ(ring.write(in + 4, 2), 2u);  // wraps around the storage end
  EXPECT_EQ(ring.getCount(), 3u);
  EXPECT_LT(ring.getWriteIndex(), ring.getReadIndex());
  EXPECT_EQ(ring.at(0), 4);
  EXPECT_EQ(ring.at(2), 6);
  EXPECT_THROW(ring.at(3), CInvalidArgError);
  unsigned char peeked[2];
  // Asks for five although the array holds two. Three elements are stored and one is skipped, so
  // two are copied.
  EXPECT_EQ(ring.peek(1, peeked, 5), 2u);
  EXPECT_EQ(peeked[0], 5);
  EXPECT_EQ(ring.read(out, 6), 3u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[2], 6);
  EXPECT_TRUE(ring.isEmpty());

  TCircularBuffer<unsigned char> none(0);
  EXPECT_EQ(none.getStorageSize(), 0u);
  EXPECT_EQ(none.write(in, 1), 0u);
  EXPECT_EQ(none.read(out, 1), 0u);
}

TEST(CircularBuffer, InPlaceWritesFillTheFreeRunUpToTheStorageEnd) {
  TCircularBuffer<unsigned char> ring(4);
  unsigned char out[4];
  ring.write(reinterpret_cast<const unsigned char*>("abc"), 3);
  ring.read(out, 2);
  // Free: one slot before the storage end, then the slots before the reader.
  EXPECT_EQ(ring.getContiguousFree(), 2u);
  // Writes straight into the storage at slots 3 and 4; the ring does not count these bytes until
  // commitWrite.
  ring.getStorage()[ring.getWriteIndex()] = 'd';
  ring.getStorage()[ring.getWriteIndex() + 1] = 'e';
  // The index goes from 3 to 5, which is the storage size, and so wraps to 0. With the reader at
  // 2, slot 0 is free and slot 1 stays unused.
  ring.commitWrite(2);
  EXPECT_EQ(ring.getWriteIndex(), 0u);
  EXPECT_EQ(ring.getContiguousFree(), 1u);
  // Committing more than the one free slot throws and changes nothing, as the read below still
  // gives "cde".
  EXPECT_THROW(ring.commitWrite(2), CInvalidArgError);
  EXPECT_EQ(ring.read(out, 4), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "cde");
  EXPECT_EQ(TCircularBuffer<unsigned char>(0).getContiguousFree(), 0u);
}

TEST(CircularBuffer, ManyWrapsKeepTheOrder) {
  TCircularBuffer<int> ring(7);
  int next = 0, expect = 0;
  for (int round = 0; round < 200; ++round) {
    int chunk[5];
    for (int& c : chunk) c = next++;
    size_t n = ring.write(chunk, 5);
    // Takes back the numbers that did not fit, so the stored sequence has no gaps. In round 1 the
    // ring holds 4 of 7, accepts 3 of the 5 offered, and next goes back by 2.
    next -= static_cast<int>(5 - n);
    int got[3];
    size_t r = ring.read(got, static_cast<size_t>(round % 3 + 1));
    for (size_t k = 0; k < r; ++k) EXPECT_EQ(got[k], expect++);
  }
}

TEST(MostRecentlyUsedCache, EvictsTheLeastRecentlyUsed) {
  TMostRecentlyUsedCache<int, CItem> cache(2);
  std::vector<TMostRecentlyUsedCache<int, CItem>::Entry> evicted;
  cache.set(1, new CItem(10), &evicted);
  cache.set(2, new CItem(20), &evicted);
  EXPECT_EQ(cache.get(1)->v, 10);  // 1 is now the most recent
  cache.set(3, new CItem(30), &evicted);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, 2);
  EXPECT_EQ(evicted[0].second->v, 20);
  EXPECT_TRUE(cache.get(2).isNull());
  auto entries = cache.getEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, 3);
  EXPECT_EQ(entries[1].first, 1);
  cache.set(1, new CItem(11));
  EXPECT_EQ(cache.peek(1)->v, 11);
  EXPECT_EQ(cache.removeIf([](const int& k, const P<CItem>&) { return k == 3; }), 1u);
  EXPECT_EQ(cache.getCount(), 1u);

  // With false, set lets the cache grow past its limit of 1 until evictOverLimit is called.
  TMostRecentlyUsedCache<int, CItem> manual(1, false);
  manual.set(1, new CItem);
  manual.set(2, new CItem);
  EXPECT_EQ(manual.getCount(), 2u);
  evicted.clear();
  manual.evictOverLimit(&evicted);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].first, 1);
}

TEST(Cache, OldestLastUseLeavesTiesByKeyOrder) {
  int64_t now = 1000;
  // The lambda refers to the local now, so assigning to now moves the time that the cache sees.
  CTime::setClock([&] { return CTime::fromMicros(now); });
  TCache<String, int> cache(2);
  cache.add("b", 1);
  cache.add("a", 2);  // same time as "b": "a" goes first on a tie
  cache.add("c", 3);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  now = 2000;
  EXPECT_EQ(*cache.get("b"), 1);  // "b" is fresh now, "c" is older
  now = 3000;
  cache.add("d", 4);
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_EQ(cache.getLastUse("d"), CTime::fromMicros(3000));
  EXPECT_EQ(cache.get("zz"), nullptr);
  // The clock must not keep a reference to now after the test returns. A fatal assertion added
  // above would skip this line.
  CTime::setClock(nullptr);
}

TEST(RecyclePool, ReleasedItemsComeBackUpToTheIdleMaximum) {
  CBlock::live = 0;
  {
    P<CBlockPool> pool = new CBlockPool(1);
    P<CBlock> a = pool->checkOutItem();
    P<CBlock> b = pool->checkOutItem();
    a->uses = 5;
    a->held = new CItem;
    // Kept for comparing addresses; it holds no reference, so the release below really returns the
    // block.
    CBlock* raw = a.get();
    EXPECT_EQ(pool->created, 2);
    a = nullptr;
    EXPECT_EQ(pool->getIdleCount(), 1u);
    b = nullptr;  // the idle list is full: destroyed
    EXPECT_EQ(CBlock::live, 1);
    P<CBlock> again = pool->checkOutItem();
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->uses, 5);        // the memory is kept
    EXPECT_TRUE(again->held.isNull());  // references are dropped
    EXPECT_EQ(pool->created, 2);
    // An item may outlive its pool.
    pool = nullptr;
    // The one living block is the one again holds; the idle list was emptied when it was checked
    // out.
    EXPECT_EQ(CBlock::live, 1);
  }
  EXPECT_EQ(CBlock::live, 0);
  // Without a pool an item is an ordinary counted object.
  { P<CBlock> alone = new CBlock; }
  EXPECT_EQ(CBlock::live, 0);
}

TEST(RecyclePool, MemPoolHandsOutBuffersOfItsSize) {
  P<CMemPool> pool = new CMemPool(2, 4096);
  P<CMemPool::CBuffer> a = pool->checkOutItem();
  EXPECT_EQ(a->getUsed(), 4096u);
  const unsigned char* mem = a->getData();
  a = nullptr;
  P<CMemPool::CBuffer> b = pool->checkOutItem();
  EXPECT_EQ(b->getData(), mem);
}

TEST(ThreadSafeQueue, CapacityAndEmptyErrors) {
  TThreadSafeQueue<CItem> q(1);
  q.add(new CItem(1));
  try {
    q.add(new CItem(2));
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(e.getMessage(),
              "Internal error: TThreadSafeQueue::add was called, but the queue is already at maximum capacity.");
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
  }
  // A full queue makes the timed add return false, where add throws. The remove below gives item
  // 1, so neither rejected item got in.
  EXPECT_FALSE(q.waitAndAdd(new CItem(3), 10));
  EXPECT_EQ(q.getItemCount(), 1);
  EXPECT_EQ(q.remove()->v, 1);
  try {
    q.remove();
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: TThreadSafeQueue::remove was called, but the queue has no items in it.");
  }
  EXPECT_TRUE(q.waitAndRemove(10).isNull());
  // A timeout of 0 just reports the present state.
  EXPECT_TRUE(q.waitForFreeSlot(0));
  EXPECT_FALSE(q.waitForItem(0));
  EXPECT_THROW(TThreadSafeQueue<CItem>(0), CInvalidArgError);
}

TEST(ThreadSafeQueue, ProducerAndConsumerKeepTheOrderAcrossWraps) {
  TThreadSafeQueue<CItem> q(3);
  const int n = 2000;
  std::thread producer([&] {
    // Each retry makes a new item with the same number, so a false result must mean that nothing
    // was queued, or the consumer would see a duplicate.
    for (int i = 0; i < n; ++i)
      while (!q.waitAndAdd(new CItem(i), 1000)) {
      }
  });
  int expect = 0;
  while (expect < n) {
    // Null means the wait timed out; the loop then tries again without advancing expect.
    P<CItem> item = q.waitAndRemove(1000);
    if (item) {
      EXPECT_EQ(item->v, expect++);
    }
  }
  producer.join();
  EXPECT_EQ(q.getItemCount(), 0);
}

TEST(DataCache, KeepsBytesByPositionAndCountsThemInItsTracker) {
  P<CCacheSizeTracker> tracker = new CCacheSizeTracker();
  P<CDataCache> cache = new CDataCache(tracker);
  cache->cacheCopy(10, "abcdef", 6);
  cache->cacheCopy(16, "gh", 2);
  cache->cacheCopy(12, "XY", 2);  // replaces "cd"
  char out[16] = {};
  EXPECT_EQ(cache->read(10, out, 16), 8);
  EXPECT_EQ(std::string(out, 8), "abXYefgh");
  // A read starts exactly at the position asked for: 9 is not cached, so it gives 0 even though 10
  // is.
  EXPECT_EQ(cache->read(9, out, 4), 0);
  EXPECT_EQ(cache->read(17, out, 4), 1);
  EXPECT_EQ(tracker->getTotalBytes(), 8);
  // The end is exclusive: 11 to 14 go, while 10, 15, 16 and 17 stay, which makes 4 bytes.
  cache->clearInterval(11, 15);
  EXPECT_EQ(cache->getCachedBytes(), 4);
  EXPECT_EQ(cache->read(10, out, 16), 1);
  EXPECT_EQ(cache->read(15, out, 16), 3);
  EXPECT_EQ(std::string(out, 3), "fgh");
  cache = nullptr;
  EXPECT_EQ(tracker->getTotalBytes(), 0);
}

TEST(DataCache, RangesAndSizeLimitsOnEitherSide) {
  // Runs [0,4) [4,6) [10,20) [30,32): the first two touch.
  auto fill = [] {
    P<CDataCache> c = new CDataCache();
    c->cacheCopy(0, "abcd", 4);
    c->cacheCopy(4, "ef", 2);
    c->cacheCopy(10, "0123456789", 10);
    c->cacheCopy(30, "xy", 2);
    return c;
  };
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  P<CDataCache> cache = fill();
  EXPECT_EQ((Ranges{{0, 6}, {10, 20}, {30, 32}}), cache->getCachedRanges(0, 100));
  EXPECT_EQ((Ranges{{3, 6}, {10, 15}}), cache->getCachedRanges(3, 15));
  EXPECT_EQ(Ranges{}, cache->getCachedRanges(6, 10));
  EXPECT_TRUE(cache->contains(5));
  EXPECT_FALSE(cache->contains(6));
  EXPECT_TRUE(cache->contains(31));
  struct Case {
    int64_t from, to, limit;
    bool keepNearEnd;
    Ranges left;
  };
  // The limit counts just the bytes inside [from, to); bytes outside stay untouched. For 0, 15, 3,
  // true the range holds 0 to 5 and 10 to 14, of which the three nearest the end, 12 to 14, are
  // kept; 15 to 19 and 30 to 31 lie outside, which gives [12,20) and [30,32).
  const std::vector<Case> cases = {
      {0, 100, 100, true, {{0, 6}, {10, 20}, {30, 32}}},
      {0, 100, 5, true, {{17, 20}, {30, 32}}},
      {0, 100, 5, false, {{0, 5}}},
      {0, 100, 0, false, {}},
      {0, 15, 3, true, {{12, 20}, {30, 32}}},
      {12, INT64_MAX, 4, false, {{0, 6}, {10, 16}}},
      {0, 12, 2, true, {{10, 20}, {30, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.limit) + " " + std::to_string(c.keepNearEnd));
    // Clearing destroys content, so each case starts from a fresh cache.
    cache = fill();
    cache->clearIntervalUntilSizeLimit(c.from, c.to, c.limit, c.keepNearEnd);
    EXPECT_EQ(c.left, cache->getCachedRanges(0, INT64_MAX));
    int64_t bytes = 0;
    for (const auto& r : c.left) bytes += r.second - r.first;
    EXPECT_EQ(bytes, cache->getCachedBytes());
  }
}
