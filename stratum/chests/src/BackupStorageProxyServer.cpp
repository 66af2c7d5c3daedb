/*
 * Answers backup request messages by running them against one storage object and turning the
 * outcome into a response message. A request enters at handleMessage, which lets the storage
 * finish its pending work before dispatch picks a handler by message type. The handlers check what
 * they need of the request, start the storage call and wait for it, so an answer stands for
 * finished work. Uploads end in okAfterUploads, while calls that yield a result go through
 * runToEnd or downloadAnswer. Refusals and storage failures travel as exceptions up to
 * handleMessage, which turns them into error responses. Between requests, an open folder file
 * enumeration is kept together with the resume bytes that identify it.
 */
#include "strx/BackupStorageProxyServer.h"

#include "basq/SimpleType.h"
#include "strx/BackupStorageTraits.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Because this never returns, dispatch can end its switch with a refusal and needs no return value
// after it. The thrown error reaches the requester as an error response.
[[noreturn]] void refuse(const String& message) { throw basq::CError(message); }

String num(int64_t n) { return basq::toString(n); }

void requireDataItemID(const String& id) {
  if (!CDataItemID::isValid(id)) refuse("Invalid data item ID: '" + id + "'.");
}

// The second argument only changes how the message ends: callers passing a bare quote get the same
// check, but a text without the final full stop.
void requireFolderRevisionID(const String& id, const char* end = "'.") {
  if (!CFolderRevisionID::isValid(id)) refuse("Invalid folder revision ID: '" + id + end);
}

// Run IDs count from 1, so 0 and negative values are refused before the storage is asked.
void requireRunID(int64_t runID) {
  if (runID < 1) refuse("Invalid run ID: '" + num(runID) + "'");
}

// T has to be the very type the operation wrapped: a TSimpleType of int32_t is a different class
// from one of int64_t. Callers here use int64_t for numbers and bool for the free space check.
template <class T>
T resultAs(const P<basq::IBase>& result) {
  return basq::castTo<basq::TSimpleType<T>>(result)->getValue();
}

}  // namespace

// The storage must be able to do its maintenance without a key, because
// handlePostFolderRevisionMaintenance has none to give and passes nullptr. Checking here makes an
// unsuitable storage fail at construction instead of in the middle of a run.
CBackupStorageProxyServer::CBackupStorageProxyServer(IBackupStorage* storage, int32_t pageSize)
    : m_storage(storage), m_pageSize(pageSize) {
  if (m_storage->getTraits()->getNeedsEncryptKeyForPostFolderRevisionMaintenance())
    throw basq::CError(
        "Internal error: CBackupStorageProxyServer can only be used with storages whose "
        "PostFolderRevisionMaintenance does not require an encrypt key.");
}

// Nothing here takes a lock, although the storage and the open enumeration are shared between
// requests, so calls must not overlap. CDirectZaravoZedxyClientChannel ensures this by holding its
// delivery lock around the call.
P<CBackupMessage> CBackupStorageProxyServer::handleMessage(const CBackupMessage& request) {
  try {
    while (m_storage->needsToWork()) m_storage->work();
    return dispatch(request);
  } catch (const std::exception& e) {
    // The pending work loop is inside the try as well, so a failure left over from earlier work is
    // reported as the answer to the current request, which is then not dispatched.
    return new CBackupMessage_ErrorResponse(e);
  }
}

