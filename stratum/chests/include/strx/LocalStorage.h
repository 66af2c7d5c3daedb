#pragma once
// The storage of the data-based format in one folder of a file system: each
// storage file is one stored file (strx/LocalStorageFile.h) at the place its
// numeric file ID gives, found through the index "index"
// (strx/LocalStorageDB.h), optionally through a write cache. Every
// operation that reads names from the index flushes the write cache first.
// Operations return finished operations, except makeChangesCrashSafe on a
// local volume (a running flush). One caller at a time.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "strx/BackupStorageTraits.h"
#include "strx/DataBasedFileID.h"
#include "strx/FolderBasedFileID.h"
#include "strx/LocalStorageDB.h"
#include "strx/LocalStorageFile.h"
#include "strx/LocalStorageWriteCache.h"
#include "strx/RunList.h"
#include "strx/SimpleBackupStorageBase.h"

namespace reliq {
class CPasswordKeyCache;
}

namespace strx {

class CPasswordCheckInfo;

class CLocalStorage : public CSimpleBackupStorageBase, public virtual IEncryptPasswordSource {
 public:
  class CDataBasedFileEnum;
  class CFolderBasedFileEnum;
  class CListingDBs;

  // Builds the post-backup maintenance over this storage in place of the
  // garbage collection (CGarbageCollector over a run status provider on
  // this storage), fresh for a time or resumed from a state; for tests.
  using PostBackupMaintenanceFactory = std::function<basq::P<IBackupStorageMaintenance>(
      CLocalStorage* storage, reliq::CPasswordKeyCache* keys, const basq::CTime* time, basq::CDataInStream* state)>;
  static void setPostBackupMaintenanceFactory(PostBackupMaintenanceFactory factory);

  // Loads the backup plan a storage keeps (downloads and decrypts "P"),
  // throwing when it cannot; tells whether the plan file was encrypted. Set
  // by the layer that reads plans; the password test without a check file
  // needs it.
  using BackupPlanLoader =
      std::function<void(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys, bool* wasEncrypted)>;
  static void setBackupPlanLoader(BackupPlanLoader loader);

  // An empty postponedOpsFolder: nothing is postponed. owner is kept
  // referenced for the storage's life.
  CLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& baseFolder, const basq::CURI& tempFolder,
                bool withWriteCache, const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder,
                basq::IBase* owner);
  ~CLocalStorage() override;

  // IReadOnlyBackupStorage.
  basq::PC<CBackupStorageTraits> getTraits() override { return m_traits; }
  basq::P<IOperation> checkReasonableFreeSpace() override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IDataBasedFileEnum> createDataBasedFileEnum() override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(basq::CDataInStream& state) override;
  basq::P<IFolderBasedFileEnum> createFolderBasedFileEnum(const basq::String& folderPrefix) override;
  basq::P<IOperation> loadLatestRunID() override;
  basq::P<IOperation> listLastRuns(int64_t count, bool alwaysIncludeLastFullFinished,
                                   const basq::CTime& ignoreStartTime) override;
  basq::P<IOperation> listRuns(int64_t minRunID, int64_t maxRunID) override;

