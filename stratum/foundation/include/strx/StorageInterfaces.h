#pragma once
// Backup destinations: chests, their locations and resources, data-based
// and file-copy storages, their maintenance jobs and file enumerators.
// Operations that return an IOperation hand back the operation object;
// the caller waits for it and takes the result from it.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Flags.h"
#include "basq/Map.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "strx/BackupPath.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/IOperation.h"

namespace reliq {
class CPasswordKeyCache;
}

namespace strx {

class CBackupStorageTraits;
class CDataBasedFileID;
class CDataItemID;
class CFileCopyNameManager;
class CFolderBasedFileID;
class CFolderIndexFileID;
class CImageBackupAccessor;
class IBackupPlanBase;
class IBackupStorage;
class IDataBasedFileEnum;
class IFileCopyStorage;
class IFolderBasedFileEnum;
class IReadOnlyBackupStorage;
enum FolderIndexFileType : int;

// The slash-separated path of an item inside a file-copy storage.
using CStoragePath = basq::TPathImpl<basq::CUnixPathTraits>;

class IChestResources : public virtual basq::IBase {
 public:
  virtual bool waitReserved(int timeoutMillis) = 0;
};

class IBackupLocation : public virtual basq::IBase {
 public:
  virtual bool isEqual(IBackupLocation* other) const = 0;
  // Text for the user.
  virtual basq::String getDescription() const = 0;
  virtual basq::String getLocationIDString() const = 0;
  // An independent copy.
  virtual basq::P<IBackupLocation> cloneLocation() const = 0;
};

class IBackupChest : public virtual basq::IBase {
 public:
  // Completes in the background.
  virtual basq::P<IChestResources> beginReserveResources() const = 0;
  // Complete on return.
  virtual basq::P<IChestResources> syncReserveResources() const = 0;
  virtual basq::PC<IBackupLocation> getLocation() const = 0;
  virtual basq::P<basq::IFileSystem> getFileSystem() const = 0;
  virtual BackupFormat getBackupFormat() const = 0;
  virtual void detectAndFixChestProblems(IBackupPlanBase* plan) = 0;
  // resources receives the reservation; reason the cause when unavailable.
  virtual bool isAvailable(basq::P<IChestResources>* resources, CStorageLostError::ErrorCode* reason) const = 0;
  virtual bool hasReasonableFreeSpace() const = 0;
  virtual basq::P<IBackupStorage> createWritableStorageObject(const CNativePath& stagingFolder,
                                                              basq::TFlags<int> flags) = 0;
  virtual basq::P<IReadOnlyBackupStorage> createReadOnlyStorageObject() const = 0;
  virtual basq::P<IFileCopyStorage> createFileCopyStorageObject(const basq::CURI& folder, BackupFormat format,
                                                                bool flag, const basq::String& text) const = 0;
  virtual basq::P<CImageBackupAccessor> createImageBackupAccessor(BackupFormat format) const = 0;
  // Throws a storage-lost error that names the chest's backup folder.
  [[noreturn]] virtual void throwStorageLostError(CStorageLostError::ErrorCode code, const basq::String& context,
                                                  const basq::CError* cause) const = 0;
};

// The creator's flag of a chest and its factory: kept for the creator and
// read by no chest operation; the service's factory sets it, others do not.
inline constexpr bool kChestCreatorsFlag = true;
inline constexpr bool kNoChestCreatorsFlag = false;

class IBackupChestFactory : public virtual basq::IBase {
 public:
  virtual basq::P<IBackupChest> createChestObject(const IBackupLocation* location, const CNativePath& controlFolder,
                                                  BackupFormat format) = 0;
};

class IReadOnlyBackupStorage : public virtual basq::IBase {
 public:
  virtual basq::PC<CBackupStorageTraits> getTraits() = 0;
  virtual basq::P<IOperation> checkReasonableFreeSpace() = 0;
  virtual basq::P<IOperation> downloadBackupPlanFile() = 0;
  virtual basq::P<IOperation> downloadDataItemHead(const basq::String& name, int64_t offset, int64_t length) = 0;
  virtual basq::P<IOperation> downloadDataItemPart(const basq::String& name, int64_t uploadSlotID, int partNumber,
                                                   int64_t offset, int64_t length) = 0;
  virtual basq::P<IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) = 0;
  virtual basq::P<IDataBasedFileEnum> createDataBasedFileEnum() = 0;
  virtual basq::P<IOperation> downloadDataBatch(const basq::String& batchName) = 0;
  virtual basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) = 0;
  virtual basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& text) = 0;
  virtual basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id) = 0;
  virtual basq::P<IOperation> loadLatestRunID() = 0;
  virtual basq::P<IOperation> listLastRuns(int64_t count, bool flag, const basq::CTime& time) = 0;
  virtual basq::P<IOperation> listRuns(int64_t first, int64_t last) = 0;
  virtual basq::P<IOperation> downloadLegacyRunFile(int64_t runID) = 0;
  virtual basq::P<IOperation> downloadBeginRunFile(int64_t runID, RunType type) = 0;
  virtual basq::P<IOperation> downloadEndRunFile(int64_t runID) = 0;
};

