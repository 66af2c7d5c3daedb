#pragma once
// The suite every data-based storage runs, as FileSystemContract.h is for
// file systems: store, read (whole and ranged), replace, list, delete, the
// renames of a data item head upload, the run files and run lists, the
// folder-based and data-based enumerations with their resumption, sync
// points and waits, the refusals a storage's traits announce, and a place
// that disappears in the middle of a run and comes back. A storage wires
// itself in with a StorageUnderTest:
//
//   strxtest::StorageUnderTest s;
//   s.open = [&] { return strxtest::OpenedStorage::writable(new CLocalStorage(...)); };
//   s.setLost = [&](bool lost) { failingFs->failAll(lost ? throwProblem(deviceLost) : nullptr); };
//   strxtest::expectStorageContract(s);
//
// What a storage's traits say decides which half of a rule it must keep:
// without delete permission every delete is refused ("Not permitted"), an
// asynchronous storage may report an upload's error at a later wait.
//
// Needs the data-based format headers (the tests of dataformat and above).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "strx/BackupStorageTraits.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/RunList.h"
#include "strx/StorageInterfaces.h"
#include "strxtest/WaitFor.h"

namespace strxtest {

// A storage as the suite sees it: writes go to writer, reads to reader.
// They are one object unless the storage is a read-only view, whose writer
// is a writable storage on the same place.
struct OpenedStorage {
  basq::P<strx::IBackupStorage> writer;
  basq::P<strx::IReadOnlyBackupStorage> reader;
  bool readOnlyView = false;

  static OpenedStorage writable(strx::IBackupStorage* storage /* kept */) {
    return OpenedStorage{storage, storage, false};
  }
  static OpenedStorage view(strx::IBackupStorage* writer /* kept */, strx::IReadOnlyBackupStorage* reader /* kept */) {
    return OpenedStorage{writer, reader, true};
  }
};

struct StorageUnderTest {
  // Opens the storage on its place; opened again, it finds what it kept.
  // The suite drops the last storage it opened before it opens the next.
  std::function<OpenedStorage()> open;
  // Makes the place unreachable (true) and reachable again (false); empty
  // when the place cannot disappear, and the suite skips that part.
  std::function<void(bool lost)> setLost;
};

namespace storagecontract {

inline std::string textOf(const basq::TBuffer<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

// Waits for an operation, however many "not finished" answers it gives.
inline basq::P<basq::IBase> resultOf(const basq::P<strx::IOperation>& op) {
  if (!op) throw basq::CError("no operation");
  for (int i = 0; !op->waitFinished(100); ++i)
    if (i > 6000) throw basq::CError("operation did not finish");
  return op->getResult();
}

// The downloaded bytes, or "<none>" when the storage has no such file.
inline std::string downloaded(const basq::P<strx::IOperation>& op) {
  basq::P<basq::IBase> r = resultOf(op);
  auto data = basq::dynamicCast<basq::TBuffer<unsigned char>>(r);
  return data ? textOf(*data) : std::string("<none>");
}

template <class T>
T valueOf(const basq::P<strx::IOperation>& op) {
  basq::P<basq::IBase> r = resultOf(op);
  auto v = basq::dynamicCast<basq::TSimpleType<T>>(r);
  if (!v) throw basq::CError("the operation's result is not the value expected");
  return v->getValue();
}

inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CError& e) {
    return e.getMessage().toUTF8();
  }
  return std::string();
}

inline bool isStorageLost(const basq::CError& e) {
  return dynamic_cast<const strx::CStorageLostError*>(&e) != nullptr || e.getDomain() == basq::String("STORLOST");
}

// A valid data item ID; n tells the items apart.
inline basq::String itemID(int64_t n) {
  reliq::CDigestType_MD4_SHA1 block;
  reliq::CDigestType_MD4_SHA1_Adler32 full;
  reliq::CDigestType_MD4 name;
  basq::TBuffer<unsigned char> fullDigest(static_cast<size_t>(full.getDigestLength()));
  basq::TBuffer<unsigned char> nameHash(static_cast<size_t>(name.getDigestLength()));
  return strx::CDataItemID(n, 0x10000, &block, &full, fullDigest, &name, nameHash).toString();
}

inline std::string bytes(const std::string& tag, size_t size) {
  std::string s = tag + ":";
  for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + (i * 7 + tag.size()) % 26);
  s.resize(size);
  return s;
}

