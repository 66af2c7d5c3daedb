#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strxtest/MemoryStorage.h"
#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/DataBasedGarbageCollector.h"
#include "strx/DataItemDiffData.h"
#include "strx/EngineErrors.h"

namespace strx {
namespace {

using basq::CTime;
using basq::P;
using basq::String;
using basq::TBuffer;
using strxtest::CMemoryBackupStorage;

String itemID(int n) { return String("10-10000-4-5-QUFB-1-") + basq::toString(n); }

// A head (whose header names the base), with its store time.
void putHead(CMemoryBackupStorage& s, const String& id, const String& base, int64_t storedAt) {
  CDataItemHeader h;
  h.setBaseDataItemID(base);
  s.now = CTime::fromMicros(storedAt);
  s.put(String("D-") + id + "-H", strxtest::bytesText(strxtest::storedBytes([&](auto& o) { h.store(o); })));
}

void putFile(CMemoryBackupStorage& s, const String& name, int64_t storedAt) {
  s.now = CTime::fromMicros(storedAt);
  s.put(name, "x");
}

template <class C>
P<C> resumed(CMemoryBackupStorage* storage, const C& c) {
  TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { c.storeState(o); });
  strxtest::InBytes in(state);
  return new C(storage, in.in);
}

// Runs the collector to its end, resuming it from its state after every
// step when asked.
template <class C>
int runToEnd(CMemoryBackupStorage* storage, P<C>& c, bool resume) {
  int steps = 0;
  while (!c->isFinished()) {
    if (resume) c = resumed(storage, *c);
    c->work();
    if (++steps > 10000) throw basq::CError("the collector does not end");
  }
  return steps;
}

TEST(DataBasedGarbageCollector, DeletesUnlinkedItemsStoredBeforeTheCutOff) {
  const int64_t cutOff = 5000000;
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed at every step" : "straight");
    P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
    putHead(*s, itemID(1), String(), cutOff - 1);  // just before: goes
    putHead(*s, itemID(2), String(), cutOff);      // at the cut-off: stays
    putHead(*s, itemID(3), String(), 10);          // old, but a revision refers to it
    putFile(*s, String("D-") + itemID(3) + "-LF-Zm9sZGVy-1", cutOff + 100);
    putFile(*s, String("D-") + itemID(4) + "-P-1-1", 20);  // parts without a head: go
    putFile(*s, String("D-") + itemID(4) + "-P-1-2", 30);
    putHead(*s, itemID(5), String(), 10);  // old, with one part after the cut-off
    putFile(*s, String("D-") + itemID(5) + "-P-3-1", cutOff + 1);
    putHead(*s, itemID(6), String(), 10);  // another item depends on it
    putFile(*s, String("D-") + itemID(6) + "-LD-" + itemID(9), 10);
    P<CDataBasedGarbageCollector> gc(new CDataBasedGarbageCollector(s.get(), CTime::fromMicros(cutOff)));
    runToEnd(s.get(), gc, resume);
    std::vector<std::string> want = {"D-" + itemID(2).toUTF8() + "-H",
                                     "D-" + itemID(3).toUTF8() + "-H",
                                     "D-" + itemID(3).toUTF8() + "-LF-Zm9sZGVy-1",
                                     "D-" + itemID(5).toUTF8() + "-H",
                                     "D-" + itemID(5).toUTF8() + "-P-3-1",
                                     "D-" + itemID(6).toUTF8() + "-H",
                                     "D-" + itemID(6).toUTF8() + "-LD-" + itemID(9).toUTF8()};
    EXPECT_EQ(s->names(), want);
  }
}

