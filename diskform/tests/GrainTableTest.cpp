/*
 * Exercises the three layers that map a grain to its place in the file. A table holds the
 * positions and, in compressed extents, the slot sizes; a directory picks the table for a grain
 * index; a cache shared between directories limits how many tables stay in memory. Changes collect
 * in a table until a flush, an eviction or destruction writes them to the primary and the
 * redundant copy. Many tests hence look at raw bytes at fixed sectors, or at the order of writes
 * recorded by a stream that can also be told to fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ExtentFixture.h"
#include "basq/Log.h"
#include "diskform/VMDKGrainDirectory.h"
#include "diskform/VMDKGrainTable.h"
#include "diskform/VMDKGrainTableCache.h"

using namespace diskform;
using difftest::CFaultyBufferStream;
using difftest::makeExtent;
using difftest::openDirectory;
using difftest::u32At;

using difftest::kRead;
using difftest::kReadWrite;
namespace {

// Returns the message of the expected error. Errors of other types pass through and fail the test,
// and a call that does not throw gives a text that matches no message.
std::string invalidArgMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CInvalidArgError& e) {
    return e.getMessage().toUTF8();
  }
  return "(no error)";
}
}  // namespace

TEST(GrainTable, EntriesAndSlotSizes) {
  auto s = makeExtent(false, 10);
  // Entries are 4 bytes, little-endian, so byte 4 is the low byte of entry 1.
  s->getBuffer()[7 * 512 + 4] = 9;  // grain 1 of the primary table at sector 7
  CVMDKGrainTable t(s, kReadWrite, 128, 7, 2, 0, 512);
  int64_t pos = -1, slot = -1;
  t.getGrainInfo(0, pos, slot);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(slot, 0);
  t.getGrainInfo(1, pos, slot);
  EXPECT_EQ(pos, 9);
  // Without slot size data a grain in use reports the full grain size, while an entry with
  // position 0 reports slot size 0.
  EXPECT_EQ(slot, 128);
  EXPECT_FALSE(t.getSlotSizeTrackingEnabled());

  // Setting the values an entry already has must not mark the table as changed, or it would be
  // written for nothing.
  t.setGrainInfo(1, 9, 128);
  EXPECT_FALSE(t.hasUnflushedChanges());
  EXPECT_EQ(invalidArgMessage([&] { t.setGrainInfo(2, 0, 64); }),
            "Invalid grain slot size - it must equal the grain size (slot size: 64, grain size: 128)");
  EXPECT_EQ(invalidArgMessage([&] { t.getGrainInfo(-1, pos, slot); }), "Invalid grain index: -1");
  EXPECT_EQ(invalidArgMessage([&] { t.getGrainInfo(512, pos, slot); }), "Invalid grain index: 512");
  // Positions are stored in 32 bits, so 1 << 32 is the first that does not fit.
  EXPECT_EQ(invalidArgMessage([&] { t.setGrainInfo(3, int64_t(1) << 32, 128); }),
            "Grain position or slot size does not fit the grain table.");
  // The refused calls were checked before they touched the table, so none of them left a change
  // behind.
  EXPECT_FALSE(t.hasUnflushedChanges());
}

TEST(GrainTable, EntriesGoToBothCopiesSlotSizesOnce) {
  auto s = makeExtent<CFaultyBufferStream>(true, 10);
  // Compressed layout for one table: redundant table at 4, table at 11,
  // slot sizes at 18.
  CVMDKGrainTable t(s, kReadWrite, 128, 11, 4, 18, 512);
  EXPECT_TRUE(t.getSlotSizeTrackingEnabled());
  t.setGrainInfo(3, 200, 7);
  ASSERT_TRUE(t.hasUnflushedChanges());
  // Forgets the writes made while the extent was created, so that the list shows the flush alone.
  s->writePositions.clear();
  t.flushChangesToStream();
  // The primary table goes first, then its redundant copy; slot sizes exist once and come last.
  EXPECT_EQ(s->writePositions, (std::vector<int64_t>{11 * 512, 4 * 512, 18 * 512}));
  EXPECT_EQ(u32At(s->getBuffer(), 11 * 512 + 12), 200u);
  EXPECT_EQ(u32At(s->getBuffer(), 4 * 512 + 12), 200u);
  // Slot sizes take 2 bytes each, so entry 3 is at byte 6, while the 4-byte position of the same
  // grain is at byte 12.
  EXPECT_EQ(s->getBuffer()[18 * 512 + 6], 7);
  s->writePositions.clear();
  t.flushChangesToStream();
  EXPECT_TRUE(s->writePositions.empty());
  // A second table over the same stream sees what was written, not the memory of the first.
  CVMDKGrainTable back(s, kRead, 128, 11, 4, 18, 512);
  int64_t pos, slot;
  back.getGrainInfo(3, pos, slot);
  EXPECT_EQ(pos, 200);
  EXPECT_EQ(slot, 7);
}

TEST(GrainTable, FailedFlushKeepsTheChange) {
  auto s = makeExtent<CFaultyBufferStream>(false, 10);
  CVMDKGrainTable t(s, kReadWrite, 128, 7, 2, 0, 512);
  t.setGrainInfo(0, 128, 128);
  s->failWrites = true;
  EXPECT_THROW(t.flushChangesToStream(), basq::CIOError);
  // The table may drop its changed mark after a successful write and not before; otherwise the
  // retry below would write nothing and the entry would be lost.
  EXPECT_TRUE(t.hasUnflushedChanges());
  s->failWrites = false;
  t.flushChangesToStream();
  EXPECT_FALSE(t.hasUnflushedChanges());
}

TEST(GrainTable, ReadOnlyAndBadGeometry) {
  auto s = makeExtent(false, 10);
  CVMDKGrainTable t(s, kRead, 128, 7, 2, 0, 512);
  try {
    t.setGrainInfo(0, 128, 128);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              "Internal error: CVMDKGrainTable::setGrainInfo was called, but the table was not opened for writing.");
  }
  // A table claimed beyond the end of the file is refused before allocating.
  EXPECT_THROW(CVMDKGrainTable(s, kRead, 128, 1 << 30, 0, 0, 512), basq::CIOError);
  // 0x7FFFFFFF entries of 4 bytes come to 8589934588 bytes, which overflows 32-bit arithmetic and
  // lies far beyond the end of the file.
  EXPECT_THROW(CVMDKGrainTable(s, kRead, 128, 7, 0, 0, 0x7FFFFFFF), basq::CIOError);
  EXPECT_THROW(CVMDKGrainTable(s, kRead, 128, 7, 0, 0, 0), basq::CInvalidArgError);
}

TEST(GrainDirectory, IndexesAndTableGroups) {
  // 513 grains are one more than a table's 512 entries, so a second table is needed.
  auto s = makeExtent(false, 513);  // two tables
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  EXPECT_EQ(d->getTableCount(), 2);
  EXPECT_FALSE(d->getHaveSlotSizeInfo());
  int64_t pos, slot;
  // Grain 600 is entry 88 of table 1. It lies past the extent's 513 grains but within the table's
  // entries, and is answered without an error.
  d->getGrainInfo(600, pos, slot);
  EXPECT_EQ(cache->getCachedTableCount(), 2);  // the whole group came in
  // Integer division truncates toward zero: -511 / 512 is 0, so table 0 is fetched and then
  // refuses the entry, whereas -512 / 512 is -1 and already fails as a table index.
  EXPECT_EQ(invalidArgMessage([&] { d->getGrainInfo(-511, pos, slot); }), "Invalid grain index: -511");
  EXPECT_EQ(invalidArgMessage([&] { d->getGrainInfo(-512, pos, slot); }), "invalid table index: -1");
  EXPECT_EQ(invalidArgMessage([&] { d->getGrainTable(2); }), "invalid table index: 2");
  d = nullptr;
  EXPECT_EQ(cache->getCachedTableCount(), 0);
}

TEST(GrainDirectory, Counts) {
  EXPECT_EQ(CVMDKGrainDirectory::calcExtentGrainCount(129, 128), 2);
  // The count is rounded up without adding 127 to the capacity first, which would overflow at
  // INT64_MAX.
  EXPECT_EQ(CVMDKGrainDirectory::calcExtentGrainCount(INT64_MAX, 128), INT64_MAX / 128 + 1);
  EXPECT_EQ(CVMDKGrainDirectory::calcExtentGrainTableCount(513 * 128, 128, 512), 2);
  EXPECT_EQ(CVMDKGrainDirectory::calcExtentGrainTableCount(0, 128, 512), 0);
}

TEST(GrainDirectory, RefusesHeaderValuesThatDoNotFitTheFile) {
  auto s = makeExtent(false, 10);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  // These figures would come from a file's header, so a bad one is reported as an I/O error, even
  // zero entries, which the table's own constructor calls an invalid argument. For the first case,
  // 2^50 sectors / (128 * 512) gives 2^34 tables, and 4 bytes for each make a directory of 64 GiB.
  struct Case {
    int64_t gd, rgd, capacity, grainSize;
    int entries;
  } cases[] = {
      {6, 1, int64_t(1) << 50, 128, 512},  // a directory far larger than the file
      {1 << 30, 1, 1280, 128, 512},        // a directory beyond the end
      {6, 1, 1280, 0, 512},                // no sectors per grain
      {6, 1, 1280, 128, 0},                // no entries per table
      {6, 1, -5, 128, 512},
  };
  for (const auto& c : cases)
    EXPECT_THROW(CVMDKGrainDirectory(s, kRead, c.gd, c.rgd, c.capacity, c.grainSize, c.entries, false, cache),
                 basq::CIOError)
        << c.gd << " " << c.capacity;
}

TEST(GrainDirectory, SlotSizeDirectoryIsFoundAndChecked) {
  auto s = makeExtent(true, 10);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  {
    auto d = openDirectory(s, cache);
    EXPECT_TRUE(d->getHaveSlotSizeInfo());
    // The directory's marker is in sector 15 and the directory itself right behind it.
    EXPECT_EQ(d->getSlotDirOffsetSectors(), 16);
    EXPECT_TRUE(d->getGrainTable(0)->getSlotSizeTrackingEnabled());
  }
  // The marker's value gives the size of the directory in sectors, which is 1 here. A mismatch
  // means the directory is not accepted, and a compressed extent cannot be opened without it.
  s->getBuffer()[15 * 512] = 2;  // marker value off by one
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  try {
    openDirectory(s, cache);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Slot size directory not found in compressed VMDK.");
  }
  EXPECT_TRUE(log->contains("Found VMDK marker for basqSlotDirectory, but the slot directory size does not match "
                            "the expected value (actual: 2, expected: 1"));
}

TEST(GrainTableCache, LimitAndLeastRecentlyUsedOrder) {
  auto s = makeExtent(false, 10);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache(2);
  auto d = openDirectory(s, cache);
  // The tables are copies of the same one, since the test is about the keys. Indexes such as 100
  // do not exist in the directory; the cache takes them as they are.
  auto table = [&] { return basq::P<CVMDKGrainTable>(new CVMDKGrainTable(s, kRead, 128, 7, 2, 0, 512)); };
  cache->setCachedTable(d, 100, table());  // A
  cache->setCachedTable(d, 101, table());  // B
  // The lookup makes A the table used last, which leaves B as the oldest when C arrives.
  EXPECT_TRUE(cache->getCachedTable(d, 100));
  cache->setCachedTable(d, 102, table());  // C evicts B
  EXPECT_EQ(cache->getCachedTableCount(), 2);
  EXPECT_FALSE(cache->hasCachedTable(d, 101));
  EXPECT_TRUE(cache->hasCachedTable(d, 100));
  cache->setCachedTable(d, 100, table());  // replacing evicts nothing
  EXPECT_EQ(cache->getCachedTableCount(), 2);
  EXPECT_TRUE(cache->hasCachedTable(d, 102));
  EXPECT_FALSE(cache->getCachedTable(d, 101));

  cache->setAutoEnforceLimit(false);
  // A repeated call must not count twice: a single switch back to true further down restores the
  // limit.
  cache->setAutoEnforceLimit(false);
  for (int i = 0; i < 5; ++i) cache->setCachedTable(d, 200 + i, table());
  // The 2 tables from before plus 5 new ones, with nothing evicted while the limit is off.
  EXPECT_EQ(cache->getCachedTableCount(), 7);
  // Moves 100 ahead of 200 to 203. Switching the limit on trims the cache at once, and the two
  // used last, 100 and 204, remain.
  cache->getCachedTable(d, 100);
  cache->setAutoEnforceLimit(true);
  EXPECT_EQ(cache->getCachedTableCount(), 2);
  EXPECT_TRUE(cache->hasCachedTable(d, 100));
  EXPECT_TRUE(cache->hasCachedTable(d, 204));
  cache->clear();
  EXPECT_EQ(cache->getCachedTableCount(), 0);
}

// Three tables of an uncompressed extent: redundant copies at sectors 2, 6
// and 10, primary tables at 15, 19 and 23.
TEST(GrainTableCache, EvictionWritesAndGroupLoadsKeepCachedTables) {
  auto s = makeExtent(false, 3 * 512);
  // A limit of 2 is one less than the three tables of the group, so loading the group has to
  // evict.
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache(2);
  auto d = openDirectory(s, cache);
  // A reference to the live buffer, so the checks below see writes made later.
  const auto& b = s->getBuffer();
  ASSERT_EQ(u32At(b, 14 * 512), 15u);
  d->setGrainInfo(0, 1000, 128);  // table 0 left the cache while loading its group
  // The cache no longer holds table 0, so no later eviction could write this change; it is in both
  // copies as soon as the call returns.
  EXPECT_EQ(u32At(b, 15 * 512), 1000u);
  EXPECT_EQ(u32At(b, 2 * 512), 1000u);
  d->setGrainInfo(512, 2000, 128);  // table 1 is cached and now changed
  // Still the old value: a change to a cached table waits in memory.
  EXPECT_EQ(u32At(b, 19 * 512), 0u);
  int64_t pos, slot;
  d->getGrainInfo(0, pos, slot);  // reloads the group around the changed table 1
  EXPECT_EQ(pos, 1000);
  d->getGrainInfo(512, pos, slot);
  EXPECT_EQ(pos, 2000);  // never replaced by the stale copy in the file
  EXPECT_EQ(u32At(b, 19 * 512), 2000u);  // written when it was evicted
  EXPECT_EQ(u32At(b, 6 * 512), 2000u);
}

TEST(GrainTableCache, FailedEvictionWriteIsThrownByTheNextFlush) {
  auto s = makeExtent<CFaultyBufferStream>(false, 513);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache(1);
  auto d = openDirectory(s, cache);
  int64_t pos, slot;
  // Brings in both tables, but with a limit of 1 the requested table 1 is the one that stays.
  d->getGrainInfo(512, pos, slot);
  d->setGrainInfo(512, 2000, 128);
  s->failWrites = true;
  {
    basq::P<basq::CLogCapture> log = new basq::CLogCapture;
    // The caller asked for table 0 and must not get an error about table 1. The failure is logged
    // and kept for the next flush.
    d->getGrainInfo(0, pos, slot);  // evicts the changed table 1; its write fails
    EXPECT_TRUE(log->contains("Writing an evicted VMDK grain table failed"));
  }
  // Writes work again, so the error thrown by the flush is the one kept from the eviction and not
  // a new one.
  s->failWrites = false;
  try {
    d->flushChangesToStream();
    FAIL() << "the lost write was not reported";
  } catch (const basq::CIOError& e) {
    EXPECT_EQ(e.getMessage(), "injected write failure");
  }
  // The kept error is thrown once and then cleared.
  EXPECT_NO_THROW(d->flushChangesToStream());
}

TEST(GrainDirectory, DestructionWritesTablesInOrderAndLeavesNoKey) {
  auto s = makeExtent<CFaultyBufferStream>(false, 3 * 512);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  // The changes are made in tables 2, 0 and 1, on purpose not in the order of their indexes.
  d->setGrainInfo(1030, 300, 128);
  d->setGrainInfo(5, 100, 128);
  d->setGrainInfo(600, 200, 128);
  s->writePositions.clear();
  d = nullptr;
  // Written by table index, each primary copy before its redundant one: 15 and 2, 19 and 6, 23 and
  // 10.
  EXPECT_EQ(s->writePositions, (std::vector<int64_t>{15 * 512, 2 * 512, 19 * 512, 6 * 512, 23 * 512, 10 * 512}));
  EXPECT_EQ(cache->getCachedTableCount(), 0);
}

TEST(GrainDirectory, TablesLeaveTheCacheEvenWhenTheirWriteFails) {
  auto s = makeExtent<CFaultyBufferStream>(false, 10);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  auto d = openDirectory(s, cache);
  d->setGrainInfo(0, 100, 128);
  s->failWrites = true;
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  // The destructor must not throw, so the failed write ends up in the log. The table has to leave
  // the cache all the same, or the cache would keep an entry for a directory that is gone.
  d = nullptr;
  EXPECT_EQ(cache->getCachedTableCount(), 0);
  EXPECT_TRUE(log->contains("Exception in destructor ignored"));
}