const basq::String kRevision = u"QUJD-1a";       // folder "QUJD", run 0x1a
const basq::String kLaterRevision = u"QUJD-1b";  // the same folder, run 0x1b
const basq::String kOtherRevision = u"QUJF-1a";  // another folder

inline strx::CFolderIndexFileID indexPartID() {
  return strx::CFolderIndexFileID(u"QUJD", 0x1a, 0, strx::folderIndexFileTypeFull, true, 1000);
}

inline basq::String batchID(const basq::String& revision, int32_t n) {
  return strx::CDataBatchID(revision, n).toString();
}

inline std::vector<std::string> folderFiles(strx::IReadOnlyBackupStorage& s, const basq::String& prefix) {
  std::vector<std::string> names;
  basq::P<strx::IFolderBasedFileEnum> e = s.createFolderBasedFileEnum(prefix);
  while (e->next()) names.push_back(e->getCurrFileID().toString().toUTF8());
  return names;
}

inline std::vector<std::string> dataFiles(strx::IReadOnlyBackupStorage& s) {
  std::vector<std::string> names;
  basq::P<strx::IDataBasedFileEnum> e = s.createDataBasedFileEnum();
  while (e->next()) names.push_back(e->getCurrFileID().toString().toUTF8());
  return names;
}

// What an enumeration lists after its state was stored and resumed.
template <class Enum, class Resume>
std::vector<std::string> namesAfterResuming(const basq::P<Enum>& e, Resume resume) {
  basq::TBuffer<unsigned char> state;
  {
    basq::P<basq::CBufferStream> out(new basq::CBufferStream(&state));
    basq::CDataOutStream data(out.get());
    e->storeState(data);
  }
  basq::P<basq::CBufferStream> in(new basq::CBufferStream(&state));
  basq::CDataInStream data(in.get());
  basq::P<Enum> resumed = resume(data);
  std::vector<std::string> names;
  while (resumed->next()) names.push_back(resumed->getCurrFileID().toString().toUTF8());
  return names;
}

// Every upload so far has reached the place.
inline void expectUploadsDone(strx::IBackupStorage& s) {
  EXPECT_TRUE(s.waitAllUploadsDone(-1));
  EXPECT_FALSE(s.needsToWork());
  EXPECT_FALSE(s.hasNonResumableOperationsInProgress());
}

// Waits until the uploads are done once the place is back; storage-lost
// errors reported meanwhile are what a storage may say until it retried.
inline bool uploadsDoneAfterComingBack(strx::IBackupStorage& s) {
  std::string last = "uploads not done";
  return strxtest::waitFor(
      "the uploads done once the place is back",
      [&] {
        try {
          return s.waitAllUploadsDone(100);
        } catch (const basq::CError& e) {
          if (!isStorageLost(e)) throw;
          last = std::string("a storage-lost error: ") + e.what();
          return false;
        }
      },
      [&] { return last; }, std::chrono::minutes(2), std::chrono::milliseconds(50));
}