TEST(DataBasedGarbageCollector, EmptyStorageStatesAndBadTypes) {
  P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
  P<CDataBasedGarbageCollector> gc(new CDataBasedGarbageCollector(s.get(), CTime::fromMicros(1)));
  gc->work();
  EXPECT_TRUE(gc->isFinished());

  // A version 1 record in step 2 resumes in step 4 (deleting), and drops
  // the string behind the grouper.
  putHead(*s, itemID(1), String(), 1);
  TBuffer<unsigned char> v1 = strxtest::storedBytes([&](basq::CDataOutStream& o) {
    o.writeUInt8(1).writeInt64(100).writeUInt8(2);
    o.writeString(String()).writeTime(CTime());  // the test storage's enumeration: a fresh one
    CDataBasedFileGrouper(s->createDataBasedFileEnum().get()).storeState(o);
    o.writeString(u"dropped");
  });
  {
    strxtest::InBytes in(v1);
    gc = new CDataBasedGarbageCollector(s.get(), in.in);
    EXPECT_EQ(in.in.getRemaining(), 0);
  }
  EXPECT_FALSE(gc->isFinished());
  // Step 4 deletes the grouper's current item (none yet: an empty ID
  // deletes nothing), then the walk goes on.
  runToEnd(s.get(), gc, false);
  EXPECT_TRUE(s->names().empty());

  TBuffer<unsigned char> v3 = v1;
  v3[0] = 3;
  strxtest::InBytes in3(v3);
  EXPECT_THROW(CDataBasedGarbageCollector(s.get(), in3.in), CStreamFormatError);
}

TEST(DataBasedFileGrouper, GroupsAndResumes) {
  P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
  putHead(*s, itemID(1), String(), 1);
  putFile(*s, String("D-") + itemID(1) + "-P-1-1", 2);
  putHead(*s, itemID(2), String(), 3);
  P<CDataBasedFileGrouper> g(new CDataBasedFileGrouper(s->createDataBasedFileEnum().get()));
  ASSERT_TRUE(g->nextDataItem());
  EXPECT_EQ(g->getCurrDataItemID().toString(), itemID(1));
  ASSERT_EQ(g->getCurrDescs().size(), 2u);
  EXPECT_EQ(g->getCurrDescs()[1].getStoreTime().toMicros(), 2);
  // Resumed with the next item's head pending.
  TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& o) {
    g->getEnum()->storeState(o);
    g->storeState(o);
  });
  strxtest::InBytes in(state);
  P<IDataBasedFileEnum> e = s->createDataBasedFileEnum(in.in);
  g = new CDataBasedFileGrouper(e.get(), in.in);
  ASSERT_TRUE(g->nextDataItem());
  EXPECT_EQ(g->getCurrDataItemID().toString(), itemID(2));
  EXPECT_EQ(g->getCurrDescs()[0].getStoreTime().toMicros(), 3);
  EXPECT_FALSE(g->nextDataItem());

  TBuffer<unsigned char> bad = strxtest::storedBytes([&](basq::CDataOutStream& o) { g->storeState(o); });
  bad[0] = 2;
  strxtest::InBytes badIn(bad);
  try {
    CDataBasedFileGrouper r(e.get(), badIn.in);
    ADD_FAILURE();
  } catch (const CStreamFormatError& ex) {
    EXPECT_EQ(ex.getMessage(), String("Invalid state data version for CDataBasedFileGrouper"));
  }
}

