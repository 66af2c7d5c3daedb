/*
 * Removes folder index parts and data batches that backups no longer need, one short step per call
 * of work(). For each folder under a to-do prefix it lists the files in m_descs, lets
 * CFolderGCAnalyzer choose the obsolete index parts, and for each part deletes its links to data
 * items and batches before the part itself. Only then does it choose the data batches that nothing
 * in the folder claims any more. Both choices rest on m_descs, so deletions made on the way are
 * marked there. The state can be stored between steps and loaded again, and an error in one folder
 * moves the run on to the next.
 */
#include "strx/FolderBasedGarbageCollector.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexFile.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

constexpr uint8_t kStateVersion = 4;
constexpr uint8_t kDescVersion = 1;
// A step waits at most 50 ms for its storage operation, so it never holds the run's loop.
constexpr int kWaitMillis = 50;

[[noreturn]] void throwInternal(const basq::String& message) { throw basq::CError(message, basq::String(), -1); }

// Writes the position after the IDs, where readIDs expects it. writeStrings leaves the position to
// its caller.
void writeIDs(basq::CDataOutStream& out, const basq::TArray<CFolderBasedFileID>& ids, int32_t pos) {
  out.writeInt32(static_cast<int32_t>(ids.size()));
  for (const CFolderBasedFileID& id : ids) out.writeString(id.toString());
  out.writeInt32(pos);
}

void writeStrings(basq::CDataOutStream& out, const basq::TArray<basq::String>& strings) {
  out.writeInt32(static_cast<int32_t>(strings.size()));
  for (const basq::String& s : strings) out.writeString(s);
}

// Turns a parse error into CStreamFormatError, so a damaged state is reported as such and not as a
// bad ID from somewhere else.
CFolderBasedFileID parseStoredID(const basq::String& text) {
  try {
    return CFolderBasedFileID(text);
  } catch (const basq::CError&) {
    throw CStreamFormatError(basq::String("Invalid folder based file ID in garbage collector state: '") + text + "'",
                             CStreamFormatError::invalidContent);
  }
}

void readStrings(basq::CDataInStream& in, basq::TArray<basq::String>& to, const char* what) {
  const int32_t n = readCheckedCount(in, 4, what);
  to.clear();
  for (int32_t i = 0; i < n; ++i) to.add(in.readString());
}

// Takes the position as it comes; the loading constructor passes it to checkPosition once all
// lists are read.
void readIDs(basq::CDataInStream& in, basq::TArray<CFolderBasedFileID>& to, int32_t& pos, const char* what) {
  const int32_t n = readCheckedCount(in, 4, what);
  to.clear();
  for (int32_t i = 0; i < n; ++i) to.add(parseStoredID(in.readString()));
  pos = in.readInt32();
}

// Positions run from -1 (none taken) to the list's end.
void checkPosition(int32_t pos, size_t count) {
  // The end itself is valid, as it is where a worked-off list stands: for 3 entries, -1 to 3 pass
  // and 4 is refused.
  if (pos < -1 || static_cast<int64_t>(pos) > static_cast<int64_t>(count))
    throw CStreamFormatError("Invalid list position in garbage collector state", CStreamFormatError::invalidContent);
}

}  // namespace

// ---------------------------------------------------------------------------
// CFolderGCAnalyzer

bool CFolderGCAnalyzer::isLastFolderIndexFileOfAutonomousFolderRevision(const CFolderBasedFileID& id) {
  // The last part shows that the revision was written to its end. Just full and deleted revisions
  // qualify, because the analyzer gives up everything older than such a run.
  return id.getType() == CFolderBasedFileID::typeFolderIndexPart && id.isLastFolderIndexPart() &&
         (id.getFolderIndexType() == folderIndexFileTypeFull || id.getFolderIndexType() == folderIndexFileTypeDeleted);
}