inline void storesAndReads(const OpenedStorage& o) {
  SCOPED_TRACE("stores and reads");
  strx::IBackupStorage& w = *o.writer;
  strx::IReadOnlyBackupStorage& r = *o.reader;
  const std::string plan = bytes("plan", 300), batch = bytes("batch", 70000), index = bytes("index", 900);
  w.uploadBackupPlanFile(plan.data(), static_cast<int>(plan.size()));
  w.uploadDataBatch(kRevision, 0, batch.data(), static_cast<int>(batch.size()));
  w.uploadFolderIndexPart(kRevision, 0, index.data(), static_cast<int>(index.size()), true, 1000,
                          strx::folderIndexFileTypeFull);
  w.setUploadSyncPoint(u"stored");
  expectUploadsDone(w);
  EXPECT_FALSE(w.isUploadSyncPointScheduled(u"stored"));
  EXPECT_EQ(downloaded(r.downloadBackupPlanFile()), plan);
  EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 0))), batch);
  EXPECT_EQ(downloaded(r.downloadFolderIndexPart(indexPartID())), index);
  EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 9))), "<none>");

  // A store under a name that is there replaces the file whole.
  const std::string shorter = bytes("again", 20);
  w.uploadDataBatch(kRevision, 0, shorter.data(), static_cast<int>(shorter.size()));
  expectUploadsDone(w);
  EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 0))), shorter);

  resultOf(w.makeChangesCrashSafe());
  resultOf(w.flushStagingCaches());
  (void)valueOf<bool>(r.checkReasonableFreeSpace());
}

