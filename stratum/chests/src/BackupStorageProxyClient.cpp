/*
 * Turns the calls of a backup storage into messages on a channel and the answers back into
 * results. Requests that need an answer go through sendAndWrap(), which returns an operation; its
 * waitFinished() waits on the channel and unpacks the answer. Uploads, links and the maintenance
 * after a folder revision go out decoupled: the call returns once the channel has taken the
 * message, and waitAllUploadsDone() waits for the delivery. Deletions and data-based enumeration
 * are refused with an exception, and the maintenance objects made here are dummies. A network
 * failure met while waiting or working reaches the caller as CStorageLostError.
 */
#include "strx/BackupStorageProxyClient.h"

#include <algorithm>
#include <limits>

#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

// Thrown from the call itself, so a refused request yields no operation and nothing is sent. As it
// never returns, the refusing methods need no return value.
[[noreturn]] void throwNotPermitted() { throw basq::CError("Not permitted"); }

// A client claims none of a storage's abilities; whoever builds it over a
// storage sets those that storage has.
P<CBackupStorageTraits> claimingNothing(const CTimeSpan& maxStoreTimeDeviation) {
  // The time deviation is the one value the builder passes in; the rest start at what promises
  // least. CAsyncLocalStorage, for one, sets the file overhead and the listing of runs again after
  // this.
  P<CBackupStorageTraits> traits = new CBackupStorageTraits();
  traits->setMaxStoreTimeDeviation(maxStoreTimeDeviation);
  traits->setDeleteAllowed(false);
  traits->setDataBasedEnumAllowed(false);
  traits->setNeedsRegularMaintenance(false);
  traits->setSynchronous(false);
  traits->setNonEmptyFileOverhead(0);
  traits->setNeedsEncryptKeyForPostFolderRevisionMaintenance(false);
  traits->setListRunsReturnsOnlyRequestedRuns(false);
  return traits;
}

// A data item's head is part 0, which has no unique number.
constexpr int64_t kHeadUniqueNum = 0;
constexpr int kHeadPart = 0;

}  // namespace

// ---- operations ----

CBackupStorageProxyClient::COpBase::COpBase(CBackupStorageProxyClient* client, IOperation* channelOp)
    : m_channelOp(channelOp), m_client(client) {
  // Each operation adds one to the client's count here and takes one off again exactly once: in
  // waitFinished() when it finishes, or in the destructor when it is dropped before that.
  ++m_client->m_unfinishedOps;
}

CBackupStorageProxyClient::COpBase::~COpBase() {
  if (!m_finished) --m_client->m_unfinishedOps;
}

// May be called again after a false, which means only that the time ran out. Once it has returned
// true, later calls return at once and the result is not built a second time.
bool CBackupStorageProxyClient::COpBase::waitFinished(int timeoutMillis) {
  if (m_finished) return true;
  try {
    if (!m_channelOp->waitFinished(timeoutMillis)) return false;
  } catch (const CNetworkOrServiceDownError&) {
    m_client->throwStorageLost();
  }
  // Unpacked before the operation counts as finished: if the answer does not fit and this throws,
  // m_finished stays false, and the destructor takes the operation off the count.
  initResult();
  --m_client->m_unfinishedOps;
  m_finished = true;
  return true;
}

// A channel operation can finish with a null result. For a request that needs an answer this is an
// error with a clear text here, not a null pointer used further on.
P<basq::IBase> CBackupStorageProxyClient::COpBase::requireAnswer() {
  P<basq::IBase> answer = m_channelOp->getResult();
  if (!answer) throw basq::CError("Internal error: the storage channel finished a request without an answer.");
  return answer;
}

// The slot ID is what the parts and the head of the item are then uploaded with. A slot of -1
// means that the storage has the item already; CAsyncLocalStorage gives the same value when the
// item's head is still queued. It also casts this result to TSimpleType<int64_t>, so the type must
// stay.
class CBackupStorageProxyClient::CUploadSlotOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  void initResult() override {
    auto answer = answerAs<CBackupMessage_BeginDataItemUploadResponse>();
    m_result = new basq::TSimpleType<int64_t>(answer->getUploadSlotID());
  }
};

