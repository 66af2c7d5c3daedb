/*
 * Turns the operations of a backup storage into reads, writes, renames and deletions of files
 * whose names carry all the relations: "P" is the plan, "R-" starts run files, "D-" data items and
 * "F-" batches and folder index parts. Uploads end in storeFile(), which can put a store that met
 * an interrupting error into a queue; executePostponedOps() later runs the queue through the
 * doPostponed methods. Links between objects are files without content. Item heads are stored
 * after their parts and links, so a head stands for a finished item.
 */
#include "strx/SimpleBackupStorageBase.h"

#include "basq/Error.h"
#include "basq/SimpleType.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/EngineEnums.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"
#include "strx/PlanDocument.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

const String kPlanFileID = u"P";

basq::CError invalidSlot(int64_t uploadSlotID) {
  return basq::CError("Invalid upload slot ID (" + basq::toString(uploadSlotID) + ")", String(), -1);
}

String partID(const String& dataItemID, int64_t uploadSlotID, int partNumber) {
  return CDataBasedFileID::createDataItemPartID(CDataItemID(dataItemID), uploadSlotID, partNumber);
}

String folderRevisionToDataItemLinkID(const String& folderRevisionID, const String& dataItemID) {
  return CDataBasedFileID::createFolderRevisionToDataItemLinkID(CFolderRevisionID(folderRevisionID),
                                                                CDataItemID(dataItemID));
}

String dataItemToDataItemLinkID(const String& sourceDataItemID, const String& targetDataItemID) {
  return CDataBasedFileID::createDataItemToDataItemLinkID(CDataItemID(sourceDataItemID),
                                                          CDataItemID(targetDataItemID));
}

// The link's name begins with the batch's own file name: batch QUJD-1a-B-0 and revision QUJD-1a
// give F-QUJD-1a-B-0-LF-QUJD-1a.
String folderRevisionToDataBatchLinkID(const String& folderRevisionID, const String& batchID) {
  return u"F-" + batchID + u"-LF-" + folderRevisionID;
}

}  // namespace

// Without a folder there is no queue: m_postponedOps stays null and executePostponedOps() does
// nothing.
CSimpleBackupStorageBase::CSimpleBackupStorageBase(const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder) {
  if (!postponedOpsFolder.isEmpty()) {
    m_alwaysLetInterruptingErrorsThrough = false;
    m_postponedOps = new CPostponedStorageOpManager(postponedOpsFolder);
  }
}

// The run number is written in hexadecimal and is the stem of all three run files: run 18 has
// R-12, its end file is R-12-E, and its begin file starts with R-12-B-.
String CSimpleBackupStorageBase::legacyRunFileID(int64_t runID) { return u"R-" + basq::toHexString(runID); }

// The type is part of the name, so downloadBeginRunFile() finds the file only when it is given the
// type the run began with.
String CSimpleBackupStorageBase::beginRunFileID(int64_t runID, RunType type) {
  return legacyRunFileID(runID) + u"-B-" + runTypeToSingleCharString(type);
}

String CSimpleBackupStorageBase::endRunFileID(int64_t runID) { return legacyRunFileID(runID) + u"-E"; }

// One byte past the bound tells its reader that the file holds more: no
// more is ever held.
P<IOperation> CSimpleBackupStorageBase::downloadBackupPlanFile() {
  return downloadFile(kPlanFileID, 0, kMaxPlanFileBytes + 1);
}

P<IOperation> CSimpleBackupStorageBase::downloadDataItemHead(const String& dataItemID, int64_t start,
                                                              int64_t length) {
  return downloadFile(CDataBasedFileID::createDataItemHeadID(CDataItemID(dataItemID)), start, length);
}

P<IOperation> CSimpleBackupStorageBase::downloadDataItemPart(const String& dataItemID, int64_t uploadSlotID,
                                                              int partNumber, int64_t start, int64_t length) {
  return downloadFile(partID(dataItemID, uploadSlotID, partNumber), start, length);
}

// The batch ID comes without the "F-" that its file name has. Start 0 with length -1 asks for the
// whole file.
P<IOperation> CSimpleBackupStorageBase::downloadDataBatch(const String& batchID) {
  return downloadFile(u"F-" + batchID, 0, -1);
}

P<IOperation> CSimpleBackupStorageBase::downloadFolderIndexPart(const CFolderIndexFileID& id) {
  return downloadFile(u"F-" + id.toString(), 0, -1);
}

P<IOperation> CSimpleBackupStorageBase::downloadLegacyRunFile(int64_t runID) {
  return downloadFile(legacyRunFileID(runID), 0, -1);
}