inline void dataItems(const OpenedStorage& o) {
  SCOPED_TRACE("data items");
  strx::IBackupStorage& w = *o.writer;
  strx::IReadOnlyBackupStorage& r = *o.reader;
  const bool synchronous = w.getTraits()->isSynchronous();
  const basq::String base = itemID(1), expected = itemID(2), actual = itemID(3), same = itemID(4);

  // An item whose ID was right from the start: parts, then its head.
  const std::string basePart = bytes("base part", 5000), baseHead = bytes("base head", 200);
  const int64_t baseSlot = valueOf<int64_t>(w.beginDataItemUpload(base, basq::String(), kRevision));
  ASSERT_GT(baseSlot, 0);
  w.uploadDataItemPart(baseSlot, base, 1, 0, basePart.data(), static_cast<int>(basePart.size()));
  w.uploadDataItemHead(baseSlot, base, base, kRevision, basq::String(), baseHead.data(),
                       static_cast<int>(baseHead.size()));
  expectUploadsDone(w);
  EXPECT_EQ(downloaded(r.downloadDataItemHead(base, 0, -1)), baseHead);
  EXPECT_EQ(downloaded(r.downloadDataItemHead(base, 10, 25)), baseHead.substr(10, 25));
  EXPECT_EQ(downloaded(r.downloadDataItemHead(base, 190, 25)), baseHead.substr(190));  // cut at the end
  EXPECT_EQ(downloaded(r.downloadDataItemPart(base, baseSlot, 1, 0, -1)), basePart);
  EXPECT_EQ(downloaded(r.downloadDataItemPart(base, baseSlot, 1, 4000, -1)), basePart.substr(4000));

  // Announced again: it is there, so no slot.
  EXPECT_EQ(valueOf<int64_t>(w.beginDataItemUpload(base, basq::String(), kLaterRevision)), -1);

  // An item uploaded under the ID it was expected to have, on a base, whose
  // head names another ID: its parts and its links move to that ID.
  const std::string part1 = bytes("part one", 3000), part2 = bytes("part two", 10), head = bytes("head", 150);
  const int64_t slot = valueOf<int64_t>(w.beginDataItemUpload(expected, base, kLaterRevision));
  ASSERT_GT(slot, 0);
  EXPECT_NE(slot, baseSlot);
  w.uploadDataItemPart(slot, expected, 1, 0, part1.data(), static_cast<int>(part1.size()));
  w.uploadDataItemPart(slot, expected, 2, 3000, part2.data(), static_cast<int>(part2.size()));
  w.uploadDataItemHead(slot, expected, actual, kLaterRevision, base, head.data(), static_cast<int>(head.size()));
  expectUploadsDone(w);
  EXPECT_EQ(downloaded(r.downloadDataItemHead(actual, 0, -1)), head);
  EXPECT_EQ(downloaded(r.downloadDataItemPart(actual, slot, 1, 0, -1)), part1);
  EXPECT_EQ(downloaded(r.downloadDataItemPart(actual, slot, 2, 0, -1)), part2);
  EXPECT_EQ(downloaded(r.downloadDataItemHead(expected, 0, -1)), "<none>");
  EXPECT_EQ(downloaded(r.downloadDataItemPart(expected, slot, 1, 0, -1)), "<none>");

  // A second upload of an item that is stored by then keeps nothing of its own.
  const int64_t again = valueOf<int64_t>(w.beginDataItemUpload(same, basq::String(), kLaterRevision));
  ASSERT_GT(again, 0);
  w.uploadDataItemPart(again, same, 1, 0, part1.data(), 10);
  w.uploadDataItemHead(again, same, actual, kLaterRevision, basq::String(), head.data(), 5);
  expectUploadsDone(w);
  EXPECT_EQ(downloaded(r.downloadDataItemHead(actual, 0, -1)), head);
  EXPECT_EQ(downloaded(r.downloadDataItemPart(actual, again, 1, 0, -1)), "<none>");

  if (synchronous) {
    EXPECT_EQ(errorOf([&] { w.uploadDataItemPart(-1, base, 1, 0, part1.data(), 10); }), "Invalid upload slot ID (-1)");
    EXPECT_EQ(errorOf([&] { w.uploadDataItemHead(0, base, base, kRevision, basq::String(), head.data(), 5); }),
              "Invalid upload slot ID (0)");
  }

  if (!w.getTraits()->isDataBasedEnumAllowed()) {
    EXPECT_EQ(errorOf([&] { r.createDataBasedFileEnum(); }), "Not permitted");
    return;
  }
  using strx::CDataBasedFileID;
  std::vector<std::string> want = {
      CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(base)).toUTF8(),
      CDataBasedFileID::createDataItemPartID(strx::CDataItemID(base), baseSlot, 1).toUTF8(),
      CDataBasedFileID::createFolderRevisionToDataItemLinkID(strx::CFolderRevisionID(kRevision),
                                                             strx::CDataItemID(base))
          .toUTF8(),
      CDataBasedFileID::createFolderRevisionToDataItemLinkID(strx::CFolderRevisionID(kLaterRevision),
                                                             strx::CDataItemID(base))
          .toUTF8(),
      CDataBasedFileID::createDataItemToDataItemLinkID(strx::CDataItemID(actual), strx::CDataItemID(base)).toUTF8(),
      CDataBasedFileID::createDataItemHeadID(strx::CDataItemID(actual)).toUTF8(),
      CDataBasedFileID::createDataItemPartID(strx::CDataItemID(actual), slot, 1).toUTF8(),
      CDataBasedFileID::createDataItemPartID(strx::CDataItemID(actual), slot, 2).toUTF8(),
      CDataBasedFileID::createFolderRevisionToDataItemLinkID(strx::CFolderRevisionID(kLaterRevision),
                                                             strx::CDataItemID(actual))
          .toUTF8(),
  };
  std::sort(want.begin(), want.end());
  const std::vector<std::string> all = dataFiles(r);
  EXPECT_EQ(all, want);

  // Resumed from its state after two files, an enumeration lists the rest.
  basq::P<strx::IDataBasedFileEnum> e = r.createDataBasedFileEnum();
  ASSERT_TRUE(e->next());
  ASSERT_TRUE(e->next());
  EXPECT_EQ(namesAfterResuming(e, [&](basq::CDataInStream& state) { return r.createDataBasedFileEnum(state); }), std::vector<std::string>(all.begin() + std::min<size_t>(2, all.size()), all.end()));
}