// The type number alone decides the cast, so each case must name the message class that reports
// that number. A new message needs a case here as well as a handler, or it ends in the refusal at
// the bottom.
P<CBackupMessage> CBackupStorageProxyServer::dispatch(const CBackupMessage& m) {
  const CBackupMessage* r = &m;
  switch (m.getType()) {
    case msgBeginDataItemUpload: return handleBeginDataItemUpload(*basq::castTo<const CBackupMessage_BeginDataItemUpload>(r));
    case msgUploadDataItemPart: return handleUploadDataItemPart(*basq::castTo<const CBackupMessage_UploadDataItemPart>(r));
    case msgDownloadDataItemPart: return handleDownloadDataItemPart(*basq::castTo<const CBackupMessage_DownloadDataItemPart>(r));
    case msgUploadDataBatch: return handleUploadDataBatch(*basq::castTo<const CBackupMessage_UploadDataBatch>(r));
    case msgDownloadDataBatch: return handleDownloadDataBatch(*basq::castTo<const CBackupMessage_DownloadDataBatch>(r));
    case msgUploadFolderIndexPart: return handleUploadFolderIndexPart(*basq::castTo<const CBackupMessage_UploadFolderIndexPart>(r));
    case msgDownloadFolderIndexPart: return handleDownloadFolderIndexPart(*basq::castTo<const CBackupMessage_DownloadFolderIndexPart>(r));
    case msgUploadLink: return handleUploadLink(*basq::castTo<const CBackupMessage_UploadLink>(r));
    case msgListFolderBasedFiles: return handleListFolderBasedFiles(*basq::castTo<const CBackupMessage_ListFolderBasedFiles>(r));
    case msgGetChestEncryptPassword: return handleGetChestEncryptPassword(*basq::castTo<const CBackupMessage_GetChestEncryptPassword>(r));
    case msgHasReasonableFreeSpace: return handleHasReasonableFreeSpace(*basq::castTo<const CBackupMessage_HasReasonableFreeSpace>(r));
    case msgBeginRun: return handleBeginRun(*basq::castTo<const CBackupMessage_BeginRun>(r));
    case msgDownloadLegacyRunFile: return handleDownloadLegacyRunFile(*basq::castTo<const CBackupMessage_DownloadLegacyRunFile>(r));
    case msgUploadBackupPlanFile: return handleUploadBackupPlanFile(*basq::castTo<const CBackupMessage_UploadBackupPlanFile>(r));
    case msgDownloadBackupPlanFile: return handleDownloadBackupPlanFile(*basq::castTo<const CBackupMessage_DownloadBackupPlanFile>(r));
    case msgLoadLatestRunID: return handleLoadLatestRunID(*basq::castTo<const CBackupMessage_LoadLatestRunID>(r));
    case msgFlushStagingCaches: return handleFlushStagingCaches(*basq::castTo<const CBackupMessage_FlushStagingCaches>(r));
    case msgEndRun: return handleEndRun(*basq::castTo<const CBackupMessage_EndRun>(r));
    case msgPostFolderRevisionMaintenance: return handlePostFolderRevisionMaintenance(*basq::castTo<const CBackupMessage_PostFolderRevisionMaintenance>(r));
    case msgDownloadBeginRunFile: return handleDownloadBeginRunFile(*basq::castTo<const CBackupMessage_DownloadBeginRunFile>(r));
    case msgDownloadEndRunFile: return handleDownloadEndRunFile(*basq::castTo<const CBackupMessage_DownloadEndRunFile>(r));
    case msgListLastRuns: return handleListLastRuns(*basq::castTo<const CBackupMessage_ListLastRuns>(r));
    case msgListRuns: return handleListRuns(*basq::castTo<const CBackupMessage_ListRuns>(r));
    case msgMakeChangesCrashSafe: return handleMakeChangesCrashSafe(*basq::castTo<const CBackupMessage_MakeChangesCrashSafe>(r));
    default: refuse("Unknown message type: " + num(m.getType()) + ".");
  }
}

// The result may be read only after the wait has returned. Callers that need no value still come
// through here, so that they answer after the operation has ended.
P<basq::IBase> CBackupStorageProxyServer::runToEnd(const P<IOperation>& op) {
  op->waitFinished(-1);
  return op->getResult();
}

// A null result is a valid outcome, not a failure: it becomes a download response built without a
// buffer, which keeps it apart from a response that carries a buffer of zero bytes.
P<CBackupMessage> CBackupStorageProxyServer::downloadAnswer(const P<IOperation>& op) {
  P<basq::IBase> result = runToEnd(op);
  if (!result) return new CBackupMessage_DownloadResponse();
  return new CBackupMessage_DownloadResponse(basq::castTo<basq::TBuffer<unsigned char>>(result));
}

// The upload calls hand back no operation to wait for, so the handlers wait for all of the
// storage's uploads instead. Without this wait, OK could be sent while data is still on its way,
// and the sender would drop its queued copy too early.
P<CBackupMessage> CBackupStorageProxyServer::okAfterUploads() {
  m_storage->waitAllUploadsDone(-1);
  return new CBackupMessage_OKResponse();
}