P<IOperation> CSimpleBackupStorageBase::downloadBeginRunFile(int64_t runID, RunType type) {
  return downloadFile(beginRunFileID(runID, type), 0, -1);
}

P<IOperation> CSimpleBackupStorageBase::downloadEndRunFile(int64_t runID) {
  return downloadFile(endRunFileID(runID), 0, -1);
}

// The queue gets this storage to work on, and its operations come back in through
// doPostponedSimpleStore() and doPostponedDataItemHeadUpload().
void CSimpleBackupStorageBase::executePostponedOps(bool) {
  if (m_postponedOps) m_postponedOps->execute(*this);
}

// Waiting operations are tried before the new file, which keeps the order of the calls. If they or
// the store itself meet an interrupting error, the file joins the queue behind them and the method
// returns normally, so a return does not prove that the file is stored. With neverPostpone, or
// when canPostpone() says no, the error goes to the caller. Errors of other types are never
// queued.
void CSimpleBackupStorageBase::storeFile(const String& fileID, const void* data, int32_t size, bool neverPostpone) {
  try {
    if (m_autoExecutePostponedOps) executePostponedOps(false);
    storeFileImpl(fileID, data, size);
  } catch (const CInterruptingError&) {
    if (neverPostpone || !canPostpone()) throw;
    P<CPostponedStorageOp> op(new CPostponedSimpleStore(fileID, data, size));
    m_postponedOps->add(op.get());
  }
}

// A timeout of -1 waits without limit, and 0 still makes one pass over the queue. The time is
// checked only after a pass, so the wait can overrun: with 250 ms the passes start at about 0,
// 100, 200 and 300 ms, and the last one gives up. A timeout below 100 ms is also the length of the
// sleep.
bool CSimpleBackupStorageBase::waitAllUploadsDone(int timeoutMillis) {
  basq::CTime start = basq::CTime::now();
  for (;;) {
    executePostponedOps(false);
    if (!havePostponedOps()) return true;
    if (timeoutMillis != -1 && (basq::CTime::now() - start).toMillis() >= timeoutMillis) return false;
    // 100 ms between passes: the wait's end is seen soon without spinning.
    basq::CThread::sleep(timeoutMillis != -1 && timeoutMillis < 100 ? timeoutMillis : 100);
  }
}

void CSimpleBackupStorageBase::uploadBackupPlanFile(const void* data, int length) {
  storeFile(kPlanFileID, data, length, kMayPostpone);
}

void CSimpleBackupStorageBase::uploadDataItemPart(int64_t uploadSlotID, const String& dataItemID, int partNumber,
                                                  int64_t, const void* data, int length) {
  // Checked before anything can be queued, so a bad slot fails in this call and not in a later
  // pass over the queue. The slot is part of the file name and keeps the parts of different
  // uploads of one item apart.
  if (uploadSlotID <= 0) throw invalidSlot(uploadSlotID);
  storeFile(partID(dataItemID, uploadSlotID, partNumber), data, length, kMayPostpone);
}

// Postpones the head upload as one unit, unlike storeFile(), which queues a single file. A queued
// upload runs uploadDataItemHeadInternal() from its beginning, including steps that were done
// before the error, so each step there has to bear being repeated.
void CSimpleBackupStorageBase::uploadDataItemHead(int64_t uploadSlotID, const String& expectedDataItemID,
                                                  const String& actualDataItemID, const String& folderRevisionID,
                                                  const String& baseDataItemID, const void* data, int length) {
  if (uploadSlotID <= 0) throw invalidSlot(uploadSlotID);
  try {
    if (m_autoExecutePostponedOps) executePostponedOps(false);
    uploadDataItemHeadInternal(uploadSlotID, expectedDataItemID, actualDataItemID, folderRevisionID,
                               baseDataItemID, data, length);
  } catch (const CInterruptingError&) {
    if (!canPostpone()) throw;
    P<CPostponedStorageOp> op(new CPostponedDataItemHeadUpload(
        uploadSlotID, expectedDataItemID, actualDataItemID, folderRevisionID, baseDataItemID, data, length));
    m_postponedOps->add(op.get());
  }
}