// Finds the newest qualifying run stored before the cut-off and lists the index parts of all runs
// below it. With full revisions in runs 3, 5 and 8, and only 8 stored after the cut-off, the run
// to keep is 5, so the parts of runs 3 and 4 go. If run 5 has not ended, it falls back to 3, while
// the value that ignores the run status stays 5.
void CFolderGCAnalyzer::findFolderIndexFilesToDelete(const basq::CTime& cutOffTime,
                                                     basq::TArray<CFolderBasedFileID>& out, int64_t* keepRunID,
                                                     int64_t* keepRunIDIgnoringRunFinished) {
  int64_t keep = -1, keepIgnoring = -1;
  for (const CFolderBasedFileDesc& d : *m_descs) {
    // A part stored exactly at the cut-off time does not count as older.
    if (!(d.getStoreTime() < cutOffTime) || !isLastFolderIndexFileOfAutonomousFolderRevision(d.getID())) continue;
    const int64_t run = d.getID().getRunID();
    keepIgnoring = std::max(keepIgnoring, run);
    // The status is asked only for a run that would raise the result, which spares the provider
    // needless queries.
    if (run > keep) {
      const RunStatus status = m_runStatusProvider->getRunStatus(run);
      if (status == runStatusEnded || status == runStatusLegacy) keep = run;
    }
  }
  // Both results are optional, and -1 means that no run qualified.
  if (keepRunID) *keepRunID = keep;
  if (keepRunIDIgnoringRunFinished) *keepRunIDIgnoringRunFinished = keepIgnoring;

  // Without a run to keep, no index part is listed here; the marker rule below still applies.
  if (keep != -1)
    for (const CFolderBasedFileDesc& d : *m_descs)
      if (d.getID().getType() == CFolderBasedFileID::typeFolderIndexPart && d.getID().getRunID() < keep)
        out.add(d.getID());

  // A marker goes when no other file is as old as it: it alone holds the
  // oldest run (a folder deleted at every run has a marker per run).
  int64_t oldestRun = std::numeric_limits<int64_t>::max();
  size_t atOldest = 0;
  for (const CFolderBasedFileDesc& d : *m_descs) {
    const int64_t run = d.getID().getRunID();
    if (run < oldestRun) {
      oldestRun = run;
      atOldest = 0;
    }
    if (run == oldestRun) ++atOldest;
  }
  // Example: if run 4 has just a marker and run 6 has other files, the marker of run 4 goes. While
  // a data batch of run 4 is still there, two files share the oldest run and the marker stays. The
  // contains check keeps a marker already chosen above from being listed twice.
  for (const CFolderBasedFileDesc& marker : *m_descs) {
    const CFolderBasedFileID& id = marker.getID();
    if (id.getType() != CFolderBasedFileID::typeFolderIndexPart ||
        id.getFolderIndexType() != folderIndexFileTypeDeleted)
      continue;
    if (id.getRunID() == oldestRun && atOldest == 1 && !out.contains(id)) out.add(id);
  }
}

// A batch goes when its folder has a complete autonomous revision from a later run, no index part
// of the batch's own run, and no link to exactly this batch. Take batch part 0 of run 3 with a
// full index in run 5: a link to run 3 part 0 keeps it, a link to run 3 part 1 does not. Folders
// are told apart by path, since the descriptors may cover an un-normalized path and its normalized
// form.
void CFolderGCAnalyzer::findDataBatchesToDelete(basq::TArray<CFolderBasedFileID>& out) {
  // shouldDeleteDataBatch's rule, with one pass over the descriptors in
  // place of one per batch: a folder holds a revision and its batch links
  // for every run within the retention, so a pass per batch grew with the
  // cube of the runs kept.
  struct Folder {
    // The lowest value is never greater than a batch's run, so a folder without a complete
    // revision loses no batch.
    int64_t newestComplete = std::numeric_limits<int64_t>::min();
    std::unordered_set<int64_t> runsWithParts;
    std::set<std::pair<int64_t, int64_t>> linkedBatches;
  };
  std::map<basq::String, Folder> folders;
  for (const CFolderBasedFileDesc& d : *m_descs) {
    const CFolderBasedFileID& id = d.getID();
    Folder& f = folders[id.getEncryptedFolderPath()];
    if (isLastFolderIndexFileOfAutonomousFolderRevision(id))
      f.newestComplete = std::max(f.newestComplete, id.getRunID());
    if (id.getType() == CFolderBasedFileID::typeFolderIndexPart) f.runsWithParts.insert(id.getRunID());
    if (id.getType() == CFolderBasedFileID::typeDataBatchLink) f.linkedBatches.emplace(id.getRunID(), id.getPartNum());
  }
  // Needs its own pass, because a link or index part that keeps a batch may come after it in the
  // list.
  for (const CFolderBasedFileDesc& d : *m_descs) {
    const CFolderBasedFileID& id = d.getID();
    if (id.getType() != CFolderBasedFileID::typeDataBatch) continue;
    const Folder& f = folders[id.getEncryptedFolderPath()];
    if (f.newestComplete > id.getRunID() && !f.runsWithParts.contains(id.getRunID()) &&
        !f.linkedBatches.contains({id.getRunID(), id.getPartNum()}))
      out.add(id);
  }
}