// The number in the response comes straight from the storage's operation. The expected ID and the
// folder revision ID are mandatory, and both are checked before the storage starts anything.
P<CBackupMessage> CBackupStorageProxyServer::handleBeginDataItemUpload(const CBackupMessage_BeginDataItemUpload& m) {
  requireDataItemID(m.getExpectedID());
  // An empty base ID means that there is no base item, so it skips the format check. A base ID
  // that is given must be well formed.
  if (!m.getBaseID().isEmpty()) requireDataItemID(m.getBaseID());
  requireFolderRevisionID(m.getFolderRevisionID());
  P<basq::IBase> result =
      runToEnd(m_storage->beginDataItemUpload(m.getExpectedID(), m.getBaseID(), m.getFolderRevisionID()));
  return new CBackupMessage_BeginDataItemUploadResponse(resultAs<int64_t>(result));
}

// Part number 0 selects the head of the data item, and numbers from 1 up select ordinary parts.
// For example, part 2 at offset 4096 goes to uploadDataItemPart, while part 0 goes to
// uploadDataItemHead, and its start offset is neither checked nor passed on.
P<CBackupMessage> CBackupStorageProxyServer::handleUploadDataItemPart(const CBackupMessage_UploadDataItemPart& m) {
  requireDataItemID(m.getExpectedDataItemID());
  if (m.getUploadSlotID() < 1) refuse("Invalid upload slot id: " + num(m.getUploadSlotID()));
  const auto size = static_cast<int>(m.getData().getUsed());
  if (m.getPartNum() != 0) {
    // Zero was handled by the branch, so this catches negative numbers only.
    if (m.getPartNum() < 1) refuse("Invalid part number: " + num(m.getPartNum()));
    if (m.getStartOffset() < 0) refuse("Invalid start offset: " + num(m.getStartOffset()));
    m_storage->uploadDataItemPart(m.getUploadSlotID(), m.getExpectedDataItemID(), m.getPartNum(), m.getStartOffset(),
                                  m.getData().getData(), size);
  } else {
    // Only the head carries the actual ID, the base ID and the folder revision ID, so they are
    // checked in this branch and may be left unset for ordinary parts.
    requireDataItemID(m.getActualDataItemID());
    if (!m.getBaseDataItemID().isEmpty()) requireDataItemID(m.getBaseDataItemID());
    requireFolderRevisionID(m.getFolderRevisionID());
    m_storage->uploadDataItemHead(m.getUploadSlotID(), m.getExpectedDataItemID(), m.getActualDataItemID(),
                                  m.getFolderRevisionID(), m.getBaseDataItemID(), m.getData().getData(), size);
  }
  return okAfterUploads();
}

// As with uploads, part 0 is the head. The checks run before either storage call, so a bad offset
// or length is refused in the same way for both.
P<CBackupMessage> CBackupStorageProxyServer::handleDownloadDataItemPart(const CBackupMessage_DownloadDataItemPart& m) {
  requireDataItemID(m.getDataItemID());
  if (m.getPartNum() < 0) refuse("Invalid part num: " + num(m.getPartNum()));
  // The unique number matters only for ordinary parts. Part 3 with unique number 0 is refused,
  // while part 0 with unique number 0 passes, because the head download does not use it.
  if (m.getPartNum() > 0 && m.getUniqueNum() < 1) refuse("Invalid unique num: " + num(m.getUniqueNum()));
  if (m.getStartOffset() < 0) refuse("Invalid start offset: " + num(m.getStartOffset()));
  // The value -1 is let through to the storage as a special length, and 0 is accepted too; only -2
  // and below are refused.
  if (m.getLength() < -1) refuse("Invalid length: " + num(m.getLength()));
  if (m.getPartNum() > 0)
    return downloadAnswer(m_storage->downloadDataItemPart(m.getDataItemID(), m.getUniqueNum(), m.getPartNum(),
                                                          m.getStartOffset(), m.getLength()));
  return downloadAnswer(m_storage->downloadDataItemHead(m.getDataItemID(), m.getStartOffset(), m.getLength()));
}