// The parts were uploaded under the expected ID; if the content turned out to have another one,
// they must move to it before the head is stored. The links of the actual item are made first and
// those of the expected item deleted last, because links are what keep an item from being
// collected. With equal IDs nothing has to move and only the head is stored.
void CSimpleBackupStorageBase::uploadDataItemHeadInternal(int64_t uploadSlotID, const String& expectedDataItemID,
                                                          const String& actualDataItemID,
                                                          const String& folderRevisionID,
                                                          const String& baseDataItemID, const void* data,
                                                          int32_t size) {
  CDataItemID actual(actualDataItemID);
  bool storeHead = true;
  if (expectedDataItemID != actualDataItemID) {
    uploadFolderRevisionToDataItemLink(folderRevisionID, actualDataItemID);
    String slotText = basq::toHexString(uploadSlotID);
    // Must match the names that partID() builds. With slot 18, D-X-P-12-... becomes D-Y-P-12-...
    // for expected ID X and actual ID Y. The closing dash matters: without it, slot 1 would also
    // take the parts of slot 18.
    String temporaryPrefix = u"D-" + expectedDataItemID + u"-P-" + slotText + u"-";
    if (storageFileExists(CDataBasedFileID::createDataItemHeadID(actual))) {
      // The same content is stored already: the parts of this upload go.
      deleteFilesWithPrefix(temporaryPrefix);
      storeHead = false;
    } else {
      if (!baseDataItemID.isEmpty()) uploadDataItemToDataItemLink(actualDataItemID, baseDataItemID);
      renameFilesWithPrefix(temporaryPrefix, u"D-" + actualDataItemID + u"-P-" + slotText + u"-");
    }
    deleteStorageFile(folderRevisionToDataItemLinkID(folderRevisionID, expectedDataItemID), true);
    if (!baseDataItemID.isEmpty()) deleteStorageFile(dataItemToDataItemLinkID(expectedDataItemID, baseDataItemID), true);
  }
  if (!storeHead) return;
  // Not postponed on its own: the error has to reach uploadDataItemHead(), which queues the whole
  // upload. If only the head were queued, the deletion below would run before the head that
  // justifies it exists.
  storeFile(CDataBasedFileID::createDataItemHeadID(actual), data, size, kNeverPostpone);
  // Parts of the item that an interrupted upload left under another slot:
  // the head names this upload's, so nothing reads the others, and no
  // collector would remove them while links keep the item.
  const String parts = u"D-" + actualDataItemID + u"-P-";
  deleteFilesWithPrefixExcept(parts, parts + basq::toHexString(uploadSlotID) + u"-");
}

void CSimpleBackupStorageBase::uploadDataBatch(const String& folderRevisionID, int batchNum, const void* data,
                                               int length) {
  storeFile(u"F-" + CDataBatchID(folderRevisionID, batchNum).toString(), data, length, kMayPostpone);
}

void CSimpleBackupStorageBase::uploadFolderIndexPart(const String& folderRevisionID, int partNum, const void* data,
                                                     int length, bool last, int64_t lastPartTotalFolderDataSize,
                                                     FolderIndexFileType type) {
  String encryptedFolderPath;
  int64_t runID;
  CFolderRevisionID(folderRevisionID).extractFields(encryptedFolderPath, runID);
  CFolderIndexFileID id(encryptedFolderPath, runID, partNum, type, last, lastPartTotalFolderDataSize);
  const String name = u"F-" + id.toString();
  storeFile(name, data, length, kMayPostpone);
  // A killed session of this run may have stored this part under another
  // name (the last part's name carries the folder's data size, which
  // entries made since change) or parts beyond this last one: a reader
  // would take them with this run's.
  for (const String& stored : storedNamesWithPrefix(
           u"F-" + encryptedFolderPath + u"-" + basq::toHexString(runID) + u"-I-")) {
    // The cut of 2 characters takes off the "F-", which is not part of the ID. The file just
    // stored is skipped, and so are names that do not parse as an index part.
    if (stored == name || !CFolderIndexFileID::isValid(stored.mid(2))) continue;
    const int32_t number = CFolderIndexFileID(stored.mid(2)).getPartNum();
    // If part 2 is stored as the last one, another part 2 and any part 3 or 4 go, while 0 and 1
    // stay. If it is not the last, only another part 2 goes, since higher numbers may still be
    // valid.
    if (number == partNum || (last && number > partNum)) deleteStorageFile(stored, false);
  }
}

// A link has no content; its name holds both IDs, so storing it again changes nothing and deleting
// it needs no more than the same two IDs.
void CSimpleBackupStorageBase::uploadDataItemToDataItemLink(const String& sourceDataItemID,
                                                            const String& targetDataItemID) {
  storeFile(dataItemToDataItemLinkID(sourceDataItemID, targetDataItemID), nullptr, 0, kMayPostpone);
}

void CSimpleBackupStorageBase::uploadFolderRevisionToDataItemLink(const String& folderRevisionID,
                                                                  const String& dataItemID) {
  storeFile(folderRevisionToDataItemLinkID(folderRevisionID, dataItemID), nullptr, 0, kMayPostpone);
}

