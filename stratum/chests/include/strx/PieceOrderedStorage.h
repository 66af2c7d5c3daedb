#pragma once
// CPieceOrderedStorage: the storage of a run whose pieces are compressed and
// encrypted by worker threads (CPieceWorkers). While pieces are in flight,
// every write that returns nothing (uploads, links, sync points, scheduled
// maintenance) takes its place behind them in the workers' order, with its
// bytes copied; every other call but the announcement of a data item first
// commits all pieces. So the storage sees the calls that one thread would
// make, in its order, but for announcements, which it answers alike either
// way (see beginDataItemUpload).
//
// A write that fails at its later turn breaks the workers: what came after
// it may depend on it.

#include <map>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "strx/BackupStorageTraits.h"
#include "strx/PieceWorkers.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CPieceOrderedStorage : public basq::CBase, public virtual IBackupStorage {
 public:
  CPieceOrderedStorage(IBackupStorage* inner, CPieceWorkers* workers);

  basq::P<IBackupStorage> getInnerStorage() const { return m_inner; }
  basq::P<CPieceWorkers> getWorkers() const { return m_workers; }

  basq::PC<CBackupStorageTraits> getTraits() override { return m_inner->getTraits(); }
  basq::P<IOperation> checkReasonableFreeSpace() override;
  basq::P<IOperation> downloadBackupPlanFile() override;
  basq::P<IOperation> downloadDataItemHead(const basq::String& name, int64_t offset, int64_t length) override;
  basq::P<IOperation> downloadDataItemPart(const basq::String& name, int64_t uploadSlotID, int partNumber,
                                           int64_t offset, int64_t length) override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum() override;
  basq::P<IOperation> downloadDataBatch(const basq::String& batchName) override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& text) override;
  basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id) override;
  basq::P<IOperation> loadLatestRunID() override;
  basq::P<IOperation> listLastRuns(int64_t count, bool flag, const basq::CTime& time) override;
  basq::P<IOperation> listRuns(int64_t first, int64_t last) override;
  basq::P<IOperation> downloadLegacyRunFile(int64_t runID) override;
  basq::P<IOperation> downloadBeginRunFile(int64_t runID, RunType type) override;
  basq::P<IOperation> downloadEndRunFile(int64_t runID) override;

  bool needsToWork() override;
  bool hasNonResumableOperationsInProgress() override;
  void work() override;
  bool waitAllUploadsDone(int timeoutMillis) override;
  void setUploadSyncPoint(const basq::String& name) override;
  bool isUploadSyncPointScheduled(const basq::String& name) override;
  void uploadBackupPlanFile(const void* bytes, int length) override;
  basq::P<IOperation> beginDataItemUpload(const basq::String& a, const basq::String& b,
                                          const basq::String& c) override;
  void uploadDataItemPart(int64_t uploadSlotID, const basq::String& name, int partNumber, int64_t offset,
                          const void* bytes, int length) override;
  void uploadDataItemHead(int64_t uploadSlotID, const basq::String& a, const basq::String& b, const basq::String& c,
                          const basq::String& d, const void* bytes, int length) override;
  void uploadDataBatch(const basq::String& name, int number, const void* bytes, int length) override;
  void uploadFolderIndexPart(const basq::String& name, int number, const void* bytes, int length, bool last,
                             int64_t size, FolderIndexFileType type) override;
  void uploadDataItemToDataItemLink(const basq::String& from, const basq::String& to) override;
  void uploadFolderRevisionToDataItemLink(const basq::String& from, const basq::String& to) override;
  void uploadFolderRevisionToDataBatchLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteFolderIndexToDataItemLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteFolderIndexToDataBatchLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteDataItemToDataItemLink(const basq::String& from, const basq::String& to) override;
  basq::P<IOperation> deleteFolderIndexPart(const basq::String& name) override;
  basq::P<IOperation> deleteDataBatch(const basq::String& name) override;
  bool deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* reason) override;
  basq::P<IOperation> beginRun(RunType type, const void* a, int aLength, const void* b, int bLength) override;
  basq::P<IOperation> endRun(int64_t runID, const void* a, int aLength, const void* b, int bLength) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream* state,
                                                                 reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& time,
                                                                 reliq::CPasswordKeyCache* keys) override;
  void schedulePostFolderRevisionMaintenance(const basq::CTime& time, const basq::String& name,
                                             FolderIndexFileType type, reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream* state,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime& time,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IOperation> flushStagingCaches() override;
  basq::P<IOperation> makeChangesCrashSafe() override;

 private:
  // Nothing in flight, or a piece's commit calls.
  bool writesNow() const;
  // Runs write now when it may, else queues it behind the pieces; bytes:
  // what it holds meanwhile.
  template <class F>
  void inOrder(int64_t bytes, F&& write);
  // The same for write(storage, bytes, length), which gets a copy of the
  // bytes only when queued.
  template <class F>
  void inOrderWithBytes(const void* bytes, int length, F&& write);
  IBackupStorage* settled();

  const basq::P<IBackupStorage> m_inner;
  const basq::P<CPieceWorkers> m_workers;
  // The items announced while pieces were in flight: whether the head of the
  // last announcement reached the storage (a queued head marks it when its
  // turn comes, after this object may be gone), and that announcement.
  struct Announcement {
    bool landed = false;
    basq::P<IOperation> op;
  };
  using Announced = std::map<basq::String, Announcement>;
  const std::shared_ptr<Announced> m_announced = std::make_shared<Announced>();
};

}  // namespace strx