inline void folderFilesAndDeletes(const OpenedStorage& o) {
  SCOPED_TRACE("folder-based files and deletes");
  strx::IBackupStorage& w = *o.writer;
  strx::IReadOnlyBackupStorage& r = *o.reader;
  const std::string b = bytes("b", 100);
  w.uploadDataBatch(kRevision, 1, b.data(), static_cast<int>(b.size()));
  w.uploadDataBatch(kOtherRevision, 0, b.data(), static_cast<int>(b.size()));
  w.uploadFolderRevisionToDataBatchLink(kLaterRevision, batchID(kRevision, 1));
  expectUploadsDone(w);

  std::vector<std::string> want = {
      "F-" + batchID(kRevision, 0).toUTF8(),
      "F-" + batchID(kRevision, 1).toUTF8(),
      "F-" + batchID(kRevision, 1).toUTF8() + "-LF-" + kLaterRevision.toUTF8(),
      "F-" + indexPartID().toString().toUTF8(),
  };
  std::sort(want.begin(), want.end());
  const std::vector<std::string> listed = folderFiles(r, u"QUJD");
  EXPECT_EQ(listed, want);
  EXPECT_EQ(folderFiles(r, u"QUJF"), std::vector<std::string>{"F-" + batchID(kOtherRevision, 0).toUTF8()});

  // Resumed from its state after one file, an enumeration lists the rest.
  basq::P<strx::IFolderBasedFileEnum> e = r.createFolderBasedFileEnum(u"QUJD");
  ASSERT_TRUE(e->next());
  EXPECT_EQ(namesAfterResuming(e, [&](basq::CDataInStream& state) { return r.createFolderBasedFileEnum(state); }), std::vector<std::string>(listed.begin() + std::min<size_t>(1, listed.size()), listed.end()));

  if (o.readOnlyView) return;  // the deletes are the writer's, not the view's
  const basq::String base = itemID(1), actual = itemID(3);
  if (!w.getTraits()->isDeleteAllowed()) {
    for (const auto& refused : std::vector<std::function<void()>>{
             [&] { w.deleteDataBatch(batchID(kRevision, 1)); },
             [&] { w.deleteFolderIndexPart(indexPartID().toString()); },
             [&] { w.deleteFolderIndexToDataBatchLink(kLaterRevision, batchID(kRevision, 1)); },
             [&] { w.deleteFolderIndexToDataItemLink(kLaterRevision, actual); },
             [&] { w.deleteDataItemToDataItemLink(actual, base); },
             [&] { w.deleteOrphanedDataItemSafely(strx::CDataItemID(actual), nullptr); },
         })
      EXPECT_EQ(errorOf(refused), "Not permitted");
    return;
  }
  resultOf(w.deleteFolderIndexToDataBatchLink(kLaterRevision, batchID(kRevision, 1)));
  resultOf(w.deleteDataBatch(batchID(kRevision, 1)));
  resultOf(w.deleteFolderIndexPart(indexPartID().toString()));
  EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 1))), "<none>");
  EXPECT_EQ(downloaded(r.downloadFolderIndexPart(indexPartID())), "<none>");
  EXPECT_EQ(folderFiles(r, u"QUJD"), std::vector<std::string>{"F-" + batchID(kRevision, 0).toUTF8()});
  // Deleting what is not there is no error.
  resultOf(w.deleteDataBatch(batchID(kRevision, 7)));

  // An item that a folder revision still refers to stays.
  EXPECT_FALSE(w.deleteOrphanedDataItemSafely(strx::CDataItemID(actual), nullptr));
  EXPECT_NE(downloaded(r.downloadDataItemHead(actual, 0, -1)), "<none>");
  resultOf(w.deleteFolderIndexToDataItemLink(kLaterRevision, actual));
  resultOf(w.deleteDataItemToDataItemLink(actual, base));
  basq::String baseOut = u"unset";
  EXPECT_TRUE(w.deleteOrphanedDataItemSafely(strx::CDataItemID(actual), &baseOut));
  EXPECT_EQ(downloaded(r.downloadDataItemHead(actual, 0, -1)), "<none>");
  if (w.getTraits()->isDataBasedEnumAllowed()) {
    for (const std::string& name : dataFiles(r))
      EXPECT_EQ(name.find(actual.toUTF8()), std::string::npos) << name;
  }
}

