/*
 * Drives CBackupStateDBRebuilder against an in-memory storage and checks the database it fills.
 * RebuildWorld supplies the runs, the folder index parts, the keys and the download counts, and
 * can pass a rebuilder through its stored state; StateDBFixture supplies the database and SQL
 * access to it. Runs and parts are written first, then w.rebuild goes to the end or work() is
 * called step by step, and the results are compared: rows, nodes, item info, highest volume,
 * downloads or logged warnings. The last test feeds handwritten state bytes to the loading
 * constructor, which has to throw.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "StateDBTestHelpers.h"
#include "basq/Log.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"
#include "strx/BackupParams.h"
#include "strx/BackupStateDBRebuilder.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexFile.h"
#include "strxtest/MemoryStorage.h"
#include "strxtest/StateDBRebuildWorld.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using rebuildtest::dumpRows;
using rebuildtest::Entry;
using rebuildtest::RebuildWorld;
using rebuildtest::writeSampleBackups;

TEST(StateDBRebuilder, RebuildsTheRowsTheBackupsWroteAlsoWhenResumedAtEveryStep) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed at every step" : "in one go");
    RebuildWorld w;
    strxtest::StateDBFixture source, rebuilt;
    P<CBackupStateDB> src = source.open();
    const int64_t highest = writeSampleBackups(w, *src);
    P<CBackupStateDB> db = rebuilt.open();
    // Set by hand so that the false read after the rebuild shows that the rebuilder cleared it.
    db->setNeedRebuild(true);
    EXPECT_EQ(w.rebuild(db, resume), highest);
    EXPECT_FALSE(db->getNeedRebuild());
    const std::string rows = dumpRows(rebuilt.path);
    EXPECT_EQ(rows, dumpRows(source.path));
    // Two dumps that lack the same row would still be equal, so one hard link row, with the path
    // it links to, is looked up by its full text.
    EXPECT_NE(rows.find("C:\\/Docs/c-link.bin|5|11|2|C:\\/Docs/a.bin"), std::string::npos);

    // Nodes: the last backup of each taken item is its base run; the open
    // run's node only exists, and the failed item's node is only a record.
    int64_t pathID = -1;
    EXPECT_EQ(db->getNodeLastBackupRunID(2, &pathID), 3);
    EXPECT_EQ(db->getNodeLastBackupRunID(5, &pathID), 2);
    EXPECT_EQ(db->getNodeLastBackupRunID(9, &pathID), -1);
    EXPECT_EQ(db->getNodeLastBackupRunID(4, &pathID), -1);
    basq::TArray<int64_t> nodes;
    db->loadAllNodeIDs(nodes);
    EXPECT_TRUE(nodes.contains(9) && nodes.contains(4));
    EXPECT_FALSE(nodes.contains(1));
    // The run before the base run is not read.
    EXPECT_EQ(w.downloads(w.folder("C:\\Docs"), 1, 0, folderIndexFileTypeFull, true), 0);
  }
}

TEST(StateDBRebuilder, BaseRunChoice) {
  // highestVolume is compared with the return value of w.rebuild, hasItemInfo with the database
  // afterwards. A case can raise the volume and add nodes without giving any item info.
  struct Case {
    const char* name;
    std::function<void(RebuildWorld&, const std::string&)> setUp;
    bool hasItemInfo;
    int64_t highestVolume;
  };
  // The fifth value of an entry is its volume. The three differ (4, 9 and -1 for unknown), so the
  // highest volume tells which entries were read.
  const Entry item{"f", folderIndexEntry, 1, "", 4, 1, false, {}};
  const Entry later{"g", folderIndexEntry, 2, "", 9, 2, false, {}};
  const Entry unknownVolume{"h", folderIndexEntry, 3, "", -1, 3, false, {}};
  const std::vector<Case> cases{
      {"the only full index is of a run still open: nodes and volumes only",
       [&](RebuildWorld& w, const std::string& f) {
         // Status 1 leaves the run open; the other cases use 2 for an ended run. The item of the
         // open run still counts for the volume, 4, while the -1 beside it has no effect.
         w.run(1, 1);
         w.part(f, 1, 0, folderIndexFileTypeFull, true, {item, unknownVolume});
       },
       false, 4},
      {"a deletion marker of an ended run is the base; later parts add nodes only",
       [&](RebuildWorld& w, const std::string& f) {
         w.run(1, 2);
         w.run(2, 2);
         w.run(3, 2);
         w.part(f, 1, 0, folderIndexFileTypeFull, true, {item});
         // The marker ends the search for a base at run 2. Run 3 then contributes volume 9 through
         // its diff, but no item info, since there is no full index to build on.
         w.part(f, 2, 0, folderIndexFileTypeDeleted, true, {});
         w.part(f, 3, 0, folderIndexFileTypeDiff, true, {later});
       },
       false, 9},
      {"a run whose highest part is not the last does not qualify",
       [&](RebuildWorld& w, const std::string& f) {
         w.run(5, 2);
         w.run(7, 2);
         w.run(9, 2);
         // Volume 9 sits in the oldest run as a probe: run 9 has no last part, so run 7 with its
         // parts 0 to 2 is the base and gives 4. A result of 9 would mean that run 5 was read as
         // well.
         w.part(f, 5, 0, folderIndexFileTypeFull, true, {later});
         w.part(f, 7, 0, folderIndexFileTypeFull, false, {});
         w.part(f, 7, 1, folderIndexFileTypeFull, false, {});
         w.part(f, 7, 2, folderIndexFileTypeFull, true, {item});
         w.part(f, 9, 0, folderIndexFileTypeFull, false, {unknownVolume});
       },
       true, 4},
      {"a diff index is no base",
       [&](RebuildWorld& w, const std::string& f) {
         w.run(1, 2);
         w.part(f, 1, 0, folderIndexFileTypeDiff, true, {item});
       },
       false, 4},
      {"an unknown volume changes nothing",
       [&](RebuildWorld& w, const std::string& f) {
         w.run(1, 2);
         // The full index of an ended run gives item info, but a volume of -1 leaves the highest
         // at 0.
         w.part(f, 1, 0, folderIndexFileTypeFull, true, {unknownVolume});
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWorld w;
    strxtest::StateDBFixture f;
    P<CBackupStateDB> db = f.open();
    const std::string folder = w.folder("C:\\F");
    c.setUp(w, folder);
    EXPECT_EQ(w.rebuild(db, false), c.highestVolume);
    EXPECT_EQ(db->hasAnyItemInfo(), c.hasItemInfo);
    basq::TArray<int64_t> nodes;
    db->loadAllNodeIDs(nodes);
    // Holds for every case, also for those without item info: nodes are recorded whether or not a
    // base run was found.
    EXPECT_FALSE(nodes.isEmpty());
  }

  // The marker case: the marker is not downloaded, the older run not read.
  RebuildWorld w;
  strxtest::StateDBFixture f;
  P<CBackupStateDB> db = f.open();
  const std::string folder = w.folder("C:\\F");
  // Picks the marker case by position, so inserting a case before it or reordering the list makes
  // the counts below check the wrong setup. The volume alone could not show that run 1 was left
  // unread, because its 4 is hidden by the 9 of run 3.
  cases[1].setUp(w, folder);
  w.rebuild(db, false);
  EXPECT_EQ(w.downloads(folder, 2, 0, folderIndexFileTypeDeleted, true), 0);
  EXPECT_EQ(w.downloads(folder, 1, 0, folderIndexFileTypeFull, true), 0);
  EXPECT_EQ(w.downloads(folder, 3, 0, folderIndexFileTypeDiff, true), 1);
}

TEST(StateDBRebuilder, EdgesOfTheWalk) {
  // No folder-based files: the first step clears "needRebuild" and ends.
  {
    RebuildWorld w;
    strxtest::StateDBFixture f;
    P<CBackupStateDB> db = f.open();
    db->setNeedRebuild(true);
    P<CBackupStateDBRebuilder> r(new CBackupStateDBRebuilder(w.storage, w.keys(), db));
    // A single step has to do it: with no folder to visit there is nothing for a second call.
    r->work();
    EXPECT_TRUE(r->isFinished());
    EXPECT_FALSE(db->getNeedRebuild());
  }
  // A fresh rebuilder empties the block hash cache; a resumed one does not.
  {
    RebuildWorld w;
    strxtest::StateDBFixture f;
    P<CBackupStateDB> db = f.open();
    CDataItemBlockHashes hashes(reliq::CDigestManager::get().getType("md4-sha1").get());
    unsigned char digest[64] = {1};
    hashes.addBlock(7, digest);
    // The cache entry needs a stream to belong to. storeStreamInfos writes the new ID back into
    // the array, which is where the lambda takes it from.
    const int64_t stream = [&] {
      basq::TArray<CBackupStateDB::StreamInfo> infos;
      infos.add(CBackupStateDB::StreamInfo());
      infos[0].name = "";
      infos[0].size = 1;
      infos[0].blockSize = 65536;
      infos[0].blockDigestID = digestMD4SHA1;
      infos[0].fullDigestID = digestMD4SHA1Adler32;
      infos[0].containerType = DataItemContainer;
      infos[0].containerID = "x";
      db->storeStreamInfos(db->getPathID(CBackupPath(String("C:\\a"))), infos);
      return infos[0].streamID;
    }();
    db->storeStreamBlockHashCache(stream, &hashes);
    // No work() follows; constructing the rebuilder is what empties the cache.
    P<CBackupStateDBRebuilder> r(new CBackupStateDBRebuilder(w.storage, w.keys(), db));
    EXPECT_EQ(db->getTotalBlockHashCacheSize(), 0);
    // Filled again, as the constructor above has just emptied it; otherwise the check after the
    // reload would find nothing to keep.
    db->storeStreamBlockHashCache(stream, &hashes);
    w.reloaded(*r, db);
    EXPECT_GT(db->getTotalBlockHashCacheSize(), 0);
  }
}

TEST(StateDBRebuilder, ResumedAfterADownloadItProcessesThePartWithoutDownloadingAgain) {
  RebuildWorld w;
  strxtest::StateDBFixture f;
  P<CBackupStateDB> db = f.open();
  const std::string folder = w.folder("C:\\F");
  w.run(1, 2);
  w.part(folder, 1, 0, folderIndexFileTypeFull, true, {{"f", folderIndexEntry, 1, "", 4, 1, false, {{"", 1, 5}}}});
  P<CBackupStateDBRebuilder> r(new CBackupStateDBRebuilder(w.storage, w.keys(), db));
  r->work();  // next folder
  r->work();  // its parts, and the run's status
  // Has to be set before the download starts, so that the storage still answers "pending" when the
  // state is stored. The count of 1 below shows that the request had gone out by then.
  w.storage->pendingPolls = 2;
  r->work();  // next part
  r->work();  // the download waits
  EXPECT_EQ(w.downloads(folder, 1, 0, folderIndexFileTypeFull, true), 1);
  // Stored while waiting: the resumed rebuilder starts the download again.
  r = w.reloaded(*r, db);
  r->work();
  EXPECT_EQ(w.downloads(folder, 1, 0, folderIndexFileTypeFull, true), 2);
  // With no pending polls the next download completes within one step. The reload after it drops
  // the waiting one, hence a third request.
  w.storage->pendingPolls = 0;
  r = w.reloaded(*r, db);
  r->work();  // downloaded
  EXPECT_EQ(w.downloads(folder, 1, 0, folderIndexFileTypeFull, true), 3);
  // Stored with the bytes; the storage no longer has the part.
  r = w.reloaded(*r, db);
  w.storage->files.clear();
  while (!r->isFinished()) r->work();
  // Still 3 with the storage emptied, so the part was processed from the bytes kept in the stored
  // state.
  EXPECT_EQ(w.downloads(folder, 1, 0, folderIndexFileTypeFull, true), 3);
  EXPECT_TRUE(db->hasAnyItemInfo());
  // The 4 is the volume of entry "f", which shows that the part was really read and not just
  // passed over.
  EXPECT_EQ(r->getHighestPersVolumeID(), 4);
}

TEST(StateDBRebuilder, EntriesWhoseNamesOrLinksAreNoPathsAreSkippedWithAWarning) {
  RebuildWorld w;
  strxtest::StateDBFixture f;
  P<CBackupStateDB> db = f.open();
  const std::string folder = w.folder("C:\\F");
  std::string deepPath = "C:";
  // Gives 5000 levels, each a valid name, so it is the depth of the path that gets "link2"
  // refused.
  for (int i = 0; i < 5000; ++i) deepPath += "\\a";
  w.run(1, 2);
  // The bad names and links climb too far: "a\..\..\b" goes down one level and up two, which
  // leaves the folder, and "C:\x\..\..\y" goes above the drive. The good entry comes last, so it
  // is reached only if skipping does not end the part.
  w.part(folder, 1, 0, folderIndexFileTypeFull, true,
         {
             {"..", folderIndexEntry, 1, "", 1, 1, false, {}},
             {"a\\..\\..\\b", folderIndexEntry, 2, "", 1, 2, false, {}},
             {"", folderIndexEntry, 3, "", 1, 3, false, {}},
             {"link", folderIndexEntryWithKnownHardLink, 4, "C:\\x\\..\\..\\y", 1, 4, false, {}},
             {"link2", folderIndexEntryWithKnownHardLink, 5, deepPath, 1, 5, false, {}},
             {"fine", folderIndexEntry, 6, "", 1, 6, false, {}},
         });
  // Must exist before the rebuild, or the warnings logged during it would be missed.
  basq::CLogCapture log;
  w.rebuild(db, false);
  EXPECT_TRUE(log.contains(String("Warning: skipping entry '..' of folder 'C:\\F'"), basq::LogWarning));
  EXPECT_TRUE(log.contains(String("its hard link path 'C:\\x\\..\\..\\y' is not a valid path"), basq::LogWarning));
  // Only the good entry reached the database; no row was made for the others.
  EXPECT_EQ(f.sqlite("SELECT name FROM pathIDs ORDER BY id"), "C:\\\nF\nfine\n");
  EXPECT_EQ(f.sqliteNumber("SELECT count(*) FROM nodePoints"), 1);
}

TEST(StateDBRebuilder, EntriesWhoseStreamsNameNoContainerABackupWritesAreSkippedWithAWarning) {
  RebuildWorld w;
  strxtest::StateDBFixture f;
  P<CBackupStateDB> db = f.open();
  const std::string folder = w.folder("C:\\F");
  w.run(1, 2);
  // An item ID whose full digest type is not the one its digest has, one
  // written with a leading zero, and batch references no backup writes.
  const std::string item = RebuildWorld::itemID(1, 5);
  std::string otherType = item;
  // Swaps one type number and keeps the rest of the ID intact. Should the ID format change so that
  // "-4-5-" is not found, replace throws std::out_of_range, so the case cannot quietly turn into a
  // valid ID.
  otherType.replace(otherType.find("-4-5-"), 5, "-4-2-");
  struct Bad {
    const char* name;
    std::function<void(CFolderIndexData&)> set;
  };
  const std::vector<Bad> bad{
      {"digest-type", [&](CFolderIndexData& d) { d.setContainerID(String(otherType)); }},
      {"leading-zero", [&](CFolderIndexData& d) { d.setContainerID(String("0" + item)); }},
      {"block-size", [](CFolderIndexData& d) { d.setBlockSize_Batch(0); }},
      {"size", [](CFolderIndexData& d) { d.setSize_Batch(-1); }},
      {"offset", [](CFolderIndexData& d) { d.setBatchOffset(-1); }},
      {"digest-id", [](CFolderIndexData& d) { d.setFullDigestID_Batch(static_cast<DigestID>(9)); }},
      {"batch-id", [](CFolderIndexData& d) { d.setContainerID("x-1-B-0/../y"); }},
  };
  // Has two streams: the first lies in an item of its own, the second in a batch.
  const rebuildtest::Entry good{"fine", folderIndexEntry, 1, "", 1, 1, false, {{"", 1, 5}, {"meta", 0, 9, 0}}};
  CFolderIndexWriter writer(w.params);
  auto add = [&](const std::string& name, const std::vector<CFolderIndexData>& data) {
    writer.addEntry(String(name), true, 1, RebuildWorld::metaOf(good), data.data(), static_cast<int32_t>(data.size()));
  };
  const std::vector<CFolderIndexData> fine = w.dataOf(folder, 1, good);
  for (const Bad& b : bad) {
    // A fresh copy for each case, so an entry has exactly one wrong value and the skip can be put
    // down to it.
    std::vector<CFolderIndexData> data = fine;
    // The two item ID cases change stream 0, the others stream 1, because the batch fields matter
    // only for the stream stored in a batch.
    b.set(data[std::string(b.name) == "digest-type" || std::string(b.name) == "leading-zero" ? 0 : 1]);
    add(b.name, data);
  }
  add("fine", fine);
  basq::CBufferStream s;
  basq::CDataOutStream out(s);
  writer.store(out);
  w.storage->uploadFolderIndexPart(String(RebuildWorld::rev(folder, 1)), 0, s.getBuffer().getData(),
                                   static_cast<int>(s.getBuffer().getUsed()), true, 100, folderIndexFileTypeFull);
  basq::CLogCapture log;
  w.rebuild(db, false);
  for (const Bad& b : bad)
    EXPECT_TRUE(log.contains(String(std::string("Warning: skipping entry 'C:\\F\\") + b.name + "'"), basq::LogWarning))
        << b.name;
  EXPECT_EQ(f.sqlite("SELECT name FROM pathIDs ORDER BY id"), "C:\\\nF\nfine\n");
  // The two rows are the streams of "fine". Each bad entry also has one intact stream, so a count
  // above 2 would mean that an entry was stored in part instead of being skipped whole.
  EXPECT_EQ(f.sqliteNumber("SELECT count(*) FROM streamInfo"), 2);
}

TEST(StateDBRebuilder, DamagedStatesAreRefusedBeforeAnythingIsSized) {
  RebuildWorld w;
  strxtest::StateDBFixture f;
  P<CBackupStateDB> db = f.open();
  // Loading happens entirely in the constructor, so a refused state leaves no rebuilder behind.
  auto load = [&](const std::function<void(basq::CDataOutStream&)>& write) {
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    write(data);
    basq::TBuffer<unsigned char> state = out.getBuffer();
    basq::CBufferStream in(&state);
    basq::CDataInStream din(in);
    CBackupStateDBRebuilder r(w.storage, w.keys(), db, din);
  };
  // Writes the valid start of a state: version 1, the step and the fixed fields. What a case
  // appends follows it: the record count and records, the part index, a flag for downloaded bytes,
  // then their length and the bytes.
  auto head = [](basq::CDataOutStream& o, int32_t state) {
    o.writeUInt8(1).writeInt32(state).writeInt64(0).writeInt64(-1).writeBool(false).writeBool(false);
  };
  struct Case {
    const char* name;
    std::function<void(basq::CDataOutStream&)> write;
    // Code 1 stands for an unknown version, of the state or of a record in it; 0 for any other
    // damage.
    int code;
  };
  const std::vector<Case> cases{
      {"version 2", [](basq::CDataOutStream& o) { o.writeUInt8(2); }, 1},
      {"state 0", [&](basq::CDataOutStream& o) { head(o, 0); }, 0},
      {"record version 2",
       [&](basq::CDataOutStream& o) {
         head(o, 1);
         o.writeInt32(1).writeUInt8(2).writeString("F-x").writeInt64(0);
       },
       1},
      {"a billion records", [&](basq::CDataOutStream& o) { head(o, 1); o.writeInt32(1000000000); }, 0},
      {"a part that is no index part",
       [&](basq::CDataOutStream& o) {
         head(o, 1);
         o.writeInt32(1).writeUInt8(1).writeString("F-../x").writeInt64(0);
       },
       0},
      {"a downloaded length beyond the state",
       [&](basq::CDataOutStream& o) {
         head(o, 1);
         // Claims 2147483647 bytes while one follows. The length must be checked against what is
         // left in the state before a buffer is made for it.
         o.writeInt32(0).writeInt32(-1).writeBool(true).writeInt32(0x7fffffff).writeUInt8(0);
       },
       0},
      {"a negative downloaded length",
       [&](basq::CDataOutStream& o) {
         head(o, 1);
         o.writeInt32(0).writeInt32(-1).writeBool(true).writeInt32(-5);
       },
       0},
      {"an index past the parts",
       [&](basq::CDataOutStream& o) {
         head(o, 1);
         // Index 3 with a record count of 0 points at no part.
         o.writeInt32(0).writeInt32(3).writeBool(false);
       },
       0},
      {"a folder step without its grouping",
       [&](basq::CDataOutStream& o) {
         head(o, 5);
         o.writeInt32(0).writeInt32(0).writeBool(false);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load(c.write);
      ADD_FAILURE() << "loaded";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code) << e.getMessage().toUTF8();
    }
  }
}

}  // namespace
}  // namespace strx
