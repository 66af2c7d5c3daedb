#pragma once
// Runs storage-protocol requests on one real writable storage and answers
// each with a message. Identifiers and numbers are checked before the
// storage is touched, every operation runs to its end before the answer,
// and no error escapes: each becomes an error answer. Not thread-safe: the
// channel enters it under its delivery lock.

#include <cstdint>

#include "basq/Buffer.h"
#include "strx/BackupMessage.h"
#include "strx/StorageInterfaces.h"
#include "strx/StorageMessages.h"

namespace strx {

class IProxyServer : public virtual basq::IBase {
 public:
  virtual basq::P<CBackupMessage> handleMessage(const CBackupMessage& request) = 0;
};

class CBackupStorageProxyServer : public basq::CBase, public virtual IProxyServer {
 public:
  // Keeps the storage. Refuses one whose post-folder-revision maintenance
  // needs an encryption key: requests carry no key.
  CBackupStorageProxyServer(IBackupStorage* storage, int32_t pageSize);

  // Never throws.
  basq::P<CBackupMessage> handleMessage(const CBackupMessage& request) override;
  basq::P<IBackupStorage> getStorage() const { return m_storage; }

 protected:
  basq::P<CBackupMessage> handleBeginDataItemUpload(const CBackupMessage_BeginDataItemUpload& m);
  basq::P<CBackupMessage> handleBeginRun(const CBackupMessage_BeginRun& m);
  basq::P<CBackupMessage> handleDownloadBackupPlanFile(const CBackupMessage_DownloadBackupPlanFile& m);
  basq::P<CBackupMessage> handleDownloadBeginRunFile(const CBackupMessage_DownloadBeginRunFile& m);
  basq::P<CBackupMessage> handleDownloadDataBatch(const CBackupMessage_DownloadDataBatch& m);
  basq::P<CBackupMessage> handleDownloadDataItemPart(const CBackupMessage_DownloadDataItemPart& m);
  basq::P<CBackupMessage> handleDownloadEndRunFile(const CBackupMessage_DownloadEndRunFile& m);
  basq::P<CBackupMessage> handleDownloadFolderIndexPart(const CBackupMessage_DownloadFolderIndexPart& m);
  basq::P<CBackupMessage> handleDownloadLegacyRunFile(const CBackupMessage_DownloadLegacyRunFile& m);
  basq::P<CBackupMessage> handleEndRun(const CBackupMessage_EndRun& m);
  basq::P<CBackupMessage> handleFlushStagingCaches(const CBackupMessage_FlushStagingCaches& m);
  basq::P<CBackupMessage> handleGetChestEncryptPassword(const CBackupMessage_GetChestEncryptPassword& m);
  basq::P<CBackupMessage> handleHasReasonableFreeSpace(const CBackupMessage_HasReasonableFreeSpace& m);
  basq::P<CBackupMessage> handleListFolderBasedFiles(const CBackupMessage_ListFolderBasedFiles& m);
  basq::P<CBackupMessage> handleListLastRuns(const CBackupMessage_ListLastRuns& m);
  basq::P<CBackupMessage> handleListRuns(const CBackupMessage_ListRuns& m);
  basq::P<CBackupMessage> handleLoadLatestRunID(const CBackupMessage_LoadLatestRunID& m);
  basq::P<CBackupMessage> handleMakeChangesCrashSafe(const CBackupMessage_MakeChangesCrashSafe& m);
  basq::P<CBackupMessage> handlePostFolderRevisionMaintenance(const CBackupMessage_PostFolderRevisionMaintenance& m);
  basq::P<CBackupMessage> handleUploadBackupPlanFile(const CBackupMessage_UploadBackupPlanFile& m);
  basq::P<CBackupMessage> handleUploadDataBatch(const CBackupMessage_UploadDataBatch& m);
  basq::P<CBackupMessage> handleUploadDataItemPart(const CBackupMessage_UploadDataItemPart& m);
  basq::P<CBackupMessage> handleUploadFolderIndexPart(const CBackupMessage_UploadFolderIndexPart& m);
  basq::P<CBackupMessage> handleUploadLink(const CBackupMessage_UploadLink& m);

 private:
  basq::P<CBackupMessage> dispatch(const CBackupMessage& request);
  // Runs a storage operation to its end and returns its result.
  static basq::P<basq::IBase> runToEnd(const basq::P<IOperation>& op);
  basq::P<CBackupMessage> downloadAnswer(const basq::P<IOperation>& op);
  basq::P<CBackupMessage> okAfterUploads();

  basq::P<IBackupStorage> m_storage;
  // The listing the last ListFolderBasedFiles used, and the state it stored
  // after its last page: a request carrying exactly that state continues it.
  basq::P<IFolderBasedFileEnum> m_folderEnum;
  basq::TBuffer<unsigned char> m_folderEnumResumeData;
  int32_t m_pageSize;
};

}  // namespace strx