// The result is the ID the storage gave the new run, which endRun() takes to close it.
class CBackupStorageProxyClient::CBeginRunOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  void initResult() override {
    m_result = new basq::TSimpleType<int64_t>(answerAs<CBackupMessage_BeginRunResponse>()->getRunID());
  }
};

class CBackupStorageProxyClient::CLoadLatestRunIDOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  void initResult() override {
    m_result = new basq::TSimpleType<int64_t>(answerAs<CBackupMessage_LoadLatestRunIDResponse>()->getRunID());
  }
};

class CBackupStorageProxyClient::CReasonableFreeSpaceOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  void initResult() override {
    m_result = new basq::TSimpleType<bool>(answerAs<CBackupMessage_HasReasonableFreeSpaceResponse>()->getHasSpace());
  }
};

// Serves every download of the client, from the plan file to the run files, so all of those
// requests must be answered with a CBackupMessage_DownloadResponse.
class CBackupStorageProxyClient::CDownloadOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  void initResult() override {
    // The const is taken off only because m_result holds a non-const pointer. Whoever gets the
    // result must not write to the buffer, since the answer refers to the same bytes.
    basq::PC<CByteBuffer> data = answerAs<CBackupMessage_DownloadResponse>()->getData();
    // Shared with the answer, which never changes it again.
    m_result = const_cast<CByteBuffer*>(data.get());
  }
};

class CBackupStorageProxyClient::CListRunsOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  // The list of the answer is handed on as it is, with no sorting or filtering on this side.
  void initResult() override { m_result = answerAs<CBackupMessage_ListRunsResponse>()->getList(); }
};

class CBackupStorageProxyClient::CListLastRunsOp : public CListRunsOp {
 public:
  using CListRunsOp::CListRunsOp;
};

class CBackupStorageProxyClient::CEndRunOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  // Ending a run has no value to hand back. The answer is asked for as an OK response and then
  // dropped, so the operation does not finish on a missing answer.
  void initResult() override { answerAs<CBackupMessage_OKResponse>(); }
};

// The answer's class is not examined.
class CBackupStorageProxyClient::CFlushStagingCachesOp : public COpBase {
 public:
  using COpBase::COpBase;

 protected:
  // Since requireAnswer() is not called, even a null answer finishes the operation. A failure can
  // still come out of the wait on the channel in waitFinished().
  void initResult() override {}
};

class CBackupStorageProxyClient::CMakeChangesCrashSafeOp : public CFlushStagingCachesOp {
 public:
  using CFlushStagingCachesOp::CFlushStagingCachesOp;
};

// Presents one request to the storage as a maintenance: the caller repeats work() until
// isFinished(). The work is done behind the channel, and each step here only waits for it.
class CBackupStorageProxyClient::CMaintenanceOp : public CFlushStagingCachesOp,
                                                  public virtual IBackupStorageMaintenance {
 public:
  CMaintenanceOp(CBackupStorageProxyClient* client, IOperation* channelOp, const CBackupMessage* request)
      : CFlushStagingCachesOp(client, channelOp), m_request(request) {}
  void work() override { waitFinished(100); }  // 100 ms a step: the caller's loop sees a stop soon
  // Does not look at the channel: the value changes only through work() or waitFinished(), so a
  // loop that tests this without calling them would not end.
  bool isFinished() override { return m_finished; }
  // The state is the request message itself. It says what was asked for, not how far the storage
  // had come with it.
  void storeState(basq::CDataOutStream& out) override { CBackupMessage::writeMessage(out, *m_request); }

 private:
  basq::PC<CBackupMessage> m_request;
};

// ---- the client ----

CBackupStorageProxyClient::CBackupStorageProxyClient(IBackupStorageProxyClientChannel* channel,
                                                     const basq::CURI& storageURI, CTimeSpan maxStoreTimeDeviation,
                                                     bool logUploads)
    : m_storageURI(storageURI),
      m_channel(channel),
      m_traits(claimingNothing(maxStoreTimeDeviation)),
      m_logUploads(logUploads) {}