P<CBackupMessage> CBackupStorageProxyServer::handleUploadDataBatch(const CBackupMessage_UploadDataBatch& m) {
  requireFolderRevisionID(m.getFolderRevisionID(), "'");
  // Batch numbers may be 0, unlike run IDs and upload slot IDs, which must be at least 1.
  if (m.getNum() < 0) refuse("Invalid data batch num: " + num(m.getNum()));
  m_storage->uploadDataBatch(m.getFolderRevisionID(), m.getNum(), m.getData().getData(),
                             static_cast<int>(m.getData().getUsed()));
  return okAfterUploads();
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadDataBatch(const CBackupMessage_DownloadDataBatch& m) {
  if (!CDataBatchID::isValid(m.getBatchID())) refuse("Invalid data batch ID: " + m.getBatchID());
  return downloadAnswer(m_storage->downloadDataBatch(m.getBatchID()));
}

// The total size, the last flag and the index type must agree before anything is stored. A middle
// part has last false and size -1, a final part has last true and a size of 0 or more, and a
// 'deleted' index is a single final part with size 0.
P<CBackupMessage> CBackupStorageProxyServer::handleUploadFolderIndexPart(const CBackupMessage_UploadFolderIndexPart& m) {
  requireFolderRevisionID(m.getFolderRevisionID(), "'");
  const String prefix = "Invalid UploadFolderIndexPart message contents: ";
  const int64_t size = m.getLastPartTotalFolderDataSize();
  if (m.getLast() && size < 0) refuse(prefix + "lastPartTotalFolderDataSize must be >=0 if last is true");
  if (!m.getLast() && size != -1) refuse(prefix + "lastPartTotalFolderDataSize must be -1 if last is false");
  // The two checks above have already tied the size to the last flag, so a 'deleted' index with
  // last true and size 5 gets as far as the next check and fails there.
  if (m.getFolderIndexType() == folderIndexFileTypeDeleted && !m.getLast())
    refuse(prefix + "lastPart must be true if the type is 'deleted'");
  if (m.getFolderIndexType() == folderIndexFileTypeDeleted && size != 0)
    refuse(prefix + "lastPartTotalFolderDataSize must be 0 if the type is 'deleted'");
  m_storage->uploadFolderIndexPart(m.getFolderRevisionID(), m.getNum(), m.getData().getData(),
                                   static_cast<int>(m.getData().getUsed()), m.getLast(), size, m.getFolderIndexType());
  return okAfterUploads();
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadFolderIndexPart(
    const CBackupMessage_DownloadFolderIndexPart& m) {
  // The ID text is checked first because the CFolderIndexFileID passed to the storage is built
  // from it.
  if (!CFolderIndexFileID::isValid(m.getID())) refuse("Invalid folder index file ID: '" + m.getID() + "'");
  return downloadAnswer(m_storage->downloadFolderIndexPart(CFolderIndexFileID(m.getID())));
}

// The link type decides which kind of ID the source and the target must be, so each case checks
// both ends before its own storage call. A new link type needs its own pair of checks.
P<CBackupMessage> CBackupStorageProxyServer::handleUploadLink(const CBackupMessage_UploadLink& m) {
  const String& source = m.getSourceID();
  const String& target = m.getTargetID();
  switch (m.getLinkType()) {
    case CBackupMessage_UploadLink::dataItemToDataItem:
      if (!CDataItemID::isValid(source)) refuse("Invalid data item ID: '" + source + "'");
      if (!CDataItemID::isValid(target)) refuse("Invalid data item ID: '" + target + "'");
      m_storage->uploadDataItemToDataItemLink(source, target);
      break;
    case CBackupMessage_UploadLink::folderRevisionToDataItem:
      requireFolderRevisionID(source, "'");
      if (!CDataItemID::isValid(target)) refuse("Invalid data item ID: '" + target + "'");
      m_storage->uploadFolderRevisionToDataItemLink(source, target);
      break;
    case CBackupMessage_UploadLink::folderRevisionToDataBatch:
      requireFolderRevisionID(source, "'");
      if (!CDataBatchID::isValid(target)) refuse("Invalid data batch ID: '" + target + "'");
      m_storage->uploadFolderRevisionToDataBatchLink(source, target);
      break;
    default: refuse("Invalid link type: " + num(m.getLinkType()));
  }
  return okAfterUploads();
}

// Returns one page of files plus the bytes needed to ask for the next page. A requester that sends
// back the latest bytes goes on with the open enumeration; other bytes make the storage rebuild
// one from them, and empty bytes start a new listing of the given folder.
P<CBackupMessage> CBackupStorageProxyServer::handleListFolderBasedFiles(const CBackupMessage_ListFolderBasedFiles& m) {
  const basq::TBuffer<unsigned char>& resume = m.getResumeData();
  // The sizes are compared first because std::equal reads as many bytes from the second buffer as
  // the first one holds, and would run past the end of a shorter one.
  const bool continues = m_folderEnum && resume.getUsed() == m_folderEnumResumeData.getUsed() &&
                         std::equal(resume.begin(), resume.end(), m_folderEnumResumeData.begin());
  if (!continues) {
    // The old enumeration is dropped before a new one is created. If creation throws, the next
    // request finds none open and builds one afresh instead of continuing a listing that no longer
    // matches.
    m_folderEnum = nullptr;
    m_folderEnumResumeData.setUsed(0);
    if (resume.isEmpty()) {
      m_folderEnum = m_storage->createFolderBasedFileEnum(m.getEncryptedFolderPath());
    } else {
      // The stream needs a buffer it can share ownership of, while the request is const, so the
      // resume bytes are copied.
      basq::P<basq::TBuffer<unsigned char>> copy(new basq::TBuffer<unsigned char>(resume));
      basq::CBufferStream stream(copy);
      basq::CDataInStream in(stream);
      m_folderEnum = m_storage->createFolderBasedFileEnum(in);
    }
  }
  P<CBackupMessage_ListFolderBasedFilesResponse> answer(new CBackupMessage_ListFolderBasedFilesResponse());
  answer->setHasMoreData(true);
  // With a page size of 100, 250 files give pages of 100, 100 and 50, and the last one reports no
  // more data. With exactly 200 files the second page still says there is more, because the end is
  // found only when next fails; an empty third page then ends the listing.
  for (int32_t i = 0; i < m_pageSize; ++i) {
    if (!m_folderEnum->next()) {
      answer->setHasMoreData(false);
      break;
    }
    answer->getDescs()->add(
        new CFolderBasedFileDesc(m_folderEnum->getCurrFileID(), m_folderEnum->getCurrFileStoreTime()));
  }
  // The state is taken after the page has been read, so it marks the position behind the last file
  // returned. The same bytes are remembered here and sent out, which is what lets the next request
  // be recognised as a continuation.
  basq::P<basq::TBuffer<unsigned char>> state(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(state);
  basq::CDataOutStream out(stream);
  m_folderEnum->storeState(out);
  m_folderEnumResumeData = *state;
  answer->getResumeData() = *state;
  return answer;
}

// Handing out the password is an optional ability of a storage, found by a cast at run time. A
// storage without it leads to a refusal, not to an empty password.
P<CBackupMessage> CBackupStorageProxyServer::handleGetChestEncryptPassword(const CBackupMessage_GetChestEncryptPassword&) {
  auto* provider = dynamic_cast<IChestEncryptPassword*>(m_storage.get());
  if (!provider) refuse("The storage type does not provide chest encrypt passwords.");
  P<basq::TCryptBuffer<char>> password = provider->getChestEncryptPassword();
  // When the provider has no password, an empty buffer is sent, so the requester cannot tell a
  // missing password from an empty one.
  return new CBackupMessage_GetChestEncryptPasswordResponse(password ? *password : basq::TCryptBuffer<char>());
}

P<CBackupMessage> CBackupStorageProxyServer::handleHasReasonableFreeSpace(const CBackupMessage_HasReasonableFreeSpace&) {
  return new CBackupMessage_HasReasonableFreeSpaceResponse(resultAs<bool>(runToEnd(m_storage->checkReasonableFreeSpace())));
}

// The begin run file is optional: without one, the storage gets nullptr and length 0. The legacy
// run file data is passed in either case. The int64_t result of the operation goes into the
// response.
P<CBackupMessage> CBackupStorageProxyServer::handleBeginRun(const CBackupMessage_BeginRun& m) {
  basq::PC<CByteBuffer> beginRunFile = m.getBeginRunFileData();
  P<basq::IBase> result = runToEnd(m_storage->beginRun(
      m.getRunType(), beginRunFile ? beginRunFile->getData() : nullptr,
      beginRunFile ? static_cast<int>(beginRunFile->getUsed()) : 0, m.getLegacyRunFileData().getData(),
      static_cast<int>(m.getLegacyRunFileData().getUsed())));
  return new CBackupMessage_BeginRunResponse(resultAs<int64_t>(result));
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadLegacyRunFile(const CBackupMessage_DownloadLegacyRunFile& m) {
  requireRunID(m.getRunID());
  return downloadAnswer(m_storage->downloadLegacyRunFile(m.getRunID()));
}

P<CBackupMessage> CBackupStorageProxyServer::handleUploadBackupPlanFile(const CBackupMessage_UploadBackupPlanFile& m) {
  m_storage->uploadBackupPlanFile(m.getData().getData(), static_cast<int>(m.getData().getUsed()));
  return okAfterUploads();
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadBackupPlanFile(const CBackupMessage_DownloadBackupPlanFile&) {
  return downloadAnswer(m_storage->downloadBackupPlanFile());
}

P<CBackupMessage> CBackupStorageProxyServer::handleLoadLatestRunID(const CBackupMessage_LoadLatestRunID&) {
  return new CBackupMessage_LoadLatestRunIDResponse(resultAs<int64_t>(runToEnd(m_storage->loadLatestRunID())));
}

// This waits for the flush operation itself, so it does not need okAfterUploads.
P<CBackupMessage> CBackupStorageProxyServer::handleFlushStagingCaches(const CBackupMessage_FlushStagingCaches&) {
  runToEnd(m_storage->flushStagingCaches());
  return new CBackupMessage_OKResponse();
}

// Like handleBeginRun, this passes nullptr and length 0 when the run file is absent. OK is sent
// only after the operation has finished.
P<CBackupMessage> CBackupStorageProxyServer::handleEndRun(const CBackupMessage_EndRun& m) {
  basq::PC<CByteBuffer> endRunFile = m.getEndRunFileData();
  runToEnd(m_storage->endRun(m.getRunID(), endRunFile ? endRunFile->getData() : nullptr,
                             endRunFile ? static_cast<int>(endRunFile->getUsed()) : 0,
                             m.getLegacyRunFileData().getData(), static_cast<int>(m.getLegacyRunFileData().getUsed())));
  return new CBackupMessage_OKResponse();
}

P<CBackupMessage> CBackupStorageProxyServer::handlePostFolderRevisionMaintenance(
    const CBackupMessage_PostFolderRevisionMaintenance& m) {
  // The cut-off time is taken from the local clock when the request is handled, not when it was
  // sent. A retention period of 30 days gives the moment 30 days before now, so a request that
  // waited in a queue gets a later cut-off.
  m_storage->schedulePostFolderRevisionMaintenance(basq::CTime::now() - m.getDataRetentionPeriod(),
                                                   m.getFolderRevisionID(), m.getFolderRevisionType(), nullptr);
  return okAfterUploads();
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadBeginRunFile(const CBackupMessage_DownloadBeginRunFile& m) {
  requireRunID(m.getRunID());
  // Just these two run types are accepted, so a run type added elsewhere is refused here until it
  // is listed.
  if (m.getRunType() != runTypeFull && m.getRunType() != runTypePartial)
    refuse("Invalid run type: '" + num(m.getRunType()) + "'");
  return downloadAnswer(m_storage->downloadBeginRunFile(m.getRunID(), m.getRunType()));
}

P<CBackupMessage> CBackupStorageProxyServer::handleDownloadEndRunFile(const CBackupMessage_DownloadEndRunFile& m) {
  requireRunID(m.getRunID());
  return downloadAnswer(m_storage->downloadEndRunFile(m.getRunID()));
}

// The result must be a CRunList, as in handleListRuns; both answer with the same response class,
// so a requester reads them alike.
P<CBackupMessage> CBackupStorageProxyServer::handleListLastRuns(const CBackupMessage_ListLastRuns& m) {
  P<basq::IBase> result = runToEnd(
      m_storage->listLastRuns(m.getMaxEntryCount(), m.getAlwaysIncludeLastFullFinished(), m.getIgnoreStartTime()));
  return new CBackupMessage_ListRunsResponse(basq::castTo<CRunList>(result));
}

P<CBackupMessage> CBackupStorageProxyServer::handleListRuns(const CBackupMessage_ListRuns& m) {
  P<basq::IBase> result = runToEnd(m_storage->listRuns(m.getMinRunID(), m.getMaxRunID()));
  return new CBackupMessage_ListRunsResponse(basq::castTo<CRunList>(result));
}

// OK here tells the requester that the storage's operation has ended, so the wait must come before
// the response is built.
P<CBackupMessage> CBackupStorageProxyServer::handleMakeChangesCrashSafe(const CBackupMessage_MakeChangesCrashSafe&) {
  runToEnd(m_storage->makeChangesCrashSafe());
  return new CBackupMessage_OKResponse();
}

}  // namespace strx