  // IBackupStorage.
  basq::P<IOperation> beginDataItemUpload(const basq::String& dataItemID, const basq::String& baseDataItemID,
                                          const basq::String& folderRevisionID) override;
  bool deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* baseDataItemID) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(basq::CDataInStream* state,
                                                                 reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createPostBackupMaintenance(const basq::CTime& time,
                                                                 reliq::CPasswordKeyCache* keys) override;
  void schedulePostFolderRevisionMaintenance(const basq::CTime&, const basq::String&, FolderIndexFileType,
                                             reliq::CPasswordKeyCache*) override {}
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(basq::CDataInStream* state,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IBackupStorageMaintenance> createRegularMaintenance(const basq::CTime& time,
                                                              reliq::CPasswordKeyCache* keys) override;
  basq::P<IOperation> flushStagingCaches() override;
  basq::P<IOperation> makeChangesCrashSafe() override;
  // Also while files whose rows an earlier session deleted may be left:
  // work deletes them first.
  bool needsToWork() override;
  void work() override;

  // The plan's password, in its control folder.
  bool usesControlFolderEncryptPassword() override { return true; }

  basq::CURI getBaseFolderURI() const { return m_baseFolder; }
  static basq::CURI fileIDToRelURI(int64_t fileID) { return localStorageFileIDToRelURI(fileID); }
  static int64_t relURIToFileID(const basq::CURI& relURI) { return localStorageRelURIToFileID(relURI); }
  basq::CURI fileIDToURI(int64_t fileID) const { return m_baseFolder << fileIDToRelURI(fileID); }
  bool fileWithIDActuallyExists(int64_t fileID) { return m_fileSystem->fileExists(fileIDToURI(fileID)); }
  // The data of a stored file (size -1: to the end), or none when the index
  // does not know the name.
  basq::P<basq::TBuffer<unsigned char>> readFileData(const basq::String& name, int64_t offset, int64_t size);
  // With deferred part reads, the bytes of a data item part are read when
  // its operation is first waited on (or asked for its result), on that
  // thread; the index lookup and the file's checks stay in the call.
  // Callers that take turns at this object (a restore's writers) so overlap
  // their transfers. For a storage that only reads: a part must not change
  // between the call and the wait.
  void setDeferredPartReads(bool deferred) { m_deferredPartReads = deferred; }
  basq::P<IOperation> downloadDataItemPart(const basq::String& dataItemID, int64_t uploadSlotID, int partNumber,
                                           int64_t start, int64_t length) override;
  basq::P<CRunList> getRunList(const basq::CTime& ignoreTime, int64_t minRunID, int64_t maxRunID);
  // At least 20 MiB free, or the file system cannot tell.
  static bool hasReasonableFreeSpace(basq::IFileSystem* fileSystem, const basq::CURI& folder);
  static basq::CTimeSpan getMaxStoreTimeDeviation() { return basq::CTimeSpan::fromMicros(1); }

  // The password check file "passCheck" (strx/PasswordCheckInfo.h).
  static basq::CURI getEncryptPasswordCheckFileURI(const basq::CURI& storageFolder);
  static void initEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                                           const basq::String& password);
  static void initEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                                           const CPasswordCheckInfo& check);
  static void removeEncryptPasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder);
  static bool isEncryptPasswordCorrect(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                                       const basq::CURI& tempFolder, const basq::String& password);

  // Test hook: while set, every store throws a clone of it.
  void setFakeStoreFileError(const basq::CError* error);
  void flushWriteCache();
  // Throws a storage-lost or space error in place of e where it shows one.
  void handleSpecialErrorConditions(const std::exception& e);
  CLocalStorageWriteCache* getWriteCache() const { return m_writeCache.get(); }
  // For a caller that answers announcements of data items itself (see
  // CAsyncLocalStorage): whether the storage holds no file of any data item
  // (in its index, or in its write cache, where a killed session's files
  // count as held, as does work an earlier session postponed), and upload
  // slot IDs, as many as asked, in the order in
  // which beginDataItemUpload would hand them out one by one.
  bool holdsNoDataItemFiles();
  std::vector<int64_t> takeUploadSlotIDs(int count);
  // While set, beginDataItemUpload only answers: its caller queues the
  // item's links itself, ahead of the item's parts, so that they are written
  // on the delivering thread in the order of its uploads.
  void setBeginLeavesLinksToCaller(bool on) { m_beginLeavesLinksToCaller = on; }

  // 20 MiB: less free space is a full storage, so the index and state files still fit.
  static constexpr int64_t kMinFreeSpace = 20971520;

 protected:
  void storeFileImpl(const basq::String& fileID, const void* data, int32_t size) override;
  basq::P<IOperation> downloadFile(const basq::String& fileID, int64_t start, int64_t length) override;
  void renameFilesWithPrefix(const basq::String& oldPrefix, const basq::String& newPrefix) override;
  void deleteFilesWithPrefix(const basq::String& prefix) override;
  void deleteFilesWithPrefixExcept(const basq::String& prefix, const basq::String& keptPrefix) override;
  std::vector<basq::String> storedNamesWithPrefix(const basq::String& prefix) override;
  bool storageFileExists(const basq::String& fileID) override;
  void deleteStorageFile(const basq::String& fileID, bool temporaryLink) override;
  int64_t newRunID() override;

 private:
  class CDeferredRead;
  struct OpenedFile {
    basq::P<basq::IIOStream> stream;  // null: the index does not know the name
    basq::String name;
    int64_t offset = 0;
    int64_t size = -1;
  };

  template <class F>
  auto translated(F&& f) -> decltype(f());
  // The file's stream, none read yet; readOpened reads the header, the
  // bytes asked for and checks the name behind them.
  OpenedFile openFileData(const basq::String& name, int64_t offset, int64_t size);
  // Without a write cache of its own (a reader): the cache file that holds
  // the newest whole copy of a stored file, for one the index names but a
  // writer's crash left in the cache before its move; empty when none does.
  basq::CURI waitingCacheFileOf(const basq::String& name);
  std::vector<basq::String> namesWithPrefix(const basq::String& prefix);
  void storeFileDirectly(const basq::String& fileID, const void* data, int32_t size);
  void deleteRowAndFile(int64_t id);
  void deleteFilesLeftToDelete();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_baseFolder;
  basq::CURI m_tempFolder;
  basq::CURI m_indexLocation;
  basq::P<CLocalStorageDB> m_db;
  basq::P<CListingDBs> m_listingDBs;
  basq::P<CLocalStorageFileWriter> m_writer;
  basq::P<CBackupStorageTraits> m_traits;
  basq::P<basq::CError> m_fakeStoreError;
  basq::P<basq::IBase> m_owner;
  basq::P<CLocalStorageWriteCache> m_writeCache;
  CFolderSyncSet m_foldersToSync;
  bool m_filesLeftToDelete = false;
  std::vector<int64_t> m_filesDeleted;  // still recorded as to delete
  bool m_deferredPartReads = false;
  bool m_beginLeavesLinksToCaller = false;
  // A reader's look into a writer's cache, made once when first needed:
  // each stored name and the newest cache file that holds it whole.
  std::optional<std::map<basq::String, basq::CURI>> m_waitingCacheFiles;
};