CBackupStorageProxyClient::CBackupStorageProxyClient(const CBackupStorageProxyClient& o)
    : basq::CBase(),
      m_storageURI(o.m_storageURI),
      m_channel(o.m_channel),
      m_unfinishedOps(o.m_unfinishedOps),
      m_traits(o.m_traits),
      m_logUploads(o.m_logUploads) {}

CBackupStorageProxyClient& CBackupStorageProxyClient::operator=(const CBackupStorageProxyClient& o) {
  m_storageURI = o.m_storageURI;
  m_channel = o.m_channel;
  m_unfinishedOps = o.m_unfinishedOps;
  m_traits = o.m_traits;
  m_logUploads = o.m_logUploads;
  return *this;
}

// Operations, work() and waitAllUploadsDone() all end here on a network failure, so their callers
// have one error to handle. It carries the storage's URI and replaces the channel's own error.
void CBackupStorageProxyClient::throwStorageLost() const {
  throw CStorageLostError(m_storageURI, CStorageLostError::storageUnavailable);
}

// Op is the operation class that knows how to unpack this request's answer. The pairing of the two
// is not checked when compiling: a request sent with the wrong Op fails only when its answer is
// unpacked.
template <class Op>
P<IOperation> CBackupStorageProxyClient::sendAndWrap(const CBackupMessage* request) {
  // Callers pass a request fresh from new. This reference owns it from here on, so it is released
  // even if send() throws. The operation is built after the send, so a failed send leaves the
  // count of unfinished operations as it was.
  P<const CBackupMessage> keep(request);
  P<IOperation> channelOp = m_channel->send(request);
  return P<IOperation>(new Op(this, channelOp));
}

void CBackupStorageProxyClient::sendDecoupledAndLog(const CBackupMessage* request, const String& description) {
  P<const CBackupMessage> keep(request);
  // A return from here means the message is with the channel, not that the storage has it. The ID
  // is used for the log line alone and is not given to the caller.
  const int64_t id = m_channel->sendDecoupled(request);
  if (m_logUploads) basq::logInfo("Upload begun with ID " + basq::toString(id) + ": " + description);
}