TEST(DataItemGarbageCollector, FollowsBasesOfDeletedItemsOnly) {
  struct Case {
    const char* what;
    bool followBases;
    bool resume;
    std::vector<std::string> left;
  };
  // A chain 1 -> 2 -> 3 (1's base is 2), each base with the link of the
  // item built on it; 4 is also built on 3.
  auto setUp = [](CMemoryBackupStorage& s, bool withFour) {
    putHead(s, itemID(1), itemID(2), 10);
    putHead(s, itemID(2), itemID(3), 10);
    putFile(s, String("D-") + itemID(2) + "-LD-" + itemID(1), 10);
    putHead(s, itemID(3), String(), 10);
    putFile(s, String("D-") + itemID(3) + "-LD-" + itemID(2), 10);
    if (withFour) {
      putHead(s, itemID(4), itemID(3), 10);
      putFile(s, String("D-") + itemID(3) + "-LD-" + itemID(4), 10);
    }
  };
  for (const Case& c : std::vector<Case>{{"follow", true, false, {}}, {"follow, resumed", true, true, {}},
                                         {"given item only", false, false, {"2", "3"}}}) {
    SCOPED_TRACE(c.what);
    P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
    setUp(*s, false);
    P<CDataItemGarbageCollector> gc(new CDataItemGarbageCollector(s.get(), itemID(1), c.followBases));
    runToEnd(s.get(), gc, c.resume);
    std::vector<std::string> heads;
    for (const auto& n : s->names())
      if (n.size() > 2 && n.substr(n.size() - 2) == "-H") heads.push_back(n.substr(n.size() - 3, 1));
    EXPECT_EQ(heads, c.left);
  }
  // An item still in use stays, and so does the base that it uses.
  P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
  setUp(*s, true);
  P<CDataItemGarbageCollector> gc(new CDataItemGarbageCollector(s.get(), itemID(1), true));
  runToEnd(s.get(), gc, false);
  EXPECT_FALSE(s->has(String("D-") + itemID(2) + "-H"));
  EXPECT_TRUE(s->has(String("D-") + itemID(3) + "-H"));
  EXPECT_TRUE(s->has(String("D-") + itemID(4) + "-H"));
}

TEST(DataItemGarbageCollector, CyclesMissingHeadsAndStates) {
  // Two items that name each other as base, without links (a damaged
  // storage): both go, and the collector ends.
  P<CMemoryBackupStorage> s(new CMemoryBackupStorage());
  putHead(*s, itemID(1), itemID(2), 10);
  putHead(*s, itemID(2), itemID(1), 10);
  P<CDataItemGarbageCollector> gc(new CDataItemGarbageCollector(s.get(), itemID(1), true));
  EXPECT_LT(runToEnd(s.get(), gc, false), 20);
  EXPECT_TRUE(s->names().empty());

  // Each other's base with their links: neither is orphaned, nothing goes.
  s = new CMemoryBackupStorage();
  putHead(*s, itemID(1), itemID(2), 10);
  putFile(*s, String("D-") + itemID(2) + "-LD-" + itemID(1), 10);
  putHead(*s, itemID(2), itemID(1), 10);
  putFile(*s, String("D-") + itemID(1) + "-LD-" + itemID(2), 10);
  gc = new CDataItemGarbageCollector(s.get(), itemID(1), true);
  EXPECT_LT(runToEnd(s.get(), gc, false), 20);
  EXPECT_EQ(s->names().size(), 4u);

  // A missing head: nothing deleted, the next queued ID follows.
  s = new CMemoryBackupStorage();
  putFile(*s, String("D-") + itemID(7) + "-P-1-1", 10);
  gc = new CDataItemGarbageCollector(s.get(), itemID(7), true);
  runToEnd(s.get(), gc, false);
  EXPECT_TRUE(s->has(String("D-") + itemID(7) + "-P-1-1"));

  // The base that the header and the deletion both report is queued once.
  s = new CMemoryBackupStorage();
  putHead(*s, itemID(1), itemID(2), 10);
  putHead(*s, itemID(2), String(), 10);
  putFile(*s, String("D-") + itemID(2) + "-LD-" + itemID(1), 10);
  gc = new CDataItemGarbageCollector(s.get(), itemID(1), true);
  runToEnd(s.get(), gc, false);
  int deletions = 0;
  for (const auto& line : s->log)
    if (line.rfind("deleteOrphaned " + itemID(2).toUTF8(), 0) == 0) ++deletions;
  EXPECT_EQ(deletions, 1);

  TBuffer<unsigned char> state = strxtest::storedBytes([&](auto& o) { gc->storeState(o); });
  state[0] = 2;
  strxtest::InBytes in(state);
  EXPECT_THROW(CDataItemGarbageCollector(s.get(), in.in), CStreamFormatError);
}

}  // namespace
}  // namespace strx