// Applies the rule to one batch. A reference ends the search at once with false, but a newer
// complete revision is only noted, since a reference may still follow.
bool CFolderGCAnalyzer::shouldDeleteDataBatch(const CFolderBasedFileID& batch) {
  bool newerComplete = false;
  for (const CFolderBasedFileDesc& d : *m_descs) {
    const CFolderBasedFileID& id = d.getID();
    if (id.getEncryptedFolderPath() != batch.getEncryptedFolderPath()) continue;
    if (id.getRunID() > batch.getRunID() && isLastFolderIndexFileOfAutonomousFolderRevision(id)) newerComplete = true;
    // Any index part of the batch's run may still refer to it; a batch link
    // keeps the one batch it names.
    if (id.getRunID() == batch.getRunID() &&
        (id.getType() == CFolderBasedFileID::typeFolderIndexPart ||
         (id.getType() == CFolderBasedFileID::typeDataBatchLink && id.getPartNum() == batch.getPartNum())))
      return false;
  }
  return newerComplete;
}

// Files of runID itself are left out, and with no earlier run the result is a time that is not
// valid.
basq::CTime CFolderGCAnalyzer::findStoreTimeOfYoungestFileBeforeRun(int32_t runID) {
  basq::CTime result;
  int64_t lastCounted = -1;
  bool counted = false;
  for (const CFolderBasedFileDesc& d : *m_descs) {
    const int64_t run = d.getID().getRunID();
    if (run >= runID || (counted && run < lastCounted)) continue;
    if (!result.isValid() || result < d.getStoreTime()) result = d.getStoreTime();
    lastCounted = run;
    counted = true;
  }
  return result;
}

// ---------------------------------------------------------------------------
// CFolderBasedGarbageCollector

CFolderBasedGarbageCollector::CFolderBasedGarbageCollector(IBackupStorage* storage,
                                                           IBackupRunStatusProvider* runStatusProvider,
                                                           const basq::CTime& cutOffTime,
                                                           reliq::CPasswordKeyCache* keyCache,
                                                           const basq::String& folderPrefix, bool followLinks)
    : m_storage(storage), m_cutOffTime(cutOffTime), m_keyCache(keyCache), m_followLinks(followLinks),
      m_runStatusProvider(runStatusProvider) {
  m_foldersToDo.add(folderPrefix);
}