inline void runs(const OpenedStorage& o) {
  SCOPED_TRACE("runs");
  strx::IBackupStorage& w = *o.writer;
  strx::IReadOnlyBackupStorage& r = *o.reader;
  EXPECT_EQ(valueOf<int64_t>(r.loadLatestRunID()), -1);
  auto list = [&](const basq::P<strx::IOperation>& op) {
    auto l = basq::dynamicCast<strx::CRunList>(resultOf(op));
    std::vector<std::string> v;
    if (!l) {
      v.push_back("<no list>");
      return v;
    }
    for (const auto& e : l->getEntries())
      v.push_back(std::to_string(e->getRunID()) + (e->getRunType() == strx::runTypeFull ? " F" : " P") +
                  (e->getEndTime().isValid() ? " ended" : ""));
    return v;
  };
  EXPECT_EQ(list(r.listRuns(0, -1)), std::vector<std::string>{});

  const std::string legacy1 = bytes("legacy one", 120), legacy2 = bytes("legacy two", 80);
  const std::string begin2 = bytes("begin two", 60), end1 = bytes("end one", 40), legacy1b = bytes("legacy 1b", 90);
  const int64_t run1 = valueOf<int64_t>(w.beginRun(strx::runTypeFull, nullptr, 0, legacy1.data(), 120));
  ASSERT_GT(run1, 0);
  const int64_t run2 = valueOf<int64_t>(w.beginRun(strx::runTypePartial, begin2.data(), 60, legacy2.data(), 80));
  EXPECT_EQ(run2, run1 + 1);
  // A partial run needs its begin-run file; refused before a run ID is taken.
  EXPECT_NE(errorOf([&] { resultOf(w.beginRun(strx::runTypePartial, nullptr, 0, legacy2.data(), 80)); })
                .find("type must be RunFull if there is no begin run data."),
            std::string::npos);
  const int64_t run3 = valueOf<int64_t>(w.beginRun(strx::runTypeFull, nullptr, 0, legacy2.data(), 80));
  EXPECT_EQ(run3, run2 + 1);

  resultOf(w.endRun(run1, end1.data(), 40, legacy1b.data(), 90));
  EXPECT_EQ(errorOf([&] { resultOf(w.endRun(run3 + 50, nullptr, 0, legacy1.data(), 10)); }),
            "Error: run file for run id " + std::to_string(run3 + 50) + " does not exist.");
  expectUploadsDone(w);

  EXPECT_EQ(downloaded(r.downloadLegacyRunFile(run1)), legacy1b);
  EXPECT_EQ(downloaded(r.downloadEndRunFile(run1)), end1);
  EXPECT_EQ(downloaded(r.downloadBeginRunFile(run2, strx::runTypePartial)), begin2);
  EXPECT_EQ(downloaded(r.downloadBeginRunFile(run1, strx::runTypeFull)), "<none>");
  EXPECT_EQ(downloaded(r.downloadEndRunFile(run2)), "<none>");
  EXPECT_EQ(valueOf<int64_t>(r.loadLatestRunID()), run3);
  const std::string s1 = std::to_string(run1), s2 = std::to_string(run2), s3 = std::to_string(run3);
  EXPECT_EQ(list(r.listRuns(0, -1)), (std::vector<std::string>{s1 + " F ended", s2 + " P", s3 + " F"}));
  EXPECT_EQ(list(r.listRuns(run2, run2)), std::vector<std::string>{s2 + " P"});
  EXPECT_EQ(list(r.listLastRuns(1, false, basq::CTime())), std::vector<std::string>{s3 + " F"});
  // The last finished full run is kept in front of the last ones.
  EXPECT_EQ(list(r.listLastRuns(1, true, basq::CTime())), (std::vector<std::string>{s1 + " F ended", s3 + " F"}));
}

