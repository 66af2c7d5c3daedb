#pragma once
// A writable storage that owns no data: every call becomes a request of the
// storage protocol, handed to a channel whose far end is a storage proxy
// server. Uploads and post-folder-revision maintenance go decoupled (the
// call returns once the channel took the message); everything else returns
// an operation that turns the answer into the storage operation's result.
// A client and its operations are used by one thread at a time.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/URI.h"
#include "strx/BackupMessage.h"
#include "strx/BackupStorageTraits.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// The channel contract's error for a network or storage service that is
// down. The proxy client turns it into a storage-lost error.
class CNetworkOrServiceDownError : public basq::CError {
 public:
  CNetworkOrServiceDownError() : basq::CError("Network or service are down") {}
  BASQ_ERROR_CLONE(CNetworkOrServiceDownError)
};

class IBackupStorageProxyClientChannel : public virtual basq::IBase {
 public:
  virtual bool needsToWork() = 0;
  virtual void work() = 0;
  // Queues the message and returns an identifier for log lines; a failure
  // is reported by a later call.
  virtual int64_t sendDecoupled(const CBackupMessage* message) = 0;
  // True when every decoupled message has been carried out within the
  // time-out (-1: no limit).
  virtual bool waitDecoupledDone(int timeoutMillis) = 0;
  virtual void setDecoupledSyncPoint(const basq::String& name) = 0;
  virtual bool isDecoupledSyncPointScheduled(const basq::String& name) = 0;
  // The operation's result is the answer; an error answer is thrown from
  // here or from its waitFinished.
  virtual basq::P<IOperation> send(const CBackupMessage* message) = 0;
};

class CBackupStorageProxyClient : public basq::CBase, public virtual IBackupStorage {
 public:
  // Keeps the channel; maxStoreTimeDeviation becomes the traits' value.
  CBackupStorageProxyClient(IBackupStorageProxyClientChannel* channel, const basq::CURI& storageURI,
                            basq::CTimeSpan maxStoreTimeDeviation, bool logUploads);
  CBackupStorageProxyClient(const CBackupStorageProxyClient& o);
  CBackupStorageProxyClient& operator=(const CBackupStorageProxyClient& o);