// Restores what storeState wrote; storage, status provider and key cache come from the caller
// again. A download or deletion that was under way is not part of the state, but the step and
// position are, so the next work() starts it anew.
CFolderBasedGarbageCollector::CFolderBasedGarbageCollector(IBackupStorage* storage,
                                                           IBackupRunStatusProvider* runStatusProvider,
                                                           reliq::CPasswordKeyCache* keyCache,
                                                           basq::CDataInStream* stateStream)
    : m_storage(storage), m_keyCache(keyCache), m_runStatusProvider(runStatusProvider) {
  basq::CDataInStream& in = *stateStream;
  const uint8_t version = in.readUInt8();
  // Versions 1 to 4 load. Below 3 the enumeration and the grouper are read without a flag, and
  // there is no link setting, to-do list or data item collector to read; below 4 the two kept run
  // IDs are absent. A new field needs a new version and a check like those further down.
  if (version == 0 || version > kStateVersion)
    throw CStreamFormatError(basq::String("Invalid version for CFolderBasedGarbageCollector state data: ") +
                                 basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  m_cutOffTime = in.readTime();
  m_state = in.readUInt8();
  const bool hasEnum = version >= 3 ? in.readBool() : true;
  if (hasEnum) m_enum = m_storage->createFolderBasedFileEnum(in);
  const bool hasGrouper = version >= 3 ? in.readBool() : true;
  if (hasGrouper) {
    // The grouper is built on the enumeration, so it cannot be loaded without one.
    if (!m_enum)
      throw CStreamFormatError("Garbage collector state has a grouper without an enumeration",
                               CStreamFormatError::invalidContent);
    m_grouper = new CFolderBasedFileGrouper(m_enum, &in);
  }
  const int32_t descCount = readCheckedCount(in, 13, "garbage collector descriptors");
  for (int32_t i = 0; i < descCount; ++i) {
    if (in.readUInt8() != kDescVersion)
      throw CStreamFormatError("Invalid version number for CFolderBasedFileDesc data.",
                               CStreamFormatError::unsupportedVersion);
    const CFolderBasedFileID id = parseStoredID(in.readString());
    m_descs->add(CFolderBasedFileDesc(id, in.readTime()));
  }
  readIDs(in, m_partsToDelete, m_partsPos, "garbage collector parts to delete");
  const basq::String part = in.readString();
  // An empty string stands for no current part, as storeState writes it.
  if (!part.isEmpty()) {
    try {
      m_currPart = CFolderIndexFileID(part);
    } catch (const basq::CError&) {
      throw CStreamFormatError("Invalid folder index part in garbage collector state",
                               CStreamFormatError::invalidContent);
    }
    m_hasCurrPart = true;
  }
  m_currRevision = CFolderRevisionID(in.readString());
  readStrings(in, m_dataItemsToUnlink, "garbage collector data items to unlink");
  m_dataItemsPos = in.readInt32();
  readStrings(in, m_dataBatchesToUnlink, "garbage collector data batches to unlink");
  m_dataBatchesPos = in.readInt32();
  readIDs(in, m_batchesToDelete, m_batchesPos, "garbage collector batches to delete");
  // The steps use these positions as list indexes, so they are checked here, once the lists they
  // belong to are known.
  checkPosition(m_partsPos, m_partsToDelete.size());
  checkPosition(m_dataItemsPos, m_dataItemsToUnlink.size());
  checkPosition(m_dataBatchesPos, m_dataBatchesToUnlink.size());
  checkPosition(m_batchesPos, m_batchesToDelete.size());
  if (version >= 3) {
    m_followLinks = in.readBool();
    readStrings(in, m_foldersToDo, "garbage collector folders to do");
    if (in.readBool()) m_dataItemCollector = new CDataItemGarbageCollector(m_storage, in);
  }
  if (version >= 4) {
    m_lastKeepRunID = in.readInt64();
    m_lastKeepRunIDIgnoringRunFinished = in.readInt64();
  }
  // Only what storeState can have written: every step between taking a
  // to-do item and finishing works on the grouper of that item.
  if (m_state < stateNextFolder || m_state > stateNextToDoItem)
    throw CStreamFormatError(basq::String("Invalid state in CFolderBasedGarbageCollector state data: ") +
                                 basq::toString(m_state),
                             CStreamFormatError::invalidContent);
  if (!m_grouper && m_state != stateNextToDoItem && m_state != stateFinished)
    throw CStreamFormatError(basq::String("CFolderBasedGarbageCollector state data without a grouper in state ") +
                                 basq::toString(m_state),
                             CStreamFormatError::invalidContent);
}

// The order of the fields is the format the loading constructor reads. The state is always written
// in the newest version, whichever version it was loaded from.
void CFolderBasedGarbageCollector::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeTime(m_cutOffTime);
  out.writeUInt8(static_cast<uint8_t>(m_state));
  out.writeBool(m_enum != nullptr);
  if (m_enum) m_enum->storeState(out);
  out.writeBool(m_grouper != nullptr);
  if (m_grouper) m_grouper->storeState(out);
  // Entries marked as deleted are left out of both the count and the list: with 5 descriptors and
  // 2 marked, 3 are written. The loaded state therefore starts without marks.
  out.writeInt32(static_cast<int32_t>(m_descs->size() - m_descsGone));
  for (size_t i = 0; i < m_descs->size(); ++i) {
    // m_descGone may be empty while nothing is marked, so the count has to be tested before the
    // vector is indexed.
    if (m_descsGone != 0 && m_descGone[i]) continue;
    const CFolderBasedFileDesc& d = (*m_descs)[i];
    out.writeUInt8(kDescVersion);
    out.writeString(d.getID().toString());
    out.writeTime(d.getStoreTime());
  }
  writeIDs(out, m_partsToDelete, m_partsPos);
  out.writeString(m_hasCurrPart ? m_currPart.toString() : basq::String());
  out.writeString(m_currRevision.toString());
  writeStrings(out, m_dataItemsToUnlink);
  out.writeInt32(m_dataItemsPos);
  writeStrings(out, m_dataBatchesToUnlink);
  out.writeInt32(m_dataBatchesPos);
  writeIDs(out, m_batchesToDelete, m_batchesPos);
  out.writeBool(m_followLinks);
  writeStrings(out, m_foldersToDo);
  out.writeBool(m_dataItemCollector != nullptr);
  if (m_dataItemCollector) m_dataItemCollector->storeState(out);
  out.writeInt64(m_lastKeepRunID);
  out.writeInt64(m_lastKeepRunIDIgnoringRunFinished);
}

// Yields an empty string without a grouper, so the error handler in work() can use it in its
// message.
basq::String CFolderBasedGarbageCollector::currentFolder() const {
  return m_grouper ? m_grouper->getCurrEncryptedFolderPath() : basq::String();
}

