#pragma once
// The base of the writable storages that keep the data-based format as one
// stored file per storage file ID. It builds the storage interface from
// seven file operations of the derived storage (store, download, rename and
// delete by prefix, test, delete one, new run ID) and a listing by prefix and can keep a store that
// fails with an interrupting error as a postponed operation, carried out in
// order before the next store, on work and while waiting for uploads.
//
// File IDs it composes (numbers in hexadecimal): "P" the plan file;
// "R-" run for the legacy run file, + "-B-" + "F"/"P" for the begin-run file,
// + "-E" for the end-run file; data item heads, parts and links as
// CDataBasedFileID builds them; "F-" + batch ID for a data batch, "F-" +
// folder index file ID for a folder index part, "F-" + batch ID + "-LF-" +
// folder revision for a batch's link. Link files are empty.
//
// Every operation runs to its end before it returns. No lock: one caller at
// a time.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "strx/DummyOperation.h"
#include "strx/PostponedStorageOps.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CSimpleBackupStorageBase : public basq::CBase,
                                 public virtual IBackupStorage,
                                 public virtual IPostponedStorageOpExecuter {
 public:
  // An operation finished when made.
  class COp : public CDummyOperation {
   public:
    using CDummyOperation::CDummyOperation;
  };

  // Clears the auto-execute flag for its scope.
  class CDisableAutoExecutePostponedOps {
   public:
    explicit CDisableAutoExecutePostponedOps(CSimpleBackupStorageBase* storage)
        : m_storage(storage), m_saved(storage->m_autoExecutePostponedOps) {
      storage->m_autoExecutePostponedOps = false;
    }
    ~CDisableAutoExecutePostponedOps() { m_storage->m_autoExecutePostponedOps = m_saved; }
    CDisableAutoExecutePostponedOps(const CDisableAutoExecutePostponedOps&) = delete;
    CDisableAutoExecutePostponedOps& operator=(const CDisableAutoExecutePostponedOps&) = delete;

   private:
    CSimpleBackupStorageBase* m_storage;
    bool m_saved;
  };

  // An empty folder: nothing is postponed, interrupting errors pass on.
  explicit CSimpleBackupStorageBase(const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder);

  void setAlwaysLetInterruptingErrorsThrough(bool on) { m_alwaysLetInterruptingErrorsThrough = on; }

  // IReadOnlyBackupStorage: the downloads. Of the plan file no more than
  // kMaxPlanFileBytes + 1 bytes, which its reader refuses.
  basq::P<IOperation> downloadBackupPlanFile() override;
  basq::P<IOperation> downloadDataItemHead(const basq::String& dataItemID, int64_t start, int64_t length) override;
  basq::P<IOperation> downloadDataItemPart(const basq::String& dataItemID, int64_t uploadSlotID, int partNumber,
                                           int64_t start, int64_t length) override;
  basq::P<IOperation> downloadDataBatch(const basq::String& batchID) override;
  basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id) override;
  basq::P<IOperation> downloadLegacyRunFile(int64_t runID) override;
  basq::P<IOperation> downloadBeginRunFile(int64_t runID, RunType type) override;
  basq::P<IOperation> downloadEndRunFile(int64_t runID) override;

  // IBackupStorage.
  bool needsToWork() override { return havePostponedOps(); }
  bool hasNonResumableOperationsInProgress() override { return false; }
  void work() override { executePostponedOps(false); }
  bool waitAllUploadsDone(int timeoutMillis) override;
  void setUploadSyncPoint(const basq::String&) override {}
  bool isUploadSyncPointScheduled(const basq::String&) override { return false; }
  void uploadBackupPlanFile(const void* data, int length) override;
  void uploadDataItemPart(int64_t uploadSlotID, const basq::String& dataItemID, int partNumber, int64_t startOffset,
                          const void* data, int length) override;
  void uploadDataItemHead(int64_t uploadSlotID, const basq::String& expectedDataItemID,
                          const basq::String& actualDataItemID, const basq::String& folderRevisionID,
                          const basq::String& baseDataItemID, const void* data, int length) override;
  void uploadDataBatch(const basq::String& folderRevisionID, int batchNum, const void* data, int length) override;
  void uploadFolderIndexPart(const basq::String& folderRevisionID, int partNum, const void* data, int length,
                             bool last, int64_t lastPartTotalFolderDataSize, FolderIndexFileType type) override;
  void uploadDataItemToDataItemLink(const basq::String& sourceDataItemID,
                                    const basq::String& targetDataItemID) override;
  void uploadFolderRevisionToDataItemLink(const basq::String& folderRevisionID,
                                          const basq::String& dataItemID) override;
  void uploadFolderRevisionToDataBatchLink(const basq::String& folderRevisionID,
                                           const basq::String& batchID) override;
  basq::P<IOperation> deleteFolderIndexToDataItemLink(const basq::String& folderRevisionID,
                                                      const basq::String& dataItemID) override;
  basq::P<IOperation> deleteFolderIndexToDataBatchLink(const basq::String& folderRevisionID,
                                                       const basq::String& batchID) override;
  basq::P<IOperation> deleteDataItemToDataItemLink(const basq::String& sourceDataItemID,
                                                   const basq::String& targetDataItemID) override;
  basq::P<IOperation> deleteFolderIndexPart(const basq::String& folderIndexFileID) override;
  basq::P<IOperation> deleteDataBatch(const basq::String& batchID) override;
  basq::P<IOperation> beginRun(RunType type, const void* beginRunData, int beginRunLength,
                               const void* legacyRunData, int legacyRunLength) override;
  basq::P<IOperation> endRun(int64_t runID, const void* endRunData, int endRunLength, const void* legacyRunData,
                             int legacyRunLength) override;
  basq::P<IOperation> flushStagingCaches() override { return new COp(); }
  basq::P<IOperation> makeChangesCrashSafe() override { return new COp(); }

  // IPostponedStorageOpExecuter.
  void doPostponedSimpleStore(const basq::String& fileID, const void* data, int32_t size) override;
  void doPostponedDataItemHeadUpload(int64_t uploadSlotID, const basq::String& expectedDataItemID,
                                     const basq::String& actualDataItemID, const basq::String& folderRevisionID,
                                     const basq::String& baseDataItemID, const void* data, int32_t size) override;

  // The file IDs of the run files.
  static basq::String legacyRunFileID(int64_t runID);
  static basq::String beginRunFileID(int64_t runID, RunType type);
  static basq::String endRunFileID(int64_t runID);

 protected:
  // Stores one storage file, replacing one of the same ID.
  virtual void storeFileImpl(const basq::String& fileID, const void* data, int32_t size) = 0;
  // length -1: to the end. The result is the data, or none for a missing file.
  virtual basq::P<IOperation> downloadFile(const basq::String& fileID, int64_t start, int64_t length) = 0;
  virtual void renameFilesWithPrefix(const basq::String& oldPrefix, const basq::String& newPrefix) = 0;
  virtual void deleteFilesWithPrefix(const basq::String& prefix) = 0;
  // Deletes the stored files under prefix but those under keptPrefix.
  virtual void deleteFilesWithPrefixExcept(const basq::String& prefix, const basq::String& keptPrefix) = 0;
  // The names of the stored files under prefix, those an earlier session
  // left included.
  virtual std::vector<basq::String> storedNamesWithPrefix(const basq::String& prefix) = 0;
  virtual bool storageFileExists(const basq::String& fileID) = 0;
  // temporaryLink: one of the two links a head upload no longer needs.
  virtual void deleteStorageFile(const basq::String& fileID, bool temporaryLink) = 0;
  virtual int64_t newRunID() = 0;
  // Called before endRun fails for a run whose run file is missing.
  virtual void onTriedToUpdateNonExistingRunFile(int64_t) {}

  void storeFile(const basq::String& fileID, const void* data, int32_t size, bool neverPostpone);
  static constexpr bool kNeverPostpone = true;
  static constexpr bool kMayPostpone = false;
  void executePostponedOps(bool unused);
  bool havePostponedOps() const { return m_postponedOps && m_postponedOps->getOpCount() > 0; }
  void uploadDataItemHeadInternal(int64_t uploadSlotID, const basq::String& expectedDataItemID,
                                  const basq::String& actualDataItemID, const basq::String& folderRevisionID,
                                  const basq::String& baseDataItemID, const void* data, int32_t size);
  bool canPostpone() const { return m_postponedOps && !m_alwaysLetInterruptingErrorsThrough; }

 private:
  basq::P<CPostponedStorageOpManager> m_postponedOps;
  bool m_autoExecutePostponedOps = true;
  bool m_alwaysLetInterruptingErrorsThrough = true;
};

}  // namespace strx