P<IOperation> CBackupStorageProxyClient::checkReasonableFreeSpace() {
  return sendAndWrap<CReasonableFreeSpaceOp>(new CBackupMessage_HasReasonableFreeSpace());
}
P<IOperation> CBackupStorageProxyClient::downloadBackupPlanFile() {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadBackupPlanFile());
}
P<IOperation> CBackupStorageProxyClient::downloadDataItemHead(const String& dataItemID, int64_t startOffset,
                                                              int64_t length) {
  // The head is asked for with the same message as any other part, as part 0 with unique number 0.
  return sendAndWrap<CDownloadOp>(
      new CBackupMessage_DownloadDataItemPart(dataItemID, kHeadUniqueNum, kHeadPart, startOffset, length));
}
P<IOperation> CBackupStorageProxyClient::downloadDataItemPart(const String& dataItemID, int64_t uniqueNum,
                                                              int partNum, int64_t startOffset, int64_t length) {
  return sendAndWrap<CDownloadOp>(
      new CBackupMessage_DownloadDataItemPart(dataItemID, uniqueNum, partNum, startOffset, length));
}
// Both forms are refused, in line with the trait set in claimingNothing() that data-based
// enumeration is not allowed. A builder that turns this trait on must override them as well.
P<IDataBasedFileEnum> CBackupStorageProxyClient::createDataBasedFileEnum(basq::CDataInStream&) { throwNotPermitted(); }
P<IDataBasedFileEnum> CBackupStorageProxyClient::createDataBasedFileEnum() { throwNotPermitted(); }
P<IOperation> CBackupStorageProxyClient::downloadDataBatch(const String& batchID) {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadDataBatch(batchID));
}
// The enumeration gets the channel and the URI, not the client, so its requests are not part of
// the count of unfinished operations. This form goes on from a stored state, the one below starts
// at a folder.
P<IFolderBasedFileEnum> CBackupStorageProxyClient::createFolderBasedFileEnum(basq::CDataInStream& state) {
  return new CFolderBasedFileEnum(m_channel, m_storageURI, &state);
}
P<IFolderBasedFileEnum> CBackupStorageProxyClient::createFolderBasedFileEnum(const String& encryptedFolderPath) {
  return new CFolderBasedFileEnum(m_channel, m_storageURI, encryptedFolderPath);
}
P<IOperation> CBackupStorageProxyClient::downloadFolderIndexPart(const CFolderIndexFileID& id) {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadFolderIndexPart(id.toString()));
}
P<IOperation> CBackupStorageProxyClient::loadLatestRunID() {
  return sendAndWrap<CLoadLatestRunIDOp>(new CBackupMessage_LoadLatestRunID());
}
P<IOperation> CBackupStorageProxyClient::listLastRuns(int64_t maxEntryCount, bool alwaysIncludeLastFullFinished,
                                                      const CTime& ignoreStartTime) {
  // Clamped, not cut: a count above the 32-bit range still means "many".
  const int64_t clamped = std::clamp<int64_t>(maxEntryCount, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max());
  // A count of 5,000,000,000 goes out as 2,147,483,647. A plain cast to 32 bits would ask for
  // 705,032,704 instead, and 4,294,967,296 would become 0.
  return sendAndWrap<CListLastRunsOp>(new CBackupMessage_ListLastRuns(static_cast<int32_t>(clamped),
                                                                       alwaysIncludeLastFullFinished, ignoreStartTime));
}
P<IOperation> CBackupStorageProxyClient::listRuns(int64_t minRunID, int64_t maxRunID) {
  // Nothing here cuts the answer down to the range asked for. Unless the trait for it is set, a
  // caller must expect runs outside minRunID to maxRunID and skip them.
  return sendAndWrap<CListRunsOp>(new CBackupMessage_ListRuns(minRunID, maxRunID));
}
P<IOperation> CBackupStorageProxyClient::downloadLegacyRunFile(int64_t runID) {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadLegacyRunFile(runID));
}
P<IOperation> CBackupStorageProxyClient::downloadBeginRunFile(int64_t runID, RunType type) {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadBeginRunFile(runID, type));
}
P<IOperation> CBackupStorageProxyClient::downloadEndRunFile(int64_t runID) {
  return sendAndWrap<CDownloadOp>(new CBackupMessage_DownloadEndRunFile(runID));
}

bool CBackupStorageProxyClient::needsToWork() { return m_channel->needsToWork(); }

void CBackupStorageProxyClient::work() {
  try {
    m_channel->work();
  } catch (const CNetworkOrServiceDownError&) {
    throwStorageLost();
  }
}

// False means that the time ran out with uploads still on their way; they stay with the channel,
// and the call can be repeated.
bool CBackupStorageProxyClient::waitAllUploadsDone(int timeoutMillis) {
  try {
    return m_channel->waitDecoupledDone(timeoutMillis);
  } catch (const CNetworkOrServiceDownError&) {
    throwStorageLost();
  }
}

void CBackupStorageProxyClient::setUploadSyncPoint(const String& name) { m_channel->setDecoupledSyncPoint(name); }
bool CBackupStorageProxyClient::isUploadSyncPointScheduled(const String& name) {
  return m_channel->isDecoupledSyncPointScheduled(name);
}

void CBackupStorageProxyClient::uploadBackupPlanFile(const void* data, int size) {
  sendDecoupledAndLog(new CBackupMessage_UploadBackupPlanFile(data, size), "backup plan");
}

// Must be answered before the item's data can go up, since uploadDataItemPart() and
// uploadDataItemHead() need the slot ID. No links are sent from here; CAsyncLocalStorage queues
// them itself after its call to this method.
P<IOperation> CBackupStorageProxyClient::beginDataItemUpload(const String& expectedID, const String& baseID,
                                                             const String& folderRevisionID) {
  return sendAndWrap<CUploadSlotOp>(new CBackupMessage_BeginDataItemUpload(expectedID, baseID, folderRevisionID));
}