// Runs one step and returns. Taking a to-do item or the next folder stays outside the try block:
// after a failure there, going on with the next folder would only repeat what has just failed, so
// the caller gets the exception.
void CFolderBasedGarbageCollector::work() {
  switch (m_state) {
    case stateFinished: return;
    case stateNextToDoItem: workNextToDoItem(); return;
    case stateNextFolder: workNextFolder(); return;
    default: break;
  }
  try {
    switch (m_state) {
      case stateFindFolderIndexFilesToDelete: workFindFolderIndexFilesToDelete(); break;
      case stateNextFolderIndexPart: workNextFolderIndexPart(); break;
      case stateDownloadFolderIndexPart: workDownloadFolderIndexPart(); break;
      case stateDeleteDataItemLink: workDeleteDataItemLink(); break;
      case stateDeleteDataBatchLink: workDeleteDataBatchLink(); break;
      case stateDeleteFolderIndexPart: workDeleteFolderIndexPart(); break;
      case stateFindObsoleteDataBatches: workFindObsoleteDataBatches(); break;
      case stateDeleteDataBatch: workDeleteDataBatch(); break;
      case stateAddAdditionalFileDescs: workAddAdditionalFileDescs(); break;
      case stateCollectDataItem: workCollectDataItem(); break;
      default:
        throwInternal(basq::String("Internal error: invalid CFolderBasedGarbageCollector state: ") +
                      basq::toString(m_state));
    }
  } catch (const std::exception& e) {
    basq::logError(e, basq::String("Error during garbage collection of folder '") + currentFolder() +
                          "'. Continuing with next folder.");
    // The rest of this folder's work is given up. An index part goes only after its links, so a
    // part whose links could not be deleted is still there for a later collection.
    m_state = stateNextFolder;
  }
}

// Drops the lists, positions and operations of the folder. An operation under way is let go, not
// waited for. The descriptors are left to the callers, which clear them together with their marks.
void CFolderBasedGarbageCollector::resetFolder() {
  m_partsToDelete.clear();
  m_partsPos = -1;
  m_download = nullptr;
  m_dataItemsToUnlink.clear();
  m_dataItemsPos = -1;
  m_dataBatchesToUnlink.clear();
  m_dataBatchesPos = -1;
  m_delete = nullptr;
  m_batchesToDelete.clear();
  m_batchesPos = -1;
}

void CFolderBasedGarbageCollector::workNextToDoItem() {
  if (m_foldersToDo.isEmpty()) {
    m_state = stateFinished;
    return;
  }
  // Held by value because the entry is removed on the next line.
  const basq::String prefix = m_foldersToDo[0];
  m_foldersToDo.removeAt(0);
  resetFolder();
  forgetDescMarks();
  m_descs->clear();
  m_hasCurrPart = false;
  m_currPart = CFolderIndexFileID();
  m_currRevision = CFolderRevisionID();
  // Every to-do item gets its own enumeration and grouper, and one prefix may yield several
  // folders.
  m_enum = m_storage->createFolderBasedFileEnum(prefix);
  m_grouper = new CFolderBasedFileGrouper(m_enum);
  m_state = stateNextFolder;
}

void CFolderBasedGarbageCollector::workNextFolder() {
  if (!m_grouper->nextFolder()) {
    m_state = stateNextToDoItem;
    return;
  }
  resetFolder();
  // The marks are indexes into m_descs and mean nothing for the next folder's list.
  forgetDescMarks();
  m_descs->clear();
  for (const CFolderBasedFileDesc& d : m_grouper->getCurrDescs()) m_descs->add(d);
  m_state = stateAddAdditionalFileDescs;
}

// Files of one folder may be stored under two spellings of its path. When the stored path differs
// from its normalized form, the files of the normalized path join the list, so the analysis sees
// the index parts of both.
void CFolderBasedGarbageCollector::workAddAdditionalFileDescs() {
  const basq::String folder = currentFolder();
  if (!m_keyCache) throwInternal("Internal error: garbage collection needs the key cache of the backup.");
  basq::P<reliq::ICipher> cipher;
  const basq::String decrypted = decryptPathString(folder, *m_keyCache, &cipher);
  const CBackupPath asStored(decrypted);
  const CBackupPath normalized = normalizedFolderPath(decrypted);
  if (asStored.getPath() == normalized.getPath()) {
    m_state = stateFindFolderIndexFilesToDelete;
    return;
  }
  basq::logWarning(basq::String("Warning: folder based garbage collector found folder file with un-normalized path ('") +
                   folder + "'). Compensating by also looking at files for normalized version.");
  // The cipher that decryptPathString handed back is used again to encrypt the normalized path.
  basq::P<IFolderBasedFileEnum> files =
      m_storage->createFolderBasedFileEnum(encryptPath(cipher, m_keyCache, normalized));
  int64_t added = 0;
  // Must come before anything is appended: deleteFromDescs rebuilds its marks when the list has
  // changed size, and entries already deleted would then count as present again.
  compactDescs();
  while (files->next()) {
    m_descs->add(CFolderBasedFileDesc(files->getCurrFileID(), files->getCurrFileStoreTime()));
    ++added;
  }
  basq::logInfo(basq::String("Done adding ") + basq::toString(added) + " additional folder files.");
  m_state = stateFindFolderIndexFilesToDelete;
}

