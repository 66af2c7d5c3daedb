// ID cache: lookups, expiry and completeness at explicit times.

#include <gtest/gtest.h>

#include <thread>

#include "skyvault/IDCache.h"

using basq::CTime;
using basq::CTimeSpan;
using basq::String;
using skyvault::CIDCache;

namespace {
// A fixed base time, so no result depends on the clock. Steps may go back from it: at(-1000) is
// 1'799'999'000'000'000 microseconds, still a valid time.
const CTime t0 = CTime::fromMicros(1'800'000'000'000'000);
CTime at(int64_t seconds) { return t0 + CTimeSpan::fromSeconds(seconds); }
}  // namespace

// Expiry shows here only through garbageCollect, as the lookup used does not check it. Every row
// gets a fresh entry, so no row sees what another stored.
TEST(IDCache, EntryLookupsAtExplicitTimes) {
  // Each row: steps on one entry with a lifetime of 300 s, then the answer for "b" at a time.
  struct Step {
    char op;  // s store, d deleted, u unknown, c complete, g collect
    const char* name;
    const char* id;
    int64_t time;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int64_t lookupTime;
    const char* expected;
  };
  // Expiry is step time plus 300 and the end is exclusive: stored at 0, "b" is there at 299 and
  // gone at 300. Storing again at 200 moves the end to 500, so 450 still finds ID2. Completing at
  // 100 moves the known child's end from 300 to 400, so 350 finds ID1. In the last row the child
  // ended at -700 and is collected, but the entry is complete until 300, so the answer is "--" and
  // not "".
  const std::vector<Case> cases = {
      {"nothing known", {}, 0, ""},
      {"stored, before expiry", {{'s', "b", "ID1", 0}}, 299, "ID1"},
      {"stored, at expiry", {{'s', "b", "ID1", 0}}, 300, ""},
      {"stored again later moves expiry", {{'s', "b", "ID1", 0}, {'s', "b", "ID2", 200}}, 450, "ID2"},
      {"complete, never stored", {{'c', "", "", 0}}, 10, "--"},
      {"complete lapses", {{'c', "", "", 0}}, 300, ""},
      {"complete, expired child of complete entry", {{'s', "b", "ID1", 0}, {'c', "", "", 100}}, 350, "ID1"},
      {"complete gives old children the listing's expiry", {{'s', "b", "ID1", -1000}, {'c', "", "", 0}}, 299, "ID1"},
      {"unknown on complete entry", {{'c', "", "", 0}, {'u', "x", "", 0}}, 10, ""},
      {"unknown forgets name", {{'s', "b", "ID1", 0}, {'u', "b", "", 0}}, 10, ""},
      {"deleted on incomplete entry", {{'d', "b", "", 0}}, 10, "--"},
      {"deleted expires", {{'d', "b", "", 0}}, 300, ""},
      {"markers are stored as given", {{'s', "b", "-c-", 0}}, 10, "-c-"},
      {"case matters", {{'s', "B", "IDB", 0}}, 10, ""},
      {"expired child of still complete entry", {{'c', "", "", 0}, {'s', "b", "ID1", -1000}}, 10, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    basq::P<CIDCache::CParentEntry> e = new CIDCache::CParentEntry(CTimeSpan::fromSeconds(300), CIDCache::mutexNormal);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 's': e->storeChildID(s.name, s.id, at(s.time)); break;
        case 'd': e->markChildDeleted(s.name, at(s.time)); break;
        case 'u': e->markChildUnknown(s.name); break;
        case 'c': e->setCompleteAndUpToDate(at(s.time)); break;
      }
    }
    // Must run before the lookup, which would otherwise return an expired ID as if it were
    // current.
    e->garbageCollect(at(c.lookupTime));
    // An empty answer means that nothing is known, while "--" means that the child is known not to
    // exist.
    EXPECT_EQ(c.expected, e->getChildIDWithoutExpirationCheck("b").toUTF8());
  }
}