void CBackupStorageProxyClient::uploadDataItemPart(int64_t uploadSlotID, const String& expectedID, int partNum,
                                                   int64_t startOffset, const void* data, int size) {
  // The three empty strings are the actual ID, the folder revision and the base, which only the
  // head carries. A part names its item by the slot and the expected ID.
  sendDecoupledAndLog(new CBackupMessage_UploadDataItemPart(uploadSlotID, expectedID, String(), String(), String(),
                                                            partNum, startOffset, data, size),
                      "data item part (partNum: " + basq::toString(partNum) +
                          ", uploadSlotID: " + basq::toString(uploadSlotID) + ", expected ID: " + expectedID + ")");
}

void CBackupStorageProxyClient::uploadDataItemHead(int64_t uploadSlotID, const String& expectedID,
                                                   const String& actualID, const String& folderRevisionID,
                                                   const String& baseID, const void* data, int size) {
  // The two zeros are part number and start offset: a head is part 0 and always starts at the
  // item's first byte. CAsyncLocalStorage recognises queued heads by that part number and reads
  // the actual and the expected ID from them, so the order of the IDs matters.
  sendDecoupledAndLog(new CBackupMessage_UploadDataItemPart(uploadSlotID, expectedID, actualID, folderRevisionID,
                                                            baseID, 0, 0, data, size),
                      "data item head (uploadSlotID: " + basq::toString(uploadSlotID) +
                          ", expected ID: " + expectedID + ", actual ID: " + actualID + ")");
}

void CBackupStorageProxyClient::uploadDataBatch(const String& folderRevisionID, int num, const void* data, int size) {
  sendDecoupledAndLog(new CBackupMessage_UploadDataBatch(folderRevisionID, num, data, size),
                      "data batch (folder rev: " + folderRevisionID + ", num: " + basq::toString(num) + ")");
}

void CBackupStorageProxyClient::uploadFolderIndexPart(const String& folderRevisionID, int num, const void* data,
                                                      int size, bool last, int64_t lastPartTotalFolderDataSize,
                                                      FolderIndexFileType type) {
  sendDecoupledAndLog(new CBackupMessage_UploadFolderIndexPart(folderRevisionID, num, data, size, last,
                                                               lastPartTotalFolderDataSize, type),
                      "folder index part (folder rev: " + folderRevisionID + ", num: " + basq::toString(num) + ")");
}

void CBackupStorageProxyClient::uploadDataItemToDataItemLink(const String& sourceID, const String& targetID) {
  // The three kinds of link share one message class, and only the kind tells them apart. The IDs
  // are plain strings in all of them, so a wrong kind or swapped IDs would compile.
  sendDecoupledAndLog(new CBackupMessage_UploadLink(CBackupMessage_UploadLink::dataItemToDataItem, sourceID, targetID),
                      "data item to data item link (source ID: " + sourceID + ", target ID: " + targetID + ")");
}

void CBackupStorageProxyClient::uploadFolderRevisionToDataItemLink(const String& sourceID, const String& targetID) {
  sendDecoupledAndLog(
      new CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataItem, sourceID, targetID),
      "folder rev to data item link (source ID: " + sourceID + ", target ID: " + targetID + ")");
}

void CBackupStorageProxyClient::uploadFolderRevisionToDataBatchLink(const String& sourceID, const String& targetID) {
  sendDecoupledAndLog(
      new CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataBatch, sourceID, targetID),
      "folder rev to data batch link (source ID: " + sourceID + ", target ID: " + targetID + ")");
}

// This and the deletions below throw at once instead of returning an operation that fails, which
// agrees with the trait that deleting is not allowed.
P<IOperation> CBackupStorageProxyClient::deleteFolderIndexToDataItemLink(const String&, const String&) {
  throwNotPermitted();
}
P<IOperation> CBackupStorageProxyClient::deleteFolderIndexToDataBatchLink(const String&, const String&) {
  throwNotPermitted();
}
P<IOperation> CBackupStorageProxyClient::deleteDataItemToDataItemLink(const String&, const String&) {
  throwNotPermitted();
}
P<IOperation> CBackupStorageProxyClient::deleteFolderIndexPart(const String&) { throwNotPermitted(); }
P<IOperation> CBackupStorageProxyClient::deleteDataBatch(const String&) { throwNotPermitted(); }
// Throws as well, rather than returning false, and leaves the reason string untouched.
bool CBackupStorageProxyClient::deleteOrphanedDataItemSafely(const CDataItemID&, String*) { throwNotPermitted(); }

