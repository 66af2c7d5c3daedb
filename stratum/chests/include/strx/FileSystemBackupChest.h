#pragma once
// The chest of a backup location on a file system (local, removable or a
// network share): finds out and records which backup format its folder
// holds, and makes the storages that runs, restores and maintenance use.
// Writable storages are always the asynchronous local storage.

#include <cstdint>

#include "basq/FileSystem.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupAccessor.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CDummyChestResources : public basq::CBase, public virtual IChestResources {
 public:
  bool waitReserved(int) override { return true; }
};

class CFileSystemBackupChest : public basq::CBase, public virtual IBackupChest {
 public:
  // Flags of createWritableStorageObject.
  enum WritableStorageFlags : int { startAfresh = 1, withWriteCache = 2 };
  // The format argument that leaves the format to be found on first use.
  static constexpr BackupFormat kDetectFormat = static_cast<BackupFormat>(-1);
  // The uploads a writable storage lets wait in its queue with background
  // writes on. The queue's bound of data holds what they carry, so the count
  // only keeps the small ones (links, heads of small items) from piling up.
  // Chosen: at 10, backups of trees of small files waited for room 120-500
  // times a run while the storage took other small uploads; at 256 none
  // waited at the count.
  static constexpr int32_t kBackgroundPendingLimit = 256;
  // The readOnly flag of the constructor, named at calls.
  static constexpr bool kReadOnlyChest = true;
  static constexpr bool kWritableChest = false;
  // The data version of a chest folder of this build.
  static constexpr int32_t kChestDataVersion = 0;
  // A file-copy storage that keeps folders a file replaced under old-revision
  // names (IFileCopyStorage::markFoldersKeptAside); versions before it
  // accept only kChestDataVersion, and so refuse it.
  static constexpr int32_t kFoldersKeptAsideDataVersion = 1;
  // The createIfMissing flag of the static verifyOrInitChestFormat.
  static constexpr bool kCreateChestIfMissing = true;

  // format -1: found out on first use. The creator's flag is kept for the
  // creator; no operation reads it. A read-only chest never writes the
  // storage properties file.
  CFileSystemBackupChest(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation& location,
                         const CNativePath& loginsPath, BackupFormat format, bool creatorsFlag, bool readOnly);

  basq::P<IChestResources> beginReserveResources() const override;
  basq::P<IChestResources> syncReserveResources() const override;
  basq::PC<IBackupLocation> getLocation() const override { return m_location; }
  basq::P<basq::IFileSystem> getFileSystem() const override { return m_fileSystem; }
  BackupFormat getBackupFormat() const override;
  void detectAndFixChestProblems(IBackupPlanBase* plan) override;
  bool isAvailable(basq::P<IChestResources>* resources, CStorageLostError::ErrorCode* reason) const override;
  bool hasReasonableFreeSpace() const override;
  basq::P<IBackupStorage> createWritableStorageObject(const CNativePath& workFolder, basq::TFlags<int> flags) override;
  basq::P<IReadOnlyBackupStorage> createReadOnlyStorageObject() const override;
  basq::P<IFileCopyStorage> createFileCopyStorageObject(const basq::CURI& folder, BackupFormat format, bool flag,
                                                        const basq::String& password) const override;
  basq::P<CImageBackupAccessor> createImageBackupAccessor(BackupFormat format) const override;
  [[noreturn]] void throwStorageLostError(CStorageLostError::ErrorCode code, const basq::String& action,
                                          const basq::CError* cause) const override;

  // Sets format and data version (-1 when not determined); true when a
  // format was found. The properties file, when there, wins over the
  // folder's contents.
  static bool tryDetectChestFormatAndDataVersion(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                                 BackupFormat& format, int32_t& dataVersion,
                                                 bool* propertiesFileExists = nullptr);
  // Throws when the folder holds another format or data version; writes the
  // properties file of an empty or unrecognised folder when allowed.
  static void verifyOrInitChestFormat(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                      BackupFormat expectedFormat, int32_t expectedDataVersion, bool createIfMissing);
  // At least 20 MiB free (10 MiB for image formats), or the file system
  // cannot tell.
  static bool hasReasonableFreeSpaceForFormat(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                              BackupFormat format);

  class CReserveResourcesThread : public basq::CThread, public virtual IChestResources {
   public:
    CReserveResourcesThread(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder);
    bool waitReserved(int timeoutMillis) override;
    // Throws the storage-lost error when the folder cannot be reached.
    static void reserveResources(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder);

   protected:
    void runImpl() override;

   private:
    const basq::P<basq::IFileSystem> m_fileSystem;
    const basq::CURI m_chestFolder;
    const basq::P<basq::CSignal> m_reserved;
    basq::PC<basq::CError> m_error;  // written by the thread before m_reserved is set
  };

 protected:
  void verifyOrInitChestFormat(BackupFormat expectedFormat, int32_t expectedDataVersion);
  basq::CURI refreshedChestFolder() const;
  basq::CURI tempFolderURI() const;

 private:
  const basq::P<basq::IFileSystem> m_fileSystem;
  const basq::P<CFileSystemBackupLocation> m_location;
  const bool m_readOnly;
  mutable BackupFormat m_format;  // -1 until known; then never changes
  const bool m_creatorsFlag;
};

}  // namespace strx