void CSimpleBackupStorageBase::uploadFolderRevisionToDataBatchLink(const String& folderRevisionID,
                                                                   const String& batchID) {
  storeFile(folderRevisionToDataBatchLinkID(folderRevisionID, batchID), nullptr, 0, kMayPostpone);
}

// The deletion happens within the call, and the returned operation only reports that it is over.
// An error therefore comes from the call itself, and nothing here queues it for later. The other
// delete methods work the same way.
P<IOperation> CSimpleBackupStorageBase::deleteFolderIndexToDataItemLink(const String& folderRevisionID,
                                                                         const String& dataItemID) {
  deleteStorageFile(folderRevisionToDataItemLinkID(folderRevisionID, dataItemID), false);
  return new COp();
}

P<IOperation> CSimpleBackupStorageBase::deleteFolderIndexToDataBatchLink(const String& folderRevisionID,
                                                                          const String& batchID) {
  deleteStorageFile(folderRevisionToDataBatchLinkID(folderRevisionID, batchID), false);
  return new COp();
}

P<IOperation> CSimpleBackupStorageBase::deleteDataItemToDataItemLink(const String& sourceDataItemID,
                                                                      const String& targetDataItemID) {
  deleteStorageFile(dataItemToDataItemLinkID(sourceDataItemID, targetDataItemID), false);
  return new COp();
}

// Takes the ID as CFolderIndexFileID writes it, without the "F-" of the file name.
P<IOperation> CSimpleBackupStorageBase::deleteFolderIndexPart(const String& folderIndexFileID) {
  deleteStorageFile(u"F-" + folderIndexFileID, false);
  return new COp();
}

P<IOperation> CSimpleBackupStorageBase::deleteDataBatch(const String& batchID) {
  deleteStorageFile(u"F-" + batchID, false);
  return new COp();
}

P<IOperation> CSimpleBackupStorageBase::beginRun(RunType type, const void* beginRunData, int beginRunLength,
                                                  const void* legacyRunData, int legacyRunLength) {
  // The type is recorded in the name of the begin file, and without begin data no such file is
  // written. Only a full run may go without one.
  if (type != runTypeFull && !beginRunData)
    throw basq::CInvalidArgError("CFSStorage::beginRun", "type must be RunFull if there is no begin run data.");
  int64_t runID = newRunID();
  // Run files are never postponed: endRun() refuses a run whose file is missing, and the caller
  // gets the run ID only after the stores have succeeded.
  storeFile(legacyRunFileID(runID), legacyRunData, legacyRunLength, kNeverPostpone);
  if (beginRunData) storeFile(beginRunFileID(runID, type), beginRunData, beginRunLength, kNeverPostpone);
  return new COp(new basq::TSimpleType<int64_t>(runID));
}

P<IOperation> CSimpleBackupStorageBase::endRun(int64_t runID, const void* endRunData, int endRunLength,
                                                const void* legacyRunData, int legacyRunLength) {
  // Looked up first because storeFile() would simply create the file and so make up a run that
  // never began. The hook is told before the error is thrown.
  if (!storageFileExists(legacyRunFileID(runID))) {
    onTriedToUpdateNonExistingRunFile(runID);
    throw basq::CError("Error: run file for run id " + basq::toString(runID) + " does not exist.", String(), -1);
  }
  storeFile(legacyRunFileID(runID), legacyRunData, legacyRunLength, kNeverPostpone);
  if (endRunData) storeFile(endRunFileID(runID), endRunData, endRunLength, kNeverPostpone);
  return new COp();
}

// Runs from within a pass over the queue. The guard keeps storeFile() from starting another pass
// inside this one, and kNeverPostpone sends a renewed error back to that pass and does not add the
// same store to the queue again.
void CSimpleBackupStorageBase::doPostponedSimpleStore(const String& fileID, const void* data, int32_t size) {
  CDisableAutoExecutePostponedOps guard(this);
  storeFile(fileID, data, size, kNeverPostpone);
}

void CSimpleBackupStorageBase::doPostponedDataItemHeadUpload(int64_t uploadSlotID, const String& expectedDataItemID,
                                                             const String& actualDataItemID,
                                                             const String& folderRevisionID,
                                                             const String& baseDataItemID, const void* data,
                                                             int32_t size) {
  // The guard covers the link and head stores made inside. The internal method is called directly
  // because uploadDataItemHead() would catch the interrupting error and queue the upload a second
  // time.
  CDisableAutoExecutePostponedOps guard(this);
  uploadDataItemHeadInternal(uploadSlotID, expectedDataItemID, actualDataItemID, folderRevisionID, baseDataItemID,
                             data, size);
}

}  // namespace strx
