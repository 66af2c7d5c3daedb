/*
 * Fills small storages through GCWorld, lets the garbage collectors work on them and compares the
 * file names left over with an expected set. A collector is driven by calling work() until
 * isFinished(). In the resumed variants its state is written to a buffer after each step and a new
 * collector is built from those bytes, so whatever it needs later must be in the state or in the
 * objects handed to it again. Other tests cover run status caching, hint-driven collection, the
 * analyzer's choice of files and the loading of stored states.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GCTestWorld.h"
#include "basq/Log.h"
#include "strx/BackupRunStatusProvider.h"
#include "strx/FolderBasedGarbageCollector.h"
#include "strx/GarbageCollector.h"
#include "strx/ReadOnlyStorage.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using chesttest::GCWorld;
using Names = std::set<std::string>;

// Builds the name that GCWorld::part gives the uploaded file, so the size rule here must stay
// equal to the one there: the last part of a full or diff index has 100, the last part of a
// deletion marker 0, and a part that is not the last -1. If the two differ, the comparisons of
// name sets fail although the collector did nothing wrong.
std::string partName(const std::string& folder, int64_t run, int32_t num, FolderIndexFileType type, bool last) {
  return "F-" + CFolderIndexFileID(String(folder), run, num, type, last,
                                   last && type != folderIndexFileTypeDeleted ? 100 : (last ? 0 : -1))
                    .toString()
                    .toUTF8();
}
std::string fullName(const std::string& f, int64_t run) { return partName(f, run, 0, folderIndexFileTypeFull, true); }
std::string diffName(const std::string& f, int64_t run) { return partName(f, run, 0, folderIndexFileTypeDiff, true); }
std::string markerName(const std::string& f, int64_t run) {
  return partName(f, run, 0, folderIndexFileTypeDeleted, true);
}
// A link is filed under what is used, with the user's revision at the end. So a data item link
// begins with D- and the item, a batch link with F- and the batch, and neither begins with the
// name of the revision that needs it.
std::string itemLink(const std::string& item, const std::string& rev) { return "D-" + item + "-LF-" + rev; }
std::string batchLink(const std::string& batch, const std::string& rev) { return "F-" + batch + "-LF-" + rev; }

basq::TBuffer<unsigned char> stateOf(const std::function<void(basq::CDataOutStream&)>& store) {
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  store(out);
  return s.getBuffer();
}

// Runs a folder collector over every folder to its end; with resume, it
// is stored and rebuilt from its state after every step.
void collectFolders(GCWorld& w, basq::CTime cutOff, bool resume) {
  // The status provider is created once and handed to each rebuilt collector, so run statuses it
  // has cached carry over between steps and are not part of the stored state.
  P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.target()));
  P<CFolderBasedGarbageCollector> gc(
      new CFolderBasedGarbageCollector(w.target(), runs, cutOff, w.keys(), String(), false));
  // The step limit turns a collector that never finishes into a failure instead of a hang.
  // ASSERT_LT returns from the function it stands in, which is why this helper returns void; the
  // calling test goes on after it and compares names anyway.
  for (int steps = 0; !gc->isFinished(); ++steps) {
    ASSERT_LT(steps, 10000);
    gc->work();
    if (!resume) continue;
    basq::TBuffer<unsigned char> state = stateOf([&](basq::CDataOutStream& out) { gc->storeState(out); });
    basq::CBufferStream in(&state);
    basq::CDataInStream data(in);
    // The cut-off, the folder string and the flag of the first constructor are not passed again.
    // The buffer and streams die at the end of this loop pass, so the constructor has to read what
    // it needs before it returns.
    gc = new CFolderBasedGarbageCollector(w.target(), runs, w.keys(), &data);
  }
}

// One scenario: build stores files at chosen times, cutOff is in seconds on the same scale as
// GCWorld::at, and the returned set has to match the remaining names exactly, so a file too many
// fails just like one too few.
struct Table {
  const char* name;
  int64_t cutOff;
  // Fills the world; gives back what must survive.
  std::function<Names(GCWorld&)> build;
};

// The scenarios turn on the keep run of a folder: the run of its newest full revision that was
// stored before the cut-off and whose run counts as ended. Index parts of older runs go with their
// links, while parts from the keep run on stay. Storage time decides which revisions are
// candidates and run number decides which are older, so both matter when a scenario is changed.
const Table kTables[] = {
    {"revisions before the keep run go with their links and their batch", 35,
     [](GCWorld& w) {
       // With cut-off 35, revision 3 (full, stored at 30) is the newest full one before it and
       // becomes the keep run. Revisions 1 and 2 go with their item links, and so does batch 0 of
       // run 1. Revision 4, stored at 40, stays because it is newer. The batch has no link file,
       // as a revision gets none for its own batches.
       const std::string a = w.folder("C:\\A");
       for (int r = 1; r <= 4; ++r) w.run(r, 2);
       w.at(10);
       w.batch(a, 1, 0);
       w.full(a, 1, {GCWorld::inItem(GCWorld::item(1)), GCWorld::inBatch(GCWorld::batchID(a, 1, 0))});
       w.at(20);
       w.diff(a, 2, {GCWorld::inItem(GCWorld::item(2))});
       w.at(30);
       w.full(a, 3, {GCWorld::inItem(GCWorld::item(3))});
       w.at(40);
       w.diff(a, 4, {GCWorld::inItem(GCWorld::item(4))});
       return Names{fullName(a, 3), diffName(a, 4), itemLink(GCWorld::item(3), GCWorld::rev(a, 3)),
                    itemLink(GCWorld::item(4), GCWorld::rev(a, 4))};
     }},
    {"a newest complete revision of an open run keeps the revisions after the ended one", 35,
     [](GCWorld& w) {
       // Revision 3 is the newest full one before 35, but its run is open, so the search falls
       // back to revision 2, whose legacy run counts as ended. Keep run 2 then removes revision 1
       // and its item link and leaves 2, 3 and 4.
       const std::string a = w.folder("C:\\A");
       w.run(1, 2);
       w.run(2, 3);  // a run of the older layout counts as ended
       w.run(3, 1);
       w.run(4, 2);
       w.at(10);
       w.full(a, 1, {GCWorld::inItem(GCWorld::item(1))});
       w.at(20);
       w.full(a, 2);
       w.at(30);
       w.full(a, 3);
       w.at(40);
       w.diff(a, 4);
       return Names{fullName(a, 2), fullName(a, 3), diffName(a, 4)};
     }},
    {"a revision stored exactly at the cut-off is no candidate", 35,
     [](GCWorld& w) {
       // Being a candidate needs a time strictly before the cut-off. Revision 3 is stored at
       // exactly 35, so revision 1 from time 10 is the newest candidate and becomes the keep run,
       // and nothing is older than it. With "at or before" instead, revision 1 and its link would
       // go.
       const std::string a = w.folder("C:\\A");
       for (int r = 1; r <= 4; ++r) w.run(r, 2);
       w.at(10);
       w.full(a, 1, {GCWorld::inItem(GCWorld::item(1))});
       w.at(35);
       w.full(a, 3);
       w.at(40);
       w.diff(a, 4);
       return Names{fullName(a, 1), fullName(a, 3), diffName(a, 4), itemLink(GCWorld::item(1), GCWorld::rev(a, 1))};
     }},
    {"deletion markers go when no older file of their folder is left", 25,
     [](GCWorld& w) {
       // A marker depends on the other files of its folder and not on the cut-off: E's marker is
       // stored at 30, after cut-off 25, and still goes because no file of an older run stands
       // before it. In D, revision 2 is the keep run, so revision 1 goes while the marker of run 3
       // still has revision 2 below it.
       const std::string b = w.folder("C:\\B"), c = w.folder("C:\\C"), d = w.folder("C:\\D"), e = w.folder("C:\\E");
       for (int r = 1; r <= 3; ++r) w.run(r, 2);
       w.at(10);
       w.deleted(b, 2);  // alone
       w.full(c, 1);
       w.full(d, 1);
       w.at(20);
       w.full(d, 2);
       w.at(30);
       w.deleted(c, 2);  // an older file stays
       w.deleted(d, 3);  // the older file goes in this pass, the marker stays
       w.deleted(e, 1);  // the oldest file, after the cut-off
       w.full(e, 2);
       return Names{fullName(c, 1), markerName(c, 2), fullName(d, 2), markerName(d, 3), fullName(e, 2)};
     }},
    {"a batch that another revision's link names stays", 35,
     [](GCWorld& w) {
       const std::string a = w.folder("C:\\A");
       for (int r = 1; r <= 3; ++r) w.run(r, 2);
       // Both batches belong to revision 1, which goes because revision 3 is the keep run.
       // Revision 3 also uses batch 0, and since that batch is of another revision, GCWorld::part
       // stores a link for it. Batch 1 has no such link and goes with its revision.
       const std::string kept = GCWorld::batchID(a, 1, 0), gone = GCWorld::batchID(a, 1, 1);
       w.at(10);
       w.batch(a, 1, 0);
       w.batch(a, 1, 1);
       w.full(a, 1, {GCWorld::inBatch(kept), GCWorld::inBatch(gone)});
       w.at(30);
       w.full(a, 3, {GCWorld::inBatch(kept)});
       return Names{"F-" + kept, batchLink(kept, GCWorld::rev(a, 3)), fullName(a, 3)};
     }},
    {"every batch of a kept revision stays, whatever its number", 25,
     [](GCWorld& w) {
       // Cut-off 25 leaves revision 1 as the newest candidate, so it is the keep run and its
       // batches 0 and 1 stay even though no link file names them. Revision 3 comes at 30, too
       // late to replace it.
       const std::string a = w.folder("C:\\A");
       for (int r = 1; r <= 3; ++r) w.run(r, 2);
       w.at(10);
       w.batch(a, 1, 0);
       w.batch(a, 1, 1);
       w.full(a, 1, {GCWorld::inBatch(GCWorld::batchID(a, 1, 0)), GCWorld::inBatch(GCWorld::batchID(a, 1, 1))});
       w.at(30);
       w.full(a, 3);
       return Names{fullName(a, 1), "F-" + GCWorld::batchID(a, 1, 0), "F-" + GCWorld::batchID(a, 1, 1),
                    fullName(a, 3)};
     }},
    {"batches of the newest revision stay without parts; older ones wait for a newer complete one", 35,
     [](GCWorld& w) {
       // The two folders differ in what follows the batch that has no index part. In A, the newest
       // complete revision is 1, older than the batch of run 2, so the batch may still belong to
       // unfinished work and stays. In B, complete revision 3 is newer than the batch of run 1, so
       // the batch goes.
       const std::string a = w.folder("C:\\A"), b = w.folder("C:\\B");
       for (int r = 1; r <= 3; ++r) w.run(r, 2);
       w.at(10);
       w.full(a, 1);
       w.batch(a, 2, 0);  // an interrupted run's batch, and no complete revision after it
       w.batch(b, 1, 0);  // no part of run 1 left, and revision 3 is complete
       w.at(30);
       w.full(b, 3);
       return Names{fullName(a, 1), "F-" + GCWorld::batchID(a, 2, 0), fullName(b, 3)};
     }},
};

TEST(GarbageCollector, FolderTablesGiveTheSurvivorsAlsoWhenResumedAtEveryStep) {
  for (const Table& t : kTables) {
    for (int variant = 0; variant < 3; ++variant) {
      // The local storage in one go and resumed, and the in-memory one resumed.
      const bool resume = variant > 0, inMemory = variant == 2;
      SCOPED_TRACE(std::string(t.name) + (resume ? ", resumed" : "") + (inMemory ? ", in memory" : ""));
      // Each variant needs its own world because collecting empties it. GCWorld also sets the
      // process-wide clock and resets it in its destructor, so a world must be gone before the
      // next one is made, as the scope of this loop ensures.
      GCWorld w(inMemory);
      const Names expected = t.build(w);
      collectFolders(w, GCWorld::time(t.cutOff), resume);
      EXPECT_EQ(w.names(), expected);
    }
  }
}

TEST(GarbageCollector, PlantedIDsInAnIndexPartDeleteNothingOfTheirFolder) {
  for (const char* planted : {"../../index", "F-x-1-B-0/../y"}) {
    for (bool asBatch : {false, true}) {
      SCOPED_TRACE(std::string(planted) + (asBatch ? " as batch" : " as data item"));
      GCWorld w;
      const std::string a = w.folder("C:\\A"), b = w.folder("C:\\B");
      for (int r = 1; r <= 3; ++r) w.run(r, 2);
      w.at(10);
      // The last argument turns off the automatic links, which would otherwise be uploaded under
      // the planted ID. The link of valid item 1 is added by hand below. It comes first in the
      // part, so its survival shows that the IDs are checked before the folder loses a file.
      w.part(a, 1, 0, folderIndexFileTypeFull, true,
             {GCWorld::inItem(GCWorld::item(1)), asBatch ? GCWorld::inBatch(planted) : GCWorld::inItem(planted)},
             false);
      w.storage->uploadFolderRevisionToDataItemLink(String(GCWorld::rev(a, 1)), String(GCWorld::item(1)));
      w.full(b, 1, {GCWorld::inItem(GCWorld::item(2))});
      w.at(30);
      w.full(a, 3);
      w.full(b, 3);
      const Names before = w.names();
      basq::CLogCapture log;
      collectFolders(w, GCWorld::time(35), false);
      // Folder A must come out unchanged, its old revision 1 included, although revision 3 would
      // be its keep run. B loses revision 1 and the link as usual, which shows that the error ends
      // the work on one folder and not the whole pass.
      Names expected = before;
      // The other folder is collected as usual.
      expected.erase(fullName(b, 1));
      expected.erase(itemLink(GCWorld::item(2), GCWorld::rev(b, 1)));
      EXPECT_EQ(w.names(), expected);
      EXPECT_TRUE(log.contains(String("Error during garbage collection of folder '" + a + "'. Continuing with next folder."),
                               basq::LogError));
    }
  }
}

TEST(GarbageCollector, APartGoneMidPassIsSkippedWithAWarning) {
  GCWorld w;
  const std::string a = w.folder("C:\\A");
  for (int r = 1; r <= 3; ++r) w.run(r, 2);
  w.at(10);
  w.full(a, 1, {GCWorld::inItem(GCWorld::item(1))});
  w.at(20);
  w.diff(a, 2, {GCWorld::inItem(GCWorld::item(2))});
  w.at(30);
  w.full(a, 3);
  P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.storage));
  P<CFolderBasedGarbageCollector> gc(
      new CFolderBasedGarbageCollector(w.storage, runs, GCWorld::time(35), w.keys(), String(), false));
  gc->work();  // the to-do item
  gc->work();  // the folder's files are listed
  // The part is removed between listing and reading, so the collector holds the ID of a file the
  // storage no longer has. Deleting it before the second step would keep it out of the list and
  // test nothing.
  w.storage->deleteStorageFile(String(fullName(a, 1)), false);
  basq::CLogCapture log;
  while (!gc->isFinished()) gc->work();
  // The message carries the ID without its F- prefix, hence substr(2). The link of item 1 stays
  // because the part that names the item can no longer be read; revision 2 is still read and goes
  // with its own link.
  EXPECT_TRUE(log.contains(String("Folder index part '" + fullName(a, 1).substr(2) +
                                  "' was deleted by someone else during garbage collection."),
                           basq::LogWarning));
  // Its link stays; the next part is collected.
  EXPECT_EQ(w.names(), (Names{fullName(a, 3), itemLink(GCWorld::item(1), GCWorld::rev(a, 1))}));
  EXPECT_EQ(gc->getLastFolderKeepRunID(), 3);
}

// The analyzer decides over all of a folder's files at once; its decisions
// are those of the rules for one batch or marker at a time.
TEST(GarbageCollector, TheAnalyzersListsFollowTheRulesForOneFileAtATime) {
  GCWorld w;
  const std::string folders[] = {w.folder("C:\\A"), w.folder("C:\\B")};
  P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.target()));
  // A fixed seed gives the same 300 lists on each run, so the trial number in a failure is enough
  // to repeat it. Lists may be empty or hold the same name more than once, and no run files are
  // stored in this world.
  std::mt19937 rnd(11);
  for (int trial = 0; trial < 300; ++trial) {
    P<CFolderBasedFileDescs> descs(new CFolderBasedFileDescs);
    const int count = static_cast<int>(rnd() % 24);
    for (int i = 0; i < count; ++i) {
      const std::string& f = folders[rnd() % 2];
      const int64_t run = 1 + static_cast<int64_t>(rnd() % 6);
      const int32_t num = static_cast<int32_t>(rnd() % 2);
      std::string name;
      switch (rnd() % 6) {
        case 0: name = "F-" + GCWorld::batchID(f, run, num); break;
        case 1: name = fullName(f, run); break;
        case 2: name = diffName(f, run); break;
        case 3: name = markerName(f, run); break;
        case 4: name = partName(f, run, 0, folderIndexFileTypeFull, false); break;
        default: name = batchLink(GCWorld::batchID(f, run, num), GCWorld::rev(f, 1 + static_cast<int64_t>(rnd() % 6)));
      }
      descs->add(CFolderBasedFileDesc(CFolderBasedFileID(String(name)), GCWorld::time(10)));
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    P<CFolderGCAnalyzer> analyzer(new CFolderGCAnalyzer(descs, runs));
    basq::TArray<CFolderBasedFileID> batches, markers, expectedBatches, expectedMarkers;
    analyzer->findDataBatchesToDelete(batches);
    // Before every file: no revision is a candidate, only markers can go.
    analyzer->findFolderIndexFilesToDelete(GCWorld::time(5), markers, nullptr, nullptr);
    for (const CFolderBasedFileDesc& d : *descs) {
      const CFolderBasedFileID& id = d.getID();
      if (id.getType() == CFolderBasedFileID::typeDataBatch && analyzer->shouldDeleteDataBatch(id))
        expectedBatches.add(id);
      if (id.getType() != CFolderBasedFileID::typeFolderIndexPart ||
          id.getFolderIndexType() != folderIndexFileTypeDeleted || expectedMarkers.contains(id))
        continue;
      bool oldest = true;
      // A marker is expected only if no other entry has the same or a lower run number. Entries
      // are told apart by address, so a marker listed twice blocks itself through its twin.
      // Folders are not compared: a batch of run 2 in B blocks a marker of run 2 in A.
      for (const CFolderBasedFileDesc& other : *descs)
        if (&other != &d && other.getID().getRunID() <= id.getRunID()) oldest = false;
      if (oldest) expectedMarkers.add(id);
    }
    auto texts = [](const basq::TArray<CFolderBasedFileID>& ids) {
      std::vector<std::string> out;
      for (const CFolderBasedFileID& id : ids) out.push_back(id.toString().toUTF8());
      return out;
    };
    // The lists are compared as vectors, so the analyzer must also give its results in the order
    // of the descriptions and repeat a batch that is listed twice.
    EXPECT_EQ(texts(batches), texts(expectedBatches));
    EXPECT_EQ(texts(markers), texts(expectedMarkers));
  }
}

}  // namespace
}  // namespace strx

namespace strx {
namespace {

// Counts the run listings it passes on.
class CCountingStorage : public CReadOnlyBackupStorageWrapper {
 public:
  using CReadOnlyBackupStorageWrapper::CReadOnlyBackupStorageWrapper;
  P<IOperation> listRuns(int64_t first, int64_t last) override {
    calls.push_back({first, last});
    return CReadOnlyBackupStorageWrapper::listRuns(first, last);
  }
  std::vector<std::pair<int64_t, int64_t>> calls;
};

TEST(RunStatusProvider, OneListingAnswersTheRunsAroundTheAskedOne) {
  GCWorld w;
  w.run(0, 2);
  w.run(1, 1);
  w.run(2, 3);
  w.storage->put("R-5-E", "e");  // an end-run file alone lists no run
  w.run(20, 2);
  P<CCountingStorage> counting(new CCountingStorage(w.storage));
  P<CBackupStorageRunStatusProvider> p(new CBackupStorageRunStatusProvider(counting));
  // The listing spans ten runs to each side and is cut at 0: asking for 3 lists 0 to 13 instead of
  // -7 to 13, and asking for 20 lists 10 to 30. Both ends are included, so the first one fills 14
  // cache entries, and runs without files are cached as runStatusNone too.
  EXPECT_EQ(p->getRunStatus(3), runStatusNone);
  EXPECT_EQ(counting->calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 13}}));
  std::map<int64_t, RunStatus> cached(p->getStatusCache().begin(), p->getStatusCache().end());
  EXPECT_EQ(cached.size(), 14u);
  EXPECT_EQ(cached[0], runStatusEnded);
  EXPECT_EQ(cached[1], runStatusOpen);
  EXPECT_EQ(cached[2], runStatusLegacy);
  EXPECT_EQ(cached[5], runStatusNone);
  // Cached answers ask nothing; a run beyond the window asks again.
  EXPECT_EQ(p->getRunStatus(3), runStatusNone);
  EXPECT_EQ(p->getRunStatus(13), runStatusNone);
  EXPECT_EQ(counting->calls.size(), 1u);
  EXPECT_EQ(p->getRunStatus(20), runStatusEnded);
  EXPECT_EQ(counting->calls.back(), (std::pair<int64_t, int64_t>{10, 30}));
  // A negative run number is answered without a listing, so the number of calls stays at 2.
  EXPECT_EQ(p->getRunStatus(-4), runStatusNone);
  EXPECT_EQ(counting->calls.size(), 2u);
}

// Hints in memory: due when their time is at or before the cursor's.
class CTestHintManager : public basq::CBase, public virtual IFolderGCHintManager {
 public:
  struct Hint {
    std::string folder;
    basq::CTime due;
    bool done = false;
  };
  std::vector<Hint> hints;
  std::vector<std::string> finished;

  class CCursor : public basq::CBase, public virtual IFolderGCHintCursor {
   public:
    CCursor(CTestHintManager* m, basq::CTime at, int64_t pos) : m_m(m), m_at(at), m_pos(pos) {}
    bool next() override {
      // The cursor works by index because a collector may add hints while the cursor is in use,
      // and push_back can move the elements. Starting from position -1, the increment comes first,
      // so a restored cursor goes on after the hint it last returned. The done flag lives in the
      // manager and so outlasts the cursor.
      while (++m_pos < int64_t(m_m->hints.size()))
        if (!m_m->hints[size_t(m_pos)].done && m_m->hints[size_t(m_pos)].due <= m_at) return true;
      return false;
    }
    String getFolderPath() override { return String(m_m->hints[size_t(m_pos)].folder); }
    void finishCurrent() override {
      m_m->hints[size_t(m_pos)].done = true;
      m_m->finished.push_back(m_m->hints[size_t(m_pos)].folder);
    }
    void storeState(basq::CDataOutStream& out) override { out.writeTime(m_at).writeInt64(m_pos); }

   private:
    P<CTestHintManager> m_m;
    basq::CTime m_at;
    int64_t m_pos;
  };

  void addHint(const String& folder, const basq::CTime& due, bool) override { hints.push_back({folder.toUTF8(), due}); }
  P<IFolderGCHintCursor> createCursor(basq::CDataInStream& in) override {
    // The time is read in a statement of its own because storeState writes it before the position,
    // and C++ does not fix the order in which function arguments are evaluated.
    const basq::CTime at = in.readTime();
    return new CCursor(this, at, in.readInt64());
  }
  P<IFolderGCHintCursor> createCursor(const basq::CTime& at) override { return new CCursor(this, at, -1); }
};

TEST(HintBasedGarbageCollector, CollectsHintedFoldersFollowingLinksAndHintsAgainWhileTheKeepRunIsOpen) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed at every step" : "straight");
    GCWorld w;
    const std::string a = w.folder("C:\\A"), b = w.folder("C:\\B"), c = w.folder("C:\\C");
    w.run(1, 2);
    w.run(2, 2);
    w.run(3, 1);  // open; run 4 is not known
    const std::string i1 = GCWorld::item(1), i2 = GCWorld::item(2), base = GCWorld::item(9);
    w.at(10);
    w.dataItem(i1, base);
    w.dataItem(base);
    w.dataItem(i2);
    w.batch(b, 1, 0);
    w.full(b, 1, {GCWorld::inBatch(GCWorld::batchID(b, 1, 0))});
    // A's first revision uses a data item and a batch of B.
    w.full(a, 1, {GCWorld::inItem(i1), GCWorld::inBatch(GCWorld::batchID(b, 1, 0))});
    w.full(c, 1, {GCWorld::inItem(i2)});
    w.at(20);
    w.full(a, 2);
    w.full(b, 2);
    w.full(c, 2);
    w.at(30);
    w.full(c, 3);

    P<CTestHintManager> hints(new CTestHintManager());
    hints->addHint(String(a), GCWorld::time(35), true);
    hints->addHint(String(c), GCWorld::time(35), true);
    // B's own hint is not due at cut-off 40, so B can be reached only through A: removing A's
    // revision 1 removes a link to a batch of B, which queues B. This is also why B is not among
    // the finished hints below.
    hints->addHint(String(b), GCWorld::time(99), true);  // not due
    P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.storage));
    P<IBackupStorageMaintenance> gc(new CHintBasedGarbageCollector(w.storage, runs, w.keys(), hints, GCWorld::time(40)));
    while (!gc->isFinished()) {
      gc->work();
      if (!resume) continue;
      basq::TBuffer<unsigned char> state = stateOf([&](basq::CDataOutStream& out) { gc->storeState(out); });
      basq::CBufferStream in(&state);
      basq::CDataInStream data(in);
      gc = new CHintBasedGarbageCollector(w.storage, runs, w.keys(), hints, &data);
    }
    // A's revision 1 went, and with it its data item (and that item's base)
    // and, through the queued folder B, B's revision 1 and its batch. C's
    // newest complete revision before the cut-off is of the open run 3: C
    // keeps revision 2 on and is hinted again a day after the cut-off.
    EXPECT_EQ(w.names(), (Names{fullName(a, 2), fullName(b, 2), fullName(c, 2), fullName(c, 3)}));
    EXPECT_EQ(hints->finished, (std::vector<std::string>{a, c}));
    ASSERT_EQ(hints->hints.size(), 4u);
    EXPECT_EQ(hints->hints[3].folder, c);
    // The new hint for C is due a day after cut-off 40, at 40 + 86400 = 86440 seconds, so the
    // running cursor passes over it and the loop can end.
    EXPECT_EQ(hints->hints[3].due, GCWorld::time(40 + 24 * 3600));
  }
}

TEST(GarbageCollector, TheStoragesMaintenanceCollectsFoldersThenDataItemsAndResumes) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed at every step" : "straight");
    GCWorld w;
    const std::string a = w.folder("C:\\A");
    w.run(1, 2);
    w.run(2, 2);
    const std::string i1 = GCWorld::item(1), i2 = GCWorld::item(2), orphan = GCWorld::item(3);
    w.at(10);
    w.dataItem(i1);
    w.dataItem(i2);
    w.full(a, 1, {GCWorld::inItem(i1), GCWorld::inItem(i2)});
    w.at(20);
    w.full(a, 2, {GCWorld::inItem(i2)});
    w.at(50);
    w.dataItem(orphan);  // an upload after the cut-off, not yet linked
    // With cut-off 30, revision 2 is the keep run and revision 1 goes with its links to both
    // items. Item 1 then has no link and goes, while item 2 is still held by revision 2. The
    // orphan has no link either, but was stored at 50 and is left alone.
    P<IBackupStorageMaintenance> gc = w.storage->createPostBackupMaintenance(GCWorld::time(30), w.keys());
    int steps = 0;
    while (!gc->isFinished()) {
      ASSERT_LT(++steps, 10000);
      gc->work();
      if (!resume) continue;
      basq::TBuffer<unsigned char> state = stateOf([&](basq::CDataOutStream& out) { gc->storeState(out); });
      basq::CBufferStream in(&state);
      basq::CDataInStream data(in);
      gc = w.storage->createPostBackupMaintenance(&data, w.keys());
    }
    EXPECT_EQ(w.names(), (Names{fullName(a, 2), itemLink(i2, GCWorld::rev(a, 2)), "D-" + i2 + "-H",
                                "D-" + orphan + "-H"}));
    // A further step after the end must be harmless and leave the collector finished.
    gc->work();
    EXPECT_TRUE(gc->isFinished());
  }
}

TEST(GarbageCollector, StoredStatesOfOtherVersions) {
  GCWorld w;
  P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.storage));
  auto load = [&](const std::function<void(basq::CDataOutStream&)>& write, auto make) {
    basq::TBuffer<unsigned char> state = stateOf(write);
    basq::CBufferStream in(&state);
    basq::CDataInStream data(in);
    make(&data);
  };
  // The driver knows version 1 only.
  try {
    load([](basq::CDataOutStream& out) { out.writeUInt8(2); },
         [&](basq::CDataInStream* in) { CGarbageCollector(w.storage, runs, w.keys(), in); });
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid state data version number for CGarbageCollector"));
  }
  // State 2 without a data-based collector: the next step makes one.
  load(
      [](basq::CDataOutStream& out) {
        out.writeUInt8(1).writeUInt8(2).writeInt64(30000000).writeInt64(30000000).writeBool(false).writeBool(false);
      },
      [&](basq::CDataInStream* in) {
        P<CGarbageCollector> gc(new CGarbageCollector(w.storage, runs, w.keys(), in));
        while (!gc->isFinished()) gc->work();
      });
  // The folder collector reads version 2 (enumeration and grouper without
  // flags, no later fields) and refuses 0 and 5.
  for (uint8_t version : {uint8_t(0), uint8_t(5)}) {
    try {
      load([&](basq::CDataOutStream& out) { out.writeUInt8(version); },
           [&](basq::CDataInStream* in) { CFolderBasedGarbageCollector(w.storage, runs, w.keys(), in); });
      FAIL();
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(),
                String("Invalid version for CFolderBasedGarbageCollector state data: ") + basq::toString(int(version)));
    }
  }
  P<CFolderBasedGarbageCollector> fresh(
      new CFolderBasedGarbageCollector(w.storage, runs, GCWorld::time(30), w.keys(), String(), false));
  fresh->work();  // the enumeration and the grouper exist now
  basq::TBuffer<unsigned char> v4 = stateOf([&](basq::CDataOutStream& out) { fresh->storeState(out); });
  // Rewritten as version 2: no presence flags, nothing after the batches.
  basq::CBufferStream full(&v4);
  basq::CDataInStream in4(full);
  // The fields are read in the order in which version 4 stores them: version, cut-off, state, a
  // flag, the enumeration, a flag. The stream has no field marks, so one read too few or too many
  // would shift what follows.
  in4.readUInt8();
  const int64_t cutOff = in4.readInt64();
  const uint8_t state = in4.readUInt8();
  in4.readBool();
  P<IFolderBasedFileEnum> e = w.storage->createFolderBasedFileEnum(in4);
  in4.readBool();
  basq::TBuffer<unsigned char> v2 = stateOf([&](basq::CDataOutStream& out) {
    out.writeUInt8(2).writeInt64(cutOff).writeUInt8(state);
    e->storeState(out);
    CFolderBasedFileGrouper(e).storeState(out);
    out.writeInt32(0);
    out.writeInt32(0).writeInt32(-1);
    out.writeString(String()).writeString(String());
    out.writeInt32(0).writeInt32(-1).writeInt32(0).writeInt32(-1).writeInt32(0).writeInt32(-1);
  });
  basq::CBufferStream in2(&v2);
  basq::CDataInStream data2(in2);
  P<CFolderBasedGarbageCollector> old(new CFolderBasedGarbageCollector(w.storage, runs, w.keys(), &data2));
  // Version 2 has no field for the keep run, so a collector loaded from it must report -1 until it
  // sets one itself.
  EXPECT_EQ(old->getLastFolderKeepRunID(), -1);
  while (!old->isFinished()) old->work();
}

// A state names a step only with what that step works on: a step of a
// folder without a grouper, or a state no writer has, is refused on load.
TEST(GarbageCollector, FolderCollectorStatesOurWriterCannotProduceAreRefused) {
  GCWorld w;
  P<IBackupRunStatusProvider> runs(new CBackupStorageRunStatusProvider(w.storage));
  P<CFolderBasedGarbageCollector> fresh(
      new CFolderBasedGarbageCollector(w.storage, runs, GCWorld::time(30), w.keys(), String(), false));
  const basq::TBuffer<unsigned char> initial = stateOf([&](basq::CDataOutStream& out) { fresh->storeState(out); });
  // The fresh state has neither enumeration nor grouper: everything after
  // its state byte stays as written.
  auto withState = [&](uint8_t state) {
    basq::TBuffer<unsigned char> b(initial.getData(), initial.getUsed());
    // The state byte follows one byte of version and eight bytes of cut-off, so its index is 1 + 8
    // = 9. A change to the fields before it must change this index as well.
    b.getData()[9] = state;
    return b;
  };
  auto loads = [&](basq::TBuffer<unsigned char> state) {
    basq::CBufferStream in(&state);
    basq::CDataInStream data(in);
    P<CFolderBasedGarbageCollector> gc(new CFolderBasedGarbageCollector(w.storage, runs, w.keys(), &data));
    // Steps are taken after loading too, so a state that loads but cannot be worked on also shows
    // up as an exception. The limit of 100 steps keeps the test from hanging; reaching it is not
    // reported.
    for (int i = 0; i < 100 && !gc->isFinished(); ++i) gc->work();
    return true;
  };
  EXPECT_TRUE(loads(withState(13)));
  EXPECT_TRUE(loads(withState(10)));
  for (uint8_t state : {0, 1, 2, 4, 9, 11, 12, 14, 255}) {
    SCOPED_TRACE(int(state));
    EXPECT_THROW(loads(withState(state)), CStreamFormatError);
  }
}

}  // namespace
}  // namespace strx