// The connections that listings of the index read on, each listing on one
// of its own: one whose listing ended is kept for the next, since a new one
// reads the index's schema first (a restore lists the entries of every
// parent folder it checks). An idle one holds no lock and sees every commit;
// one whose file is no longer the index (replaced, gone, or a working copy
// read anew) is dropped.
class CLocalStorage::CListingDBs : public basq::CBase {
 public:
  // The local index file's identity; all -1 for an index kept as a working
  // copy.
  struct FileIdentity {
    int64_t volume = -1, file = -1;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Connection {
    basq::P<CLocalStorageDB> db;
    // When it opened; none when the index could not be looked at then.
    std::optional<FileIdentity> identity;
  };

  CListingDBs(basq::IFileSystem* fileSystem, const basq::CURI& indexLocation, const basq::CURI& tempFolder)
      : m_fileSystem(fileSystem), m_indexLocation(indexLocation), m_tempFolder(tempFolder) {}
  // A kept connection that still reads the index, or a new one.
  Connection take();
  // Kept while few are; one whose listing met an error is never given back.
  void giveBack(Connection connection);
  basq::IFileSystem* getFileSystem() const { return m_fileSystem.get(); }
  const basq::CURI& getIndexLocation() const { return m_indexLocation; }

 private:
  static constexpr size_t kMaxKept = 2;
  // None when the index is gone or cannot be looked at.
  std::optional<FileIdentity> identityNow() const;

  const basq::P<basq::IFileSystem> m_fileSystem;
  const basq::CURI m_indexLocation;
  const basq::CURI m_tempFolder;
  std::mutex m_mutex;
  std::vector<Connection> m_kept;  // guarded by m_mutex
};

// The data-based files ("D-…") in name order, on a connection of their own.
// State: uint8 1, string current name, int64 current store time.
class CLocalStorage::CDataBasedFileEnum : public basq::CBase, public virtual IDataBasedFileEnum {
 public:
  CDataBasedFileEnum(CListingDBs* dbs, const basq::CURI& baseFolder, basq::CDataInStream* state);
  ~CDataBasedFileEnum() override;
  bool next() override;
  const CDataBasedFileID& getCurrFileID() override { return m_currFileID; }
  basq::CTime getCurrFileStoreTime() override { return m_currStoreTime; }
  void storeState(basq::CDataOutStream& out) const override;

 private:
  void handleSpecialErrorConditions(const std::exception& e);

  const basq::P<CListingDBs> m_dbs;
  CListingDBs::Connection m_connection;
  bool m_failed = false;
  basq::CURI m_baseFolder;
  basq::P<CLocalStorageDB::CPagedEntryEnum> m_enum;
  CDataBasedFileID m_currFileID;
  basq::CTime m_currStoreTime;
};

// The folder-based files ("F-", then the folder prefix and "-" when one is
// given) in name order. State: uint8 2, string prefix, string current name,
// int64 current store time (version 1, without the prefix, is read too).
class CLocalStorage::CFolderBasedFileEnum : public basq::CBase, public virtual IFolderBasedFileEnum {
 public:
  CFolderBasedFileEnum(CListingDBs* dbs, const basq::CURI& baseFolder, const basq::String& folderPrefix,
                       basq::CDataInStream* state);
  ~CFolderBasedFileEnum() override;
  bool next() override;
  const CFolderBasedFileID& getCurrFileID() override { return m_currFileID; }
  basq::CTime getCurrFileStoreTime() override { return m_currStoreTime; }
  void storeState(basq::CDataOutStream& out) const override;

 private:
  void handleSpecialErrorConditions(const std::exception& e);
  basq::String namePrefix() const;

  const basq::P<CListingDBs> m_dbs;
  CListingDBs::Connection m_connection;
  bool m_failed = false;
  basq::CURI m_baseFolder;
  basq::String m_folderPrefix;
  basq::P<CLocalStorageDB::CPagedEntryEnum> m_enum;
  CFolderBasedFileID m_currFileID;
  basq::CTime m_currStoreTime;
};

}  // namespace strx