void CFolderBasedGarbageCollector::workFindFolderIndexFilesToDelete() {
  // The analyzer reads the list itself and knows nothing of the marks, so deleted entries have to
  // be gone from it first.
  compactDescs();
  basq::P<CFolderGCAnalyzer> analyzer(new CFolderGCAnalyzer(m_descs, m_runStatusProvider));
  m_lastKeepRunID = -1;
  m_lastKeepRunIDIgnoringRunFinished = -1;
  m_partsToDelete.clear();
  analyzer->findFolderIndexFilesToDelete(m_cutOffTime, m_partsToDelete, &m_lastKeepRunID,
                                         &m_lastKeepRunIDIgnoringRunFinished);
  // Starts at -1 because workNextFolderIndexPart advances before it reads; the batch list starts
  // at 0 because its step advances afterwards.
  m_partsPos = -1;
  m_state = stateNextFolderIndexPart;
}

// The position stays on the part through its download, its unlinking and its deletion, and moves
// only when this step is entered again.
void CFolderBasedGarbageCollector::workNextFolderIndexPart() {
  ++m_partsPos;
  if (m_partsPos >= static_cast<int32_t>(m_partsToDelete.size())) {
    m_state = stateFindObsoleteDataBatches;
    return;
  }
  const CFolderBasedFileID& id = m_partsToDelete[static_cast<size_t>(m_partsPos)];
  m_currPart = CFolderIndexFileID(id.toString_NoMasterPrefix());
  m_hasCurrPart = true;
  m_currRevision = id.getFolderRevisionID();
  m_state = stateDownloadFolderIndexPart;
}

// Starts the download on the first call and polls it on later ones; until it is finished the state
// does not change, so work() comes back here.
void CFolderBasedGarbageCollector::workDownloadFolderIndexPart() {
  if (!m_hasCurrPart) throwInternal("Internal error: no current folder index part to download.");
  if (!m_download) m_download = m_storage->downloadFolderIndexPart(m_currPart);
  if (!m_download->waitFinished(kWaitMillis)) return;
  // The member is cleared before the result is fetched, so that an error thrown there does not
  // leave a finished operation behind.
  basq::P<IOperation> download = m_download;
  m_download = nullptr;
  basq::P<basq::IBase> result = download->getResult();
  // Without its content, the links of this part are unknown and it is passed over. Its descriptor
  // stays in m_descs, so the data batches of its run are kept this time.
  if (!result) {
    basq::logWarning(basq::String("Folder index part '") + m_currPart.toString() +
                     "' was deleted by someone else during garbage collection.");
    m_state = stateNextFolderIndexPart;
    return;
  }
  basq::P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(result);
  basq::CBufferStream stream(bytes.get());
  basq::CDataInStream in(stream);
  CFolderIndexReader reader;
  reader.load(in, m_keyCache);

  // Every ID is checked before one is listed: they become the names of
  // files this collector deletes. Each is listed once, in the order met;
  // the sets keep a part of many entries from comparing each ID with every
  // one listed.
  basq::TArray<basq::String> items, batches;
  std::unordered_set<std::u16string> listedItems, listedBatches;
  // Seeded with the IDs from earlier parts of this folder, since the member lists grow from part
  // to part.
  for (const basq::String& id : m_dataItemsToUnlink) listedItems.insert(id.u16());
  for (const basq::String& id : m_dataBatchesToUnlink) listedBatches.insert(id.u16());
  while (reader.next()) {
    for (int32_t i = 0; i < reader.getCurrDataCount(); ++i) {
      const CFolderIndexData& data = reader.getCurrData(i);
      const basq::String& id = data.getContainerID();
      switch (data.getContainerType()) {
        case 1:
          if (!CDataItemID::isAsWritten(id))
            throwInternal(basq::String("Folder index part '") + m_currPart.toString() +
                          "' names an invalid data item ID.");
          if (listedItems.insert(id.u16()).second) items.add(id);
          break;
        case 2: {
          if (!CDataBatchID::isValid(id))
            throwInternal(basq::String("Folder index part '") + m_currPart.toString() +
                          "' names an invalid data batch ID.");
          const CFolderBasedFileID batch(basq::String("F-") + id);
          // Only a batch of another folder or another run is listed for unlinking. Example: a part
          // of run 7 that names a batch of run 7 in its own folder adds nothing, as the index part
          // itself keeps that batch; a batch of run 5 is added.
          if ((batch.getEncryptedFolderPath() != m_currPart.getEncryptedFolderPath() ||
               batch.getRunID() != m_currPart.getRunID()) &&
              listedBatches.insert(id.u16()).second)
            batches.add(id);
          break;
        }
        // An entry of unknown type stops the folder, so the part is not deleted while something it
        // refers to is not understood.
        default:
          throwInternal(basq::String("Internal error: unknown data container type ") +
                        basq::toString(static_cast<int>(data.getContainerType())) + ".");
      }
    }
  }
  for (const basq::String& id : items) m_dataItemsToUnlink.add(id);
  for (const basq::String& id : batches) m_dataBatchesToUnlink.add(id);
  // Both lists start over for each part, because an ID listed earlier is not listed again but may
  // be linked from this revision too. If one part names A and B and the next names B and C, the
  // second pass covers A, B and C, and so reaches the second revision's link to B.
  m_dataItemsPos = 0;
  m_dataBatchesPos = 0;
  m_state = stateDeleteDataItemLink;
}

