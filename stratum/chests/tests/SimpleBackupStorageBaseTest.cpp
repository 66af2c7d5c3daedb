/*
 * Checks the simple storage base class through CSimpleStorageProbe, whose in-memory files and call
 * log show which names the base composes and in what order it acts on them. Several tests build a
 * stored state directly in files, make one upload and compare the map or the log afterwards;
 * others run tables of calls against expected names. The PostponingTest cases use a real folder,
 * make stores fail through beforeStore and look at what is kept there and replayed. Lists compared
 * with names() have to be sorted, because the map gives its keys in ascending order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ChestsTestUtil.h"
#include "SimpleStorageProbe.h"
#include "basq/SimpleType.h"
#include "strx/DataBasedFileID.h"
#include "strx/FolderIndexFileID.h"

using basq::P;
using basq::String;
using chesttest::CSimpleStorageProbe;
using strx::CDataBasedFileID;
using strx::CDataItemID;
using Calls = std::vector<std::string>;
using WPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

// E is the ID the parts are uploaded under, and A the ID the head is stored under when the two
// differ. B is a base item and R the folder revision that links to them.
const std::string E = "10-10000-4-5-AAAA-1-EEEE";
const std::string A = "10-10000-4-5-AAAA-1-AAAA";
const std::string B = "20-10000-4-5-BBBB-1-BBBB";
const std::string R = "rev-1f";

std::string head(const std::string& item) { return "D-" + item + "-H"; }
// Writes the slot in decimal, while the storage writes it in hexadecimal. The two agree for slots
// up to 9, such as 5; slot 31 would give P-31- here and P-1f- there.
std::string part(const std::string& item, int slot, int n) {
  return "D-" + item + "-P-" + std::to_string(slot) + "-" + std::to_string(n);
}
std::string revLink(const std::string& item) { return "D-" + item + "-LF-" + R; }
std::string baseLink(const std::string& item, const std::string& base) { return "D-" + base + "-LD-" + item; }

std::vector<std::string> names(const CSimpleStorageProbe& s) {
  std::vector<std::string> n;
  for (const auto& [k, v] : s.files) n.push_back(k);
  return n;
}

// What the derived storage's beginDataItemUpload and the part uploads left
// for a data item E uploaded in slot 5 (base B when given).
void prepareUpload(CSimpleStorageProbe& s, bool withBase) {
  s.files[revLink(E)] = "";
  if (withBase) s.files[baseLink(E, B)] = "";
  s.files[part(E, 5, 1)] = "p1";
  s.files[part(E, 5, 2)] = "p2";
  // Slot 55 begins like slot 5, so a prefix without its closing dash (P-5 in place of P-5-) would
  // take this file along and fail the cases where E and A differ.
  s.files[part(E, 55, 1)] = "other upload";
  s.calls.clear();
}

TEST(SimpleStorageBase, HeadUploads) {
  // The order in calls matters. When A is new, its links come first, then the parts move from E to
  // A, then E's temporary links go, and the head is stored last. When A's head is already there,
  // E's parts are deleted instead of renamed and no head is stored. In the first case the part of
  // slot 55 vanishes without a line, because the probe's deleteFilesWithPrefixExcept does not log.
  struct Case {
    const char* label;
    std::string actual;
    bool withBase;
    bool actualStored;
    Calls calls;
    std::vector<std::string> files;
  } cases[] = {
      // The parts another upload slot left of the item go once its head names this slot's.
      {"E = A", E, true, false, {"store " + head(E)},
       {baseLink(E, B), part(E, 5, 1), part(E, 5, 2), revLink(E), head(E)}},
      {"E != A, A present", A, true, true,
       {"store " + revLink(A), "deletePrefix D-" + E + "-P-5-", "deleteTemporary " + revLink(E),
        "deleteTemporary " + baseLink(E, B)},
       {head(A), revLink(A), part(E, 55, 1)}},
      {"E != A new, with base", A, true, false,
       {"store " + revLink(A), "store " + baseLink(A, B), "rename D-" + E + "-P-5- D-" + A + "-P-5-",
        "deleteTemporary " + revLink(E), "deleteTemporary " + baseLink(E, B), "store " + head(A)},
       {part(A, 5, 1), part(A, 5, 2), head(A), revLink(A), baseLink(A, B), part(E, 55, 1)}},
      {"E != A new, no base", A, false, false,
       {"store " + revLink(A), "rename D-" + E + "-P-5- D-" + A + "-P-5-", "deleteTemporary " + revLink(E),
        "store " + head(A)},
       {part(A, 5, 1), part(A, 5, 2), head(A), revLink(A), part(E, 55, 1)}},
  };
  for (Case& c : cases) {
    P<CSimpleStorageProbe> s(new CSimpleStorageProbe(WPath()));
    prepareUpload(*s, c.withBase);
    if (c.actualStored) {
      // Differs from HEAD, so the last check of the loop can tell that an existing head was not
      // overwritten.
      s->files[head(A)] = "stored before";
      c.files.insert(c.files.begin(), head(A));
      c.files.erase(c.files.begin() + 1);
    }
    s->uploadDataItemHead(5, String(E), String(c.actual), String(R), c.withBase ? String(B) : String(), "HEAD", 4);
    EXPECT_EQ(s->calls, c.calls) << c.label;
    std::sort(c.files.begin(), c.files.end());
    EXPECT_EQ(names(*s), c.files) << c.label;
    EXPECT_EQ(s->files[head(c.actual)], c.actualStored ? "stored before" : "HEAD") << c.label;
  }
}

// A part stored again replaces what a killed session of the run stored
// under its number (the last part's name carries the folder's data size)
// and, when it is the last, the killed session's parts beyond it.
TEST(SimpleStorageBase, AFolderIndexPartReplacesAKilledSessionsPartsOfItsRun) {
  // Composes the stored name through the ID class, which keeps its text format out of the table.
  // Run 0x2a is the 2a in the enc-2a passed to the upload; size is -1 for a part that is not the
  // last.
  auto id = [](int64_t run, int32_t number, strx::FolderIndexFileType type, bool last, int64_t size) {
    return "F-" + strx::CFolderIndexFileID(u"enc", run, number, type, last, size).toString().toUTF8();
  };
  const auto full = strx::folderIndexFileTypeFull, diff = strx::folderIndexFileTypeDiff;
  const std::vector<std::string> before = {
      id(0x2a, 0, full, false, -1), id(0x2a, 1, full, false, -1), id(0x2a, 2, full, true, 0x30),
      id(0x2b, 0, full, true, 5),  // another run
      "F-enc-2a-B-0",              // the run's batch
      "F-encx-2a-I-0-F",           // another folder
  };
  // These must survive each case. They lie close to the run's parts: another run number, a batch
  // of the same run, and a folder whose name merely begins with enc.
  const std::vector<std::string> others = {id(0x2b, 0, full, true, 5), "F-enc-2a-B-0", "F-encx-2a-I-0-F"};
  // In the fourth row part 1 is stored as the last, with size 0x20. The old part 1 goes although
  // its name differs, the old part 2 goes because it lies beyond the new end, and part 0 is kept.
  // Rows whose part is not the last leave higher numbers alone.
  struct Case {
    const char* label;
    int32_t number;
    strx::FolderIndexFileType type;
    bool last;
    int64_t size;
    std::vector<std::string> kept;  // of the run's parts before
  } cases[] = {
      {"the last part, first and only", 0, full, true, 0x10, {}},
      {"another type", 0, diff, false, -1, {id(0x2a, 1, full, false, -1), id(0x2a, 2, full, true, 0x30)}},
      {"the same name", 1, full, false, -1, {id(0x2a, 0, full, false, -1), id(0x2a, 2, full, true, 0x30)}},
      {"the last part, earlier", 1, full, true, 0x20, {id(0x2a, 0, full, false, -1)}},
      {"the last part, of another size", 2, full, true, 0x31, {id(0x2a, 0, full, false, -1), id(0x2a, 1, full, false, -1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    P<CSimpleStorageProbe> s(new CSimpleStorageProbe(WPath()));
    for (const std::string& name : before) s->files[name] = "old";
    s->uploadFolderIndexPart(u"enc-2a", c.number, "new", 3, c.last, c.size, c.type);
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    expected.push_back(id(0x2a, c.number, c.type, c.last, c.size));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(*s), expected);
    EXPECT_EQ(s->files[id(0x2a, c.number, c.type, c.last, c.size)], "new");
  }
}

TEST(SimpleStorageBase, UploadSlotsBelowOneAreRefused) {
  P<CSimpleStorageProbe> s(new CSimpleStorageProbe(WPath()));
  for (int64_t slot : {int64_t(-1), int64_t(0)}) {
    try {
      s->uploadDataItemPart(slot, String(E), 1, 0, "x", 1);
      // Reached if the slot was accepted. ADD_FAILURE, unlike FAIL, does not return, so the head
      // upload and the other slot are still tried.
      ADD_FAILURE();
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), "Invalid upload slot ID (" + basq::toString(slot) + ")");
    }
    EXPECT_THROW(s->uploadDataItemHead(slot, String(E), String(E), String(R), String(), "x", 1), basq::CError);
  }
  // The slot is refused before anything is stored, the head upload's links included.
  EXPECT_TRUE(s->files.empty());
}

// The IDs every upload and delete composes, as a table.
TEST(SimpleStorageBase, ComposedFileIDs) {
  P<CSimpleStorageProbe> s(new CSimpleStorageProbe(WPath()));
  // The calls run in the loop, after files is cleared, so exactly one name is left to compare.
  // Numbers appear in hexadecimal: slot 0x1f as 1f, batch 0x1a as 1a. The part's offset 99 is not
  // in its name.
  struct Case {
    std::function<void()> call;
    std::string id;
  } cases[] = {
      {[&] { s->uploadBackupPlanFile("p", 1); }, "P"},
      {[&] { s->uploadDataItemPart(0x1f, String(E), 2, 99, "x", 1); }, "D-" + E + "-P-1f-2"},
      {[&] { s->uploadDataBatch(String(R), 0x1a, "b", 1); }, "F-" + R + "-B-1a"},
      {[&] { s->uploadFolderIndexPart(u"enc-2a", 3, "i", 1, true, 17, strx::folderIndexFileTypeFull); },
       "F-" + strx::CFolderIndexFileID(u"enc", 0x2a, 3, strx::folderIndexFileTypeFull, true, 17).toString().toUTF8()},
      {[&] { s->uploadDataItemToDataItemLink(String(E), String(B)); }, baseLink(E, B)},
      {[&] { s->uploadFolderRevisionToDataItemLink(String(R), String(E)); }, revLink(E)},
      {[&] { s->uploadFolderRevisionToDataBatchLink(String(R), u"rev-1f-B-0"); }, "F-rev-1f-B-0-LF-" + R},
  };
  for (const Case& c : cases) {
    s->files.clear();
    c.call();
    EXPECT_EQ(names(*s), std::vector<std::string>{c.id});
  }
  EXPECT_EQ(s->files["F-rev-1f-B-0-LF-" + R], "");

  // The files need not exist, since the probe logs the name and erases whatever is there. The
  // lines say delete and not deleteTemporary, the word that the head upload's own link removals
  // get.
  s->calls.clear();
  s->deleteFolderIndexToDataItemLink(String(R), String(E));
  s->deleteFolderIndexToDataBatchLink(String(R), u"rev-1f-B-0");
  s->deleteDataItemToDataItemLink(String(E), String(B));
  s->deleteFolderIndexPart(u"enc-2a-3");
  P<strx::IOperation> op = s->deleteDataBatch(u"rev-1f-B-0");
  EXPECT_TRUE(op->waitFinished(0));
  EXPECT_FALSE(op->getResult());
  EXPECT_EQ(s->calls, (Calls{"delete " + revLink(E), "delete F-rev-1f-B-0-LF-" + R, "delete " + baseLink(E, B),
                             "delete F-enc-2a-3", "delete F-rev-1f-B-0"}));

  // Downloads read the same names.
  s->files["P"] = "plan";
  s->files[head(E)] = "0123456789";
  auto text = [](P<strx::IOperation> o) {
    auto* b = dynamic_cast<basq::TBuffer<unsigned char>*>(o->getResult().get());
    return b ? std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed()) : std::string("<none>");
  };
  EXPECT_EQ(text(s->downloadBackupPlanFile()), "plan");
  // Offset 2 and length 3 of the ten digits stored above are the characters 2, 3 and 4.
  EXPECT_EQ(text(s->downloadDataItemHead(String(E), 2, 3)), "234");
  EXPECT_EQ(text(s->downloadLegacyRunFile(1)), "<none>");
}

TEST(SimpleStorageBase, BeginAndEndRun) {
  P<CSimpleStorageProbe> s(new CSimpleStorageProbe(WPath()));
  P<strx::IOperation> full = s->beginRun(strx::runTypeFull, nullptr, 0, "legacy", 6);
  EXPECT_EQ(dynamic_cast<basq::TSimpleType<int64_t>&>(*full->getResult()).getValue(), 1);
  EXPECT_EQ(names(*s), (std::vector<std::string>{"R-1"}));

  // A partial run without begin-run data takes no run ID.
  s->calls.clear();
  try {
    s->beginRun(strx::runTypePartial, nullptr, 0, "legacy", 6);
    FAIL();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), String("CFSStorage::beginRun"));
    EXPECT_EQ(e.getMessage(), String("type must be RunFull if there is no begin run data."));
  }
  // Not even newRunID was called, so the refused run leaves no gap and the next one gets ID 2.
  EXPECT_TRUE(s->calls.empty());
  P<strx::IOperation> partial = s->beginRun(strx::runTypePartial, "begin", 5, "legacy", 6);
  EXPECT_EQ(dynamic_cast<basq::TSimpleType<int64_t>&>(*partial->getResult()).getValue(), 2);
  EXPECT_EQ(s->files["R-2-B-P"], "begin");

  // Run 7 was never begun: the hook first, then the error in decimal.
  for (int64_t run : {int64_t(7), int64_t(26)}) {
    s->calls.clear();
    try {
      s->endRun(run, "end", 3, "legacy2", 7);
      FAIL();
    } catch (const basq::CError& e) {
      // 26 would read 1a in the hexadecimal used for file names, so it tells the two notations
      // apart; 7 alone would not.
      EXPECT_EQ(e.getMessage(), "Error: run file for run id " + basq::toString(run) + " does not exist.");
    }
    EXPECT_EQ(s->calls, (Calls{"missingRunFile " + std::to_string(run)}));
  }
  // Null end data means that the legacy file is rewritten and no R-1-E appears. That check uses
  // count, because operator[] would create the missing entry.
  s->endRun(1, nullptr, 0, "legacy2", 7);
  EXPECT_EQ(s->files["R-1"], "legacy2");
  EXPECT_EQ(s->files.count("R-1-E"), 0u);
  s->endRun(2, "end", 3, "legacy3", 7);
  EXPECT_EQ(s->files["R-2-E"], "end");
  EXPECT_EQ(s->files["R-2"], "legacy3");
  EXPECT_THROW(s->downloadBeginRunFile(2, static_cast<strx::RunType>(3)), basq::CInvalidArgError);
}

// Gives the storages of one test the same folder on disk, so what one storage object leaves there
// is found by the next. The probe's files are in memory and go with the object.
class PostponingTest : public ::testing::Test {
 protected:
  strxtest::TempDir dir;
  WPath folder() const { return basq::fromHostPath(dir.file("postponedOps")); }
};

// directory_iterator throws if the folder is missing, so a count of 0 also shows that the folder
// exists.
size_t filesIn(const std::string& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Interrupted stores wait in the folder; a new storage object on it carries
// them out, in the order they were recorded, before anything else. The head
// upload, replayed, stores its link without starting the replay again.
TEST_F(PostponingTest, InterruptedStoresAreReplayedInOrderByTheNextStorage) {
  {
    // The block ends this storage's life before the next one opens the folder. offline throws
    // before the probe logs or stores, so the records in the folder are what is left of these
    // uploads.
    P<CSimpleStorageProbe> s(new CSimpleStorageProbe(folder()));
    s->beforeStore = CSimpleStorageProbe::offline;
    s->uploadBackupPlanFile("plan", 4);
    s->uploadDataBatch(String(R), 0, "batch", 5);
    s->uploadDataItemPart(5, String(E), 1, 0, "part", 4);
    s->uploadDataItemHead(5, String(E), String(A), String(R), String(), "head", 4);
    s->uploadFolderRevisionToDataItemLink(String(R), String(E));
    EXPECT_TRUE(s->needsToWork());
    EXPECT_TRUE(s->files.empty());
    // Five uploads give five files: the head upload is kept as one call, although its replay makes
    // several stores.
    EXPECT_EQ(filesIn(dir.file("postponedOps")), 5u);
    // Run files are never postponed; the run ID is used up.
    EXPECT_THROW(s->beginRun(strx::runTypeFull, nullptr, 0, "legacy", 6), strx::CInterruptingError);
    EXPECT_EQ(filesIn(dir.file("postponedOps")), 5u);
  }
  P<CSimpleStorageProbe> s(new CSimpleStorageProbe(folder()));
  EXPECT_TRUE(s->needsToWork());
  EXPECT_TRUE(s->waitAllUploadsDone(-1));
  // E's link turns up twice: the head's replay deletes it as a temporary link, and the link upload
  // recorded last stores it again. With those two swapped, the link that was asked for would be
  // gone at the end.
  EXPECT_EQ(s->calls, (Calls{"store P", "store F-" + R + "-B-0", "store " + part(E, 5, 1), "store " + revLink(A),
                             "rename D-" + E + "-P-5- D-" + A + "-P-5-", "deleteTemporary " + revLink(E),
                             "store " + head(A), "store " + revLink(E)}));
  EXPECT_FALSE(s->needsToWork());
  EXPECT_EQ(filesIn(dir.file("postponedOps")), 0u);
}

TEST_F(PostponingTest, ReplayComesBeforeTheNextStoreAndFailsAgainInOrder) {
  P<CSimpleStorageProbe> s(new CSimpleStorageProbe(folder()));
  s->beforeStore = CSimpleStorageProbe::offline;
  s->uploadDataBatch(String(R), 1, "a", 1);
  // The replay of the first fails again: the second waits behind it.
  s->uploadDataBatch(String(R), 2, "b", 1);
  // An interrupted upload is kept and its call returns normally, but work and waitAllUploadsDone
  // pass the interruption on. Both batches are still waiting afterwards.
  EXPECT_THROW(s->work(), strx::CInterruptingError);
  EXPECT_THROW(s->waitAllUploadsDone(0), strx::CInterruptingError);
  s->beforeStore = nullptr;
  // Sets off the replay of 1 and 2 before 3 is stored. The failed tries are not in the log,
  // because beforeStore throws ahead of the logging.
  s->uploadDataBatch(String(R), 3, "c", 1);
  EXPECT_EQ(s->calls, (Calls{"store F-" + R + "-B-1", "store F-" + R + "-B-2", "store F-" + R + "-B-3"}));
  EXPECT_FALSE(s->needsToWork());

  // Other errors are never postponed.
  s->beforeStore = [](const std::string&) { throw basq::CError("disk says no"); };
  EXPECT_THROW(s->uploadDataBatch(String(R), 4, "d", 1), basq::CError);
  EXPECT_FALSE(s->needsToWork());
}

TEST_F(PostponingTest, InterruptingErrorsPassWithoutAFolderOrWhenLetThrough) {
  // An empty path means no folder, so nothing can be postponed and the caller sees the
  // interruption itself.
  P<CSimpleStorageProbe> none(new CSimpleStorageProbe(WPath()));
  none->beforeStore = CSimpleStorageProbe::offline;
  EXPECT_THROW(none->uploadBackupPlanFile("p", 1), strx::CInterruptingError);
  EXPECT_THROW(none->uploadDataItemHead(5, String(E), String(E), String(R), String(), "h", 1),
               strx::CInterruptingError);
  EXPECT_FALSE(none->needsToWork());
  EXPECT_TRUE(none->waitAllUploadsDone(0));

  P<CSimpleStorageProbe> through(new CSimpleStorageProbe(folder()));
  // The setting wins over the folder given to the constructor: the error passes and nothing is
  // written there.
  through->setAlwaysLetInterruptingErrorsThrough(true);
  through->beforeStore = CSimpleStorageProbe::offline;
  EXPECT_THROW(through->uploadBackupPlanFile("p", 1), strx::CInterruptingError);
  EXPECT_FALSE(through->needsToWork());
  EXPECT_EQ(filesIn(dir.file("postponedOps")), 0u);
}

}  // namespace