// Where a storage's encryption password is kept: a storage whose password
// is the plan's own, in the plan's control folder (the storages on a chest
// folder), says so here; a storage that keeps its chest's password hands it
// out through IChestEncryptPassword.
class IEncryptPasswordSource : public virtual basq::IBase {
 public:
  virtual bool usesControlFolderEncryptPassword() = 0;
};

// A storage that can hand out its chest's encryption password.
class IChestEncryptPassword : public virtual basq::IBase {
 public:
  virtual basq::P<basq::TCryptBuffer<char>> getChestEncryptPassword() = 0;
};

class IBackupStorageMaintenance : public virtual basq::IBase {
 public:
  virtual void work() = 0;
  virtual bool isFinished() = 0;
  virtual void storeState(basq::CDataOutStream& out) = 0;
};

// All storage writes of a file backup go through it.
class IBackupStorage : public virtual IReadOnlyBackupStorage {
 public:
  virtual bool needsToWork() = 0;
  virtual bool hasNonResumableOperationsInProgress() = 0;
  virtual void work() = 0;
  virtual bool waitAllUploadsDone(int timeoutMillis) = 0;
  virtual void setUploadSyncPoint(const basq::String& name) = 0;
  virtual bool isUploadSyncPointScheduled(const basq::String& name) = 0;
  virtual void uploadBackupPlanFile(const void* bytes, int length) = 0;
  virtual basq::P<IOperation> beginDataItemUpload(const basq::String& a, const basq::String& b,
                                                  const basq::String& c) = 0;
  virtual void uploadDataItemPart(int64_t uploadSlotID, const basq::String& name, int partNumber, int64_t offset,
                                  const void* bytes, int length) = 0;
  virtual void uploadDataItemHead(int64_t uploadSlotID, const basq::String& a, const basq::String& b,
                                  const basq::String& c, const basq::String& d, const void* bytes, int length) = 0;
  virtual void uploadDataBatch(const basq::String& name, int number, const void* bytes, int length) = 0;
  virtual void uploadFolderIndexPart(const basq::String& name, int number, const void* bytes, int length, bool last,
                                     int64_t size, FolderIndexFileType type) = 0;
  virtual void uploadDataItemToDataItemLink(const basq::String& from, const basq::String& to) = 0;
  virtual void uploadFolderRevisionToDataItemLink(const basq::String& from, const basq::String& to) = 0;
  virtual void uploadFolderRevisionToDataBatchLink(const basq::String& from, const basq::String& to) = 0;
  virtual basq::P<IOperation> deleteFolderIndexToDataItemLink(const basq::String& from, const basq::String& to) = 0;
  virtual basq::P<IOperation> deleteFolderIndexToDataBatchLink(const basq::String& from, const basq::String& to) = 0;
  virtual basq::P<IOperation> deleteDataItemToDataItemLink(const basq::String& from, const basq::String& to) = 0;
  virtual basq::P<IOperation> deleteFolderIndexPart(const basq::String& name) = 0;
  virtual basq::P<IOperation> deleteDataBatch(const basq::String& name) = 0;
  virtual bool deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* reason) = 0;
  virtual basq::P<IOperation> beginRun(RunType type, const void* a, int aLength, const void* b, int bLength) = 0;
  virtual basq::P<IOperation> endRun(int64_t runID, const void* a, int aLength, const void* b, int bLength) = 0;
  virtual basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream* state,
                                                                         reliq::CPasswordKeyCache* keys) = 0;
  virtual basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& time,
                                                                         reliq::CPasswordKeyCache* keys) = 0;
  virtual void schedulePostFolderRevisionMaintenance(const basq::CTime& time, const basq::String& name,
                                                     FolderIndexFileType type, reliq::CPasswordKeyCache* keys) = 0;
  virtual basq::P<IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream* state,
                                                                      reliq::CPasswordKeyCache* keys) = 0;
  virtual basq::P<IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime& time,
                                                                      reliq::CPasswordKeyCache* keys) = 0;
  virtual basq::P<IOperation> flushStagingCaches() = 0;
  virtual basq::P<IOperation> makeChangesCrashSafe() = 0;
};