// Starts a deletion unless one is pending, and returns true once it has finished. On false the
// caller must return without changing its state or position, so that the next call asks about the
// same file. All deletion steps share m_delete, hence one runs at a time. It is cleared before
// getResult, which is called just so that a failure is thrown.
bool CFolderBasedGarbageCollector::waitDelete(const std::function<basq::P<IOperation>()>& start) {
  if (!m_delete) m_delete = start();
  if (!m_delete->waitFinished(kWaitMillis)) return false;
  basq::P<IOperation> op = m_delete;
  m_delete = nullptr;
  op->getResult();
  return true;
}

void CFolderBasedGarbageCollector::workDeleteDataItemLink() {
  if (m_dataItemsPos < 0) throwInternal("Internal error: invalid data item unlink position.");
  if (m_dataItemsPos >= static_cast<int32_t>(m_dataItemsToUnlink.size())) {
    m_state = stateDeleteDataBatchLink;
    return;
  }
  const basq::String id = m_dataItemsToUnlink[static_cast<size_t>(m_dataItemsPos)];
  if (!waitDelete([&] { return m_storage->deleteFolderIndexToDataItemLink(m_currRevision.toString(), id); })) return;
  // When links are followed, the position stays on this item, because workCollectDataItem still
  // needs it and advances it itself.
  if (m_followLinks)
    m_state = stateCollectDataItem;
  else
    ++m_dataItemsPos;
}

void CFolderBasedGarbageCollector::workCollectDataItem() {
  if (m_dataItemsPos < 0 || m_dataItemsPos >= static_cast<int32_t>(m_dataItemsToUnlink.size()))
    throwInternal("Internal error: invalid data item unlink position.");
  // A collector may already exist from an earlier call or from a loaded state, and then goes on
  // where it stood.
  if (!m_dataItemCollector)
    m_dataItemCollector =
        new CDataItemGarbageCollector(m_storage, m_dataItemsToUnlink[static_cast<size_t>(m_dataItemsPos)], true);
  m_dataItemCollector->work();
  if (m_dataItemCollector->isFinished()) {
    m_dataItemCollector = nullptr;
    ++m_dataItemsPos;
    m_state = stateDeleteDataItemLink;
  }
}

void CFolderBasedGarbageCollector::workDeleteDataBatchLink() {
  if (m_dataBatchesPos < 0) throwInternal("Internal error: invalid data batch unlink position.");
  if (m_dataBatchesPos >= static_cast<int32_t>(m_dataBatchesToUnlink.size())) {
    m_state = stateDeleteFolderIndexPart;
    return;
  }
  const basq::String id = m_dataBatchesToUnlink[static_cast<size_t>(m_dataBatchesPos)];
  if (!waitDelete([&] { return m_storage->deleteFolderIndexToDataBatchLink(m_currRevision.toString(), id); })) return;
  // The link no longer keeps its batch, so it must be gone from the descriptors before
  // workFindObsoleteDataBatches runs. A link that is not in this folder's list is ignored.
  deleteFromDescs(CFolderBasedFileID(basq::String("F-") + id + "-LF-" + m_currRevision.toString()));
  // Whether a batch of another folder can go depends on that folder's files, so the folder is put
  // on the to-do list for a pass of its own.
  if (m_followLinks) {
    const basq::String folder = CFolderBasedFileID(basq::String("F-") + id).getEncryptedFolderPath();
    if (folder != currentFolder()) m_foldersToDo.add(folder);
  }
  ++m_dataBatchesPos;
}