  basq::PC<CBackupStorageTraits> getTraits() override { return m_traits; }
  basq::P<IOperation> checkReasonableFreeSpace() override;
  basq::P<IOperation> downloadBackupPlanFile() override;
  basq::P<IOperation> downloadDataItemHead(const basq::String& dataItemID, int64_t startOffset,
                                           int64_t length) override;
  basq::P<IOperation> downloadDataItemPart(const basq::String& dataItemID, int64_t uniqueNum, int partNum,
                                           int64_t startOffset, int64_t length) override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum() override;
  basq::P<IOperation> downloadDataBatch(const basq::String& batchID) override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& encryptedFolderPath) override;
  basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id) override;
  basq::P<IOperation> loadLatestRunID() override;
  basq::P<IOperation> listLastRuns(int64_t maxEntryCount, bool alwaysIncludeLastFullFinished,
                                   const basq::CTime& ignoreStartTime) override;
  basq::P<IOperation> listRuns(int64_t minRunID, int64_t maxRunID) override;
  basq::P<IOperation> downloadLegacyRunFile(int64_t runID) override;
  basq::P<IOperation> downloadBeginRunFile(int64_t runID, RunType type) override;
  basq::P<IOperation> downloadEndRunFile(int64_t runID) override;

  bool needsToWork() override;
  bool hasNonResumableOperationsInProgress() override { return m_unfinishedOps > 0; }
  void work() override;
  bool waitAllUploadsDone(int timeoutMillis) override;
  void setUploadSyncPoint(const basq::String& name) override;
  bool isUploadSyncPointScheduled(const basq::String& name) override;
  void uploadBackupPlanFile(const void* data, int size) override;
  basq::P<IOperation> beginDataItemUpload(const basq::String& expectedID, const basq::String& baseID,
                                          const basq::String& folderRevisionID) override;
  void uploadDataItemPart(int64_t uploadSlotID, const basq::String& expectedID, int partNum, int64_t startOffset,
                          const void* data, int size) override;
  void uploadDataItemHead(int64_t uploadSlotID, const basq::String& expectedID, const basq::String& actualID,
                          const basq::String& folderRevisionID, const basq::String& baseID, const void* data,
                          int size) override;
  void uploadDataBatch(const basq::String& folderRevisionID, int num, const void* data, int size) override;
  void uploadFolderIndexPart(const basq::String& folderRevisionID, int num, const void* data, int size, bool last,
                             int64_t lastPartTotalFolderDataSize, FolderIndexFileType type) override;
  void uploadDataItemToDataItemLink(const basq::String& sourceID, const basq::String& targetID) override;
  void uploadFolderRevisionToDataItemLink(const basq::String& sourceID, const basq::String& targetID) override;
  void uploadFolderRevisionToDataBatchLink(const basq::String& sourceID, const basq::String& targetID) override;
  basq::P<IOperation> deleteFolderIndexToDataItemLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteFolderIndexToDataBatchLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteDataItemToDataItemLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteFolderIndexPart(const basq::String& name) override;
  basq::P<IOperation> deleteDataBatch(const basq::String& name) override;
  bool deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* reason) override;
  basq::P<IOperation> beginRun(RunType type, const void* beginRunFileData, int beginRunFileSize,
                               const void* legacyRunFileData, int legacyRunFileSize) override;
  basq::P<IOperation> endRun(int64_t runID, const void* endRunFileData, int endRunFileSize,
                             const void* legacyRunFileData, int legacyRunFileSize) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream* state,
                                                                 reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& time,
                                                                 reliq::CPasswordKeyCache* keys) override;
  void schedulePostFolderRevisionMaintenance(const basq::CTime& time, const basq::String& folderRevisionID,
                                             FolderIndexFileType type, reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream* state,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime& time,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IOperation> flushStagingCaches() override;
  basq::P<IOperation> makeChangesCrashSafe() override;

  // The operation objects of waited-for requests. Each counts as unfinished
  // from its making until it has read its answer or is destroyed.
  class COpBase : public basq::CBase, public virtual IOperation {
   public:
    COpBase(CBackupStorageProxyClient* client, IOperation* channelOp);
    ~COpBase() override;
    bool waitFinished(int timeoutMillis) override;
    basq::P<basq::IBase> getResult() override { return m_result; }

   protected:
    // Reads the channel operation's answer and sets m_result.
    virtual void initResult() = 0;
    // The answer, cast to the class the operation expects (CCastError else).
    template <class T>
    basq::P<T> answerAs() {
      return basq::castTo<T>(requireAnswer());
    }
    basq::P<basq::IBase> requireAnswer();

    basq::P<IOperation> m_channelOp;
    bool m_finished = false;
    basq::P<basq::IBase> m_result;
    basq::P<CBackupStorageProxyClient> m_client;
  };
  class CUploadSlotOp;
  class CBeginRunOp;
  class CLoadLatestRunIDOp;
  class CReasonableFreeSpaceOp;
  class CDownloadOp;
  class CListRunsOp;
  class CListLastRunsOp;
  class CEndRunOp;
  class CFlushStagingCachesOp;
  class CMakeChangesCrashSafeOp;
  class CMaintenanceOp;
  class CFolderBasedFileEnum;

 protected:
  const basq::CURI& getStorageURI() const { return m_storageURI; }
  IBackupStorageProxyClientChannel* getChannel() const { return m_channel; }
  // Traits are fixed for callers; a deriving storage may adjust them while
  // it is being built.
  CBackupStorageTraits& traitsForSetUp() { return *m_traits; }

 private:
  template <class Op>
  basq::P<IOperation> sendAndWrap(const CBackupMessage* request);
  void sendDecoupledAndLog(const CBackupMessage* request, const basq::String& description);
  [[noreturn]] void throwStorageLost() const;

  basq::CURI m_storageURI;
  basq::P<IBackupStorageProxyClientChannel> m_channel;
  int32_t m_unfinishedOps = 0;
  basq::P<CBackupStorageTraits> m_traits;
  bool m_logUploads = false;
};

// Lists the folder-based files of one encrypted folder path at the far end,
// page by page; its state (page, position, the far end's resume data) can be
// stored and loaded so an interrupted listing continues after a restart.
class CBackupStorageProxyClient::CFolderBasedFileEnum : public basq::CBase, public virtual IFolderBasedFileEnum {
 public:
  CFolderBasedFileEnum(IBackupStorageProxyClientChannel* channel, const basq::CURI& storageURI,
                       const basq::String& encryptedFolderPath);
  // Resumes from the stored state; a null stream gives a fresh enumeration
  // with an empty path.
  CFolderBasedFileEnum(IBackupStorageProxyClientChannel* channel, const basq::CURI& storageURI,
                       basq::CDataInStream* state);

  bool next() override;
  const CFolderBasedFileID& getCurrFileID() override { return m_currFileID; }
  basq::CTime getCurrFileStoreTime() override { return m_currStoreTime; }
  void storeState(basq::CDataOutStream& out) const override;

 protected:
  void loadState(basq::CDataInStream& in);

 private:
  void fetchPage();

  basq::P<IBackupStorageProxyClientChannel> m_channel;
  basq::String m_encryptedFolderPath;
  basq::CURI m_storageURI;
  CFolderBasedFileID m_currFileID;
  basq::CTime m_currStoreTime;
  basq::P<basq::TArray<basq::P<CFolderBasedFileDesc>>> m_page;
  int32_t m_indexInPage = -1;
  bool m_finished = false;
  bool m_moreData = true;
  basq::TBuffer<unsigned char> m_resumeData;
};

}  // namespace strx