class IDataBasedFileEnum : public virtual basq::IBase {
 public:
  virtual bool next() = 0;
  virtual const CDataBasedFileID& getCurrFileID() = 0;
  virtual basq::CTime getCurrFileStoreTime() = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
};

class IFolderBasedFileEnum : public virtual basq::IBase {
 public:
  virtual bool next() = 0;
  virtual const CFolderBasedFileID& getCurrFileID() = 0;
  virtual basq::CTime getCurrFileStoreTime() = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
};

// A mirrored tree with revisions.
class IFileCopyStorage : public virtual basq::IBase {
 public:
  enum MoveFlags : int {
    // The destination may be the 8.3 short name of another file.
    MoveFlagShortNameWorkaround = 1,
    MoveFlagOverwrite = 2,
  };
  // A folder's listing with its timeline (strx/FileCopyStorage.h).
  class CFolderContentsAndTimeline;

  virtual basq::CURI getStorageFolderURI() = 0;
  // How far stored modification times may differ from the source's and
  // still count as equal.
  virtual basq::CTimeSpan getMaxModifiedTimeDeviation() = 0;
  virtual basq::P<CFileCopyNameManager> getNameManager() = 0;
  virtual basq::P<IOperation> beginMakeChangesCrashSafe() = 0;
  virtual basq::String getDestName(const basq::String& sourceName) = 0;
  virtual CStoragePath getDestPath(const CBackupPath& path) = 0;
  virtual bool getStorageFileSizeEqualsSourceFileSize() = 0;
  virtual basq::P<IOperation> beginDownloadPlanFile() = 0;
  virtual basq::P<IOperation> beginUploadFile(const CStoragePath& path, const basq::String& text,
                                              basq::IInStream* source, int64_t size) = 0;
  virtual basq::P<IOperation> beginMoveFile(const CStoragePath& from, const CStoragePath& to,
                                            const basq::TFlags<MoveFlags>& flags) = 0;
  virtual basq::P<IOperation> beginDeleteFile(const CStoragePath& path) = 0;
  virtual bool fileExists(const CStoragePath& path) = 0;
  virtual bool folderExists(const CStoragePath& path) = 0;
  virtual basq::P<IOperation> beginGetFolderContentsAndTimeline(const CStoragePath& path, bool flag,
                                                                const basq::TSet<basq::String>& names) = 0;
  virtual basq::P<basq::IFolderContentsIterator> getFolderContents(const CStoragePath& path) = 0;
  virtual void updateModifiedTimeIfSupported(const CStoragePath& path, const basq::CTime& time) = 0;
  virtual CStoragePath getStagingPath(const CStoragePath& path) = 0;
  virtual void ensureFolderExists(const CStoragePath& path) = 0;
  virtual void createFolder(const CStoragePath& path) = 0;
  virtual void deleteFolderIfEmpty(const CStoragePath& path) = 0;
  virtual void unlinkFolder(const CStoragePath& path) = 0;
  // Renames a folder with what it holds; fails when the new name is taken.
  virtual void moveFolder(const CStoragePath& from, const CStoragePath& to) = 0;
  virtual basq::P<basq::IInStream> openFileInStream(const CStoragePath& path) = 0;
  // Marks the storage as one that keeps a folder a file replaced under an
  // old-revision name, before the first such folder goes there: versions
  // that do not know that name refuse the storage instead of restoring
  // the kept folder as a plain one of that name.
  virtual void markFoldersKeptAside() = 0;

  static basq::String getUnwrappedDataFolderName() { return u"data"; }
  static basq::String getZIPWrappedDataFolderName() { return u"dataz"; }
};

}  // namespace strx