inline void keptAcrossReopening(const OpenedStorage& o) {
  SCOPED_TRACE("opened again");
  strx::IReadOnlyBackupStorage& r = *o.reader;
  EXPECT_EQ(downloaded(r.downloadBackupPlanFile()), bytes("plan", 300));
  EXPECT_EQ(valueOf<int64_t>(r.loadLatestRunID()), 3);
  EXPECT_EQ(folderFiles(r, u"QUJF"), std::vector<std::string>{"F-" + batchID(kOtherRevision, 0).toUTF8()});
}

inline void placeDisappears(const StorageUnderTest& s, const OpenedStorage& o) {
  SCOPED_TRACE("the place disappears and comes back");
  strx::IBackupStorage& w = *o.writer;
  strx::IReadOnlyBackupStorage& r = *o.reader;
  const std::string before = bytes("before", 500), during = bytes("during", 700);
  w.uploadDataBatch(kRevision, 5, before.data(), static_cast<int>(before.size()));
  expectUploadsDone(w);

  s.setLost(true);
  try {
    downloaded(r.downloadDataBatch(batchID(kRevision, 5)));
    ADD_FAILURE() << "a download from a place that has gone succeeded";
  } catch (const basq::CError& e) {
    EXPECT_TRUE(isStorageLost(e)) << e.getMessage().toUTF8() << " (" << e.getDomain().toUTF8() << ")";
  }
  bool acknowledged = true;
  bool reported = false;
  if (!o.readOnlyView) {
    try {
      w.uploadDataBatch(kRevision, 6, during.data(), static_cast<int>(during.size()));
    } catch (const basq::CError& e) {
      EXPECT_TRUE(isStorageLost(e)) << e.getMessage().toUTF8();
      acknowledged = false;
      reported = true;
    }
    // An acknowledged upload is either waited for or its loss is reported.
    if (acknowledged) {
      try {
        EXPECT_FALSE(w.waitAllUploadsDone(200));
      } catch (const basq::CError& e) {
        EXPECT_TRUE(isStorageLost(e)) << e.getMessage().toUTF8();
        reported = true;
      }
    }
    EXPECT_TRUE(reported || w.needsToWork() || !w.getTraits()->isSynchronous());
    try {
      resultOf(w.beginRun(strx::runTypeFull, nullptr, 0, before.data(), 10));
      ADD_FAILURE() << "a run began on a place that has gone";
    } catch (const basq::CError& e) {
      EXPECT_TRUE(isStorageLost(e)) << e.getMessage().toUTF8();
    }
  }
  s.setLost(false);

  if (!o.readOnlyView) {
    ASSERT_TRUE(uploadsDoneAfterComingBack(w));
    if (!acknowledged) w.uploadDataBatch(kRevision, 6, during.data(), static_cast<int>(during.size()));
    expectUploadsDone(w);
    // Nothing acknowledged is lost.
    EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 6))), during);
  }
  EXPECT_EQ(downloaded(r.downloadDataBatch(batchID(kRevision, 5))), before);
}

}  // namespace storagecontract

// Runs the whole suite; the storage's place must be empty at the start.
inline void expectStorageContract(const StorageUnderTest& s) {
  using namespace storagecontract;
  {
    OpenedStorage o = s.open();
    ASSERT_TRUE(o.writer && o.reader);
    ASSERT_TRUE(o.reader->getTraits());
    if (o.readOnlyView) {
      EXPECT_EQ(dynamic_cast<strx::IBackupStorage*>(o.reader.get()), nullptr) << "a read-only view is writable";
    }
    runs(o);
    storesAndReads(o);
    dataItems(o);
    folderFilesAndDeletes(o);
  }
  OpenedStorage again = s.open();
  keptAcrossReopening(again);
  if (s.setLost) placeDisappears(s, again);
}

}  // namespace strxtest