// Comes after the unlinking because the part is the record of what it refers to: if the run breaks
// off earlier, the part can be read again and its links found. Taking it off the descriptors ends
// its hold on the batches of its run.
void CFolderBasedGarbageCollector::workDeleteFolderIndexPart() {
  if (!m_hasCurrPart) throwInternal("Internal error: no current folder index part to delete.");
  if (!waitDelete([&] { return m_storage->deleteFolderIndexPart(m_currPart.toString()); })) return;
  deleteFromDescs(CFolderBasedFileID(m_currPart));
  m_state = stateNextFolderIndexPart;
}

// Runs after all chosen index parts were handled, so the choice sees the descriptors without the
// parts and links just deleted.
void CFolderBasedGarbageCollector::workFindObsoleteDataBatches() {
  compactDescs();
  basq::P<CFolderGCAnalyzer> analyzer(new CFolderGCAnalyzer(m_descs, m_runStatusProvider));
  m_batchesToDelete.clear();
  analyzer->findDataBatchesToDelete(m_batchesToDelete);
  m_batchesPos = 0;
  m_state = stateDeleteDataBatch;
}

// Works through a list fixed beforehand; marking descriptors here does not change which batches
// go. The position advances only after a deletion has finished, so a restored state repeats at
// most the one that was under way.
void CFolderBasedGarbageCollector::workDeleteDataBatch() {
  if (m_batchesPos < 0) throwInternal("Internal error: invalid data batch position.");
  if (m_batchesPos >= static_cast<int32_t>(m_batchesToDelete.size())) {
    m_state = stateNextFolder;
    return;
  }
  const CFolderBasedFileID batch = m_batchesToDelete[static_cast<size_t>(m_batchesPos)];
  if (!waitDelete([&] { return m_storage->deleteDataBatch(batch.toString_NoMasterPrefix()); })) return;
  deleteFromDescs(batch);
  ++m_batchesPos;
}

// Marks an entry as deleted instead of removing it, so the positions held in m_descIndex stay
// valid. Marks and index are built on the first deletion after they were forgotten, which shows in
// the differing sizes; later deletions are single lookups. An ID that is not listed is ignored.
// While marks are pending, m_descs must not change size.
void CFolderBasedGarbageCollector::deleteFromDescs(const CFolderBasedFileID& id) {
  const CFolderBasedFileDescs& descs = *m_descs;
  if (m_descGone.size() != descs.size()) {
    m_descGone.assign(descs.size(), false);
    m_descsGone = 0;
    m_descIndex.clear();
    m_descNamesRepeat = false;
    for (size_t i = 0; i < descs.size(); ++i)
      if (!m_descIndex.emplace(descs[i].getID().toString().u16(), i).second) m_descNamesRepeat = true;
  }
  const auto found = m_descIndex.find(id.toString().u16());
  if (found == m_descIndex.end()) return;
  // Read before the erase, which makes the iterator invalid.
  const size_t i = found->second;
  m_descIndex.erase(found);
  m_descGone[i] = true;
  ++m_descsGone;
  // As before, one deletion takes the first of equal names (a listing has none).
  if (m_descNamesRepeat)
    for (size_t j = i + 1; j < descs.size(); ++j)
      if (!m_descGone[j] && descs[j].getID() == id) {
        // Example: for the names A, B, A the index first holds A at 0. Deleting A marks 0 and
        // points A to 2, so a second deletion of A marks 2.
        m_descIndex.emplace(descs[j].getID().toString().u16(), j);
        break;
      }
}

// Rebuilds the list without the marked entries, in the same order. The marks have to go with it,
// since positions shift: removing entry 1 of 4 moves entries 2 and 3 to 1 and 2.
void CFolderBasedGarbageCollector::compactDescs() {
  if (m_descsGone != 0) {
    basq::P<CFolderBasedFileDescs> kept(new CFolderBasedFileDescs());
    for (size_t i = 0; i < m_descs->size(); ++i)
      if (!m_descGone[i]) kept->add((*m_descs)[i]);
    m_descs = kept;
  }
  forgetDescMarks();
}

// On its own this would bring marked entries back, so it is called just where the list has been
// compacted or is about to be cleared. The emptied m_descGone makes the next deleteFromDescs build
// its index anew for a list that is not empty.
void CFolderBasedGarbageCollector::forgetDescMarks() {
  m_descGone.clear();
  m_descsGone = 0;
  m_descIndex.clear();
}

}  // namespace strx