// An invalid lifetime acts like zero: what is stored at 5 also expires at 5. A collection at 4
// leaves it, the one at 5 removes both the child and the completeness.
TEST(IDCache, ZeroAndInvalidLifetimesLapseAtTheNextCollection) {
  for (CTimeSpan lifetime : {CTimeSpan::fromMicros(0), CTimeSpan::invalid()}) {
    basq::P<CIDCache::CParentEntry> e = new CIDCache::CParentEntry(lifetime, CIDCache::mutexSemaphore);
    e->storeChildID("a", "IDA", at(5));
    e->setCompleteAndUpToDate(at(5));
    e->garbageCollect(at(4));
    EXPECT_EQ("IDA", e->getChildIDWithoutExpirationCheck("a").toUTF8());
    // "x" was never stored, so this "--" comes from the completeness alone.
    EXPECT_EQ("--", e->getChildIDWithoutExpirationCheck("x").toUTF8());
    e->garbageCollect(at(5));
    EXPECT_EQ("", e->getChildIDWithoutExpirationCheck("a").toUTF8());
    EXPECT_FALSE(e->isComplete());
  }
}

TEST(IDCache, CacheOperationsAndMarkers) {
  basq::P<CIDCache> cache = new CIDCache(CTimeSpan::fromSeconds(300), CIDCache::mutexSemaphore);
  // Read before the stores, so their expiry lies slightly after now + 300 s. The lookup at 301 s
  // leaves them up to a second to run.
  const CTime now = CTime::now();
  EXPECT_EQ("", cache->getUpToDateChildID("P", "a", now).toUTF8());
  cache->storeChildID("P", "a", "IDA");
  cache->storeChildID("P", "A", "IDUPPER");
  // Names differing only in case are separate children, and the second store must not replace the
  // first.
  EXPECT_EQ("IDA", cache->getUpToDateChildID("P", "a", now).toUTF8());
  EXPECT_EQ("IDUPPER", cache->getUpToDateChildID("P", "A", now).toUTF8());
  // A store is timed from the present: gone one lifetime later.
  EXPECT_EQ("", cache->getUpToDateChildID("P", "a", now + CTimeSpan::fromSeconds(301)).toUTF8());
  cache->markChildDeleted("P", "gone");
  EXPECT_EQ("--", cache->getUpToDateChildID("P", "gone", CTime::now()).toUTF8());
  cache->markChildUnknown("P", "gone");
  EXPECT_EQ("", cache->getUpToDateChildID("P", "gone", CTime::now()).toUTF8());
  EXPECT_TRUE(cache->getParentEntry(""));
  EXPECT_EQ(cache->getParentEntry("P").get(), cache->getParentEntry("P").get());

  // These texts have a meaning of their own as child IDs, so none may serve as a parent ID,
  // neither for fetching an entry nor for storing below one.
  for (const char* marker : {"--", "-x-", "-c-"}) {
    SCOPED_TRACE(marker);
    try {
      cache->getParentEntry(marker);
      FAIL();
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(std::string::npos, e.getMessage().toUTF8().find(std::string("sParentID cannot be '") + marker + "'"));
    }
    EXPECT_THROW(cache->storeChildID(marker, "a", "b"), basq::CInvalidArgError);
    // The second argument decides only about the empty ID, as the checks after the loop show; a
    // marker is refused with either value.
    EXPECT_FALSE(CIDCache::isValidID(marker, true));
    EXPECT_FALSE(CIDCache::isValidID(marker, false));
  }
  EXPECT_TRUE(CIDCache::isValidID("", true));
  EXPECT_FALSE(CIDCache::isValidID("", false));
  // A lone dash passes, so the markers are matched as whole texts and not by their first
  // character.
  EXPECT_TRUE(CIDCache::isValidID("-", false));
  EXPECT_TRUE(CIDCache::isValidID("0B7x", false));
}

// Twenty rounds with a new parent ID each give the race between lookup and creation twenty chances
// to show.
TEST(IDCache, ThreadsAskingForOneNewParentGetOneEntry) {
  basq::P<CIDCache> cache = new CIDCache(CTimeSpan::fromSeconds(300), CIDCache::mutexNormal);
  for (int round = 0; round < 20; ++round) {
    const String id = String("parent") + basq::toString(int64_t(round));
    // Each thread writes its own element, so no lock is needed, and the elements are read after
    // all threads are joined. The raw pointers are compared and never followed.
    std::vector<CIDCache::CParentEntry*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] { seen[i] = cache->getParentEntry(id).get(); });
    for (auto& t : threads) t.join();
    for (auto* e : seen) EXPECT_EQ(seen[0], e);
  }
}