P<IOperation> CBackupStorageProxyClient::beginRun(RunType type, const void* beginRunFileData, int beginRunFileSize,
                                                  const void* legacyRunFileData, int legacyRunFileSize) {
  // Both files travel in the same message as the request, so the storage gets them together with
  // the start of the run, before its ID is known here.
  return sendAndWrap<CBeginRunOp>(
      new CBackupMessage_BeginRun(type, beginRunFileData, beginRunFileSize, legacyRunFileData, legacyRunFileSize));
}

P<IOperation> CBackupStorageProxyClient::endRun(int64_t runID, const void* endRunFileData, int endRunFileSize,
                                                const void* legacyRunFileData, int legacyRunFileSize) {
  return sendAndWrap<CEndRunOp>(
      new CBackupMessage_EndRun(runID, endRunFileData, endRunFileSize, legacyRunFileData, legacyRunFileSize));
}

P<IBackupStorageMaintenance> CBackupStorageProxyClient::createPostBackupMaintenance(basq::CDataInStream*,
                                                                                    reliq::CPasswordKeyCache*) {
  // The state and the keys are ignored in all four of these methods. CAsyncLocalStorage overrides
  // the two for after a backup with maintenance of its inner storage, but for the regular ones it
  // still ends up with these dummies.
  return new CDummyBackupStorageMaintenance();
}
P<IBackupStorageMaintenance> CBackupStorageProxyClient::createPostBackupMaintenance(const CTime&,
                                                                                    reliq::CPasswordKeyCache*) {
  return new CDummyBackupStorageMaintenance();
}
P<IBackupStorageMaintenance> CBackupStorageProxyClient::createRegularMaintenance(basq::CDataInStream*,
                                                                                 reliq::CPasswordKeyCache*) {
  return new CDummyBackupStorageMaintenance();
}
P<IBackupStorageMaintenance> CBackupStorageProxyClient::createRegularMaintenance(const CTime&,
                                                                                 reliq::CPasswordKeyCache*) {
  return new CDummyBackupStorageMaintenance();
}

void CBackupStorageProxyClient::schedulePostFolderRevisionMaintenance(const CTime& time, const String& folderRevisionID,
                                                                      FolderIndexFileType type,
                                                                      reliq::CPasswordKeyCache*) {
  const CTime now = CTime::now();
  // The time is sent as an age, so the receiver does not depend on its clock agreeing with this
  // one: a time 40 minutes ago goes out as 40 minutes. A time in the future gives a negative span,
  // and an invalid one an invalid span.
  const CTimeSpan period = now.isValid() && time.isValid() ? now - time : CTimeSpan::invalid();
  P<const CBackupMessage> request(new CBackupMessage_PostFolderRevisionMaintenance(period, folderRevisionID, type));
  // Sent without the log line of the uploads, but it is decoupled like them, so
  // waitAllUploadsDone() covers it too. The key cache is not used, as the trait about the
  // encryption key says.
  m_channel->sendDecoupled(request);
}

P<IOperation> CBackupStorageProxyClient::flushStagingCaches() {
  return sendAndWrap<CFlushStagingCachesOp>(new CBackupMessage_FlushStagingCaches());
}
// The changes are not crash-safe when this returns, only once the operation has finished.
// CAsyncLocalStorage therefore waits for it with the channel frozen before it stores the state of
// its queue.
P<IOperation> CBackupStorageProxyClient::makeChangesCrashSafe() {
  return sendAndWrap<CMakeChangesCrashSafeOp>(new CBackupMessage_MakeChangesCrashSafe());
}

}  // namespace strx
