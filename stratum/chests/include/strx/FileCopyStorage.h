#pragma once
// The destination of a file-copy backup (formats "fileCopy" and "fileZIP"):
// a storage folder with its parameters file "params" (and a copy in
// "fallback"), the plan file "__plan__", and the data folder ("data", or
// "dataz" where every stored file is a zip archive of its own). Callers name
// files and folders by storage paths below the data folder; every error
// that leaves an operation has been offered to the local-storage error
// translation first.
//
// The storage keeps no mutable state after construction: its backupers,
// item threads and the background threads of its operations use it at once.

#include "basq/FileSystem.h"
#include "basq/Map.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileCopyZipper.h"
#include "strx/FolderItem.h"
#include "strx/FolderTimeline.h"
#include "strx/IOperation.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyStorageParams : public basq::CBase, public virtual basq::IBase {
 public:
  CFileCopyStorageParams() = default;

  int32_t getMaxNameLength() const { return m_maxNameLength; }
  void setMaxNameLength(int32_t v) { m_maxNameLength = v; }
  const basq::String& getCharsToEscape() const { return m_charsToEscape; }
  void setCharsToEscape(const basq::String& v) { m_charsToEscape = v; }
  bool getFilesZIPWrapped() const { return m_filesZIPWrapped; }
  void setFilesZIPWrapped(bool v) { m_filesZIPWrapped = v; }
  bool getCompressZIPFiles() const { return m_compressZIPFiles; }
  void setCompressZIPFiles(bool v) { m_compressZIPFiles = v; }
  bool getEncryptZIPFiles() const { return m_encryptZIPFiles; }
  void setEncryptZIPFiles(bool v) { m_encryptZIPFiles = v; }
  bool operator==(const CFileCopyStorageParams& o) const;
  bool operator!=(const CFileCopyStorageParams& o) const { return !(*this == o); }

  static basq::String getParamFileName() { return "params"; }
  static basq::String getFallbackFolderName() { return "fallback"; }
  // Storages made before the parameters file: 247 characters, control
  // characters but tab and the ten characters Windows refuses escaped.
  static basq::P<CFileCopyStorageParams> getLegacyParams();
  // Reads "params" (a second try after a first failure; the error of the
  // first try is thrown). A missing "params" is read from its copy in
  // "fallback": only when both are gone is the not-found error thrown.
  static basq::P<CFileCopyStorageParams> loadWithoutLegacyFallback(basq::IFileSystem* fs, const basq::CURI& folder);
  // The legacy parameters when neither file exists.
  static basq::P<CFileCopyStorageParams> loadWithLegacyFallback(basq::IFileSystem* fs, const basq::CURI& folder);
  // "params", then its copy in "fallback".
  void store(basq::IFileSystem* fs, const basq::CURI& folder) const;

 private:
  int32_t m_maxNameLength = -1;
  basq::String m_charsToEscape;
  bool m_filesZIPWrapped = false, m_compressZIPFiles = false, m_encryptZIPFiles = false;
};

// A folder's listing, its timeline and whether the listing made the folder.
class IFileCopyStorage::CFolderContentsAndTimeline : public basq::CBase, public virtual basq::IBase {
 public:
  CFolderContentsAndTimeline(basq::P<CFolderContents> contents, basq::P<CFolderTimeline> timeline, bool folderCreated)
      : contents(std::move(contents)), timeline(std::move(timeline)), folderCreated(folderCreated) {}
  basq::P<CFolderContents> contents;
  basq::P<CFolderTimeline> timeline;
  bool folderCreated;
};

class CFileCopyStorage : public basq::CBase, public virtual IFileCopyStorage {
 public:
  // Turns errors of the storage's file system into the storage-lost or the
  // space-exceeded error where the cause allows; shared with the operations.
  class CErrorManager : public basq::CBase, public virtual basq::IBase {
   public:
    CErrorManager(basq::IFileSystem* fileSystem, const basq::CURI& storageFolderURI, int64_t minFreeSpace)
        : m_fileSystem(fileSystem), m_storageFolderURI(storageFolderURI), m_minFreeSpace(minFreeSpace) {}
    // Throws the better error, or returns so that the caller rethrows.
    void tryThrowBetterError(const std::exception& e) const;

   private:
    basq::P<basq::IFileSystem> m_fileSystem;
    basq::CURI m_storageFolderURI;
    int64_t m_minFreeSpace;
  };
  // The operations it hands out (defined with the sources).
  class COp;
  class CBackgroundOp;
  class CGetFolderContentsAndTimelineThread;
  class CZipExtensionRemovingFolderContentsIterator;
  class CMoveOp;

  // Less than 20 MiB free is a full storage: the meta files must still fit.
  static constexpr int64_t kMinFreeSpace = 20971520;  // 20 MiB

  // Format "fileCopy" takes neither compression nor a password; "fileZIP"
  // gets a zipper. The parameters must agree with the format and password.
  CFileCopyStorage(basq::IFileSystem* fileSystem, const basq::CURI& storageFolderURI, const basq::CURI& tempFolderURI,
                   BackupFormat format, bool compress, const basq::String& encryptPassword, basq::IBase* owner);
  ~CFileCopyStorage() override;

  basq::CURI getStorageFolderURI() override { return m_storageFolderURI; }
  // 2 s: FAT keeps modified times to 2 s.
  basq::CTimeSpan getMaxModifiedTimeDeviation() override { return basq::CTimeSpan::fromSeconds(2); }
  basq::P<CFileCopyNameManager> getNameManager() override { return m_nameManager; }
  void markFoldersKeptAside() override;
  basq::P<IOperation> beginMakeChangesCrashSafe() override;
  basq::String getDestName(const basq::String& sourceName) override;
  CStoragePath getDestPath(const CBackupPath& path) override;
  // Archives differ in size from their sources.
  bool getStorageFileSizeEqualsSourceFileSize() override { return !m_zipper; }
  basq::P<IOperation> beginDownloadPlanFile() override;
  basq::P<IOperation> beginUploadFile(const CStoragePath& path, const basq::String& nameInArchive,
                                      basq::IInStream* source, int64_t size) override;
  basq::P<IOperation> beginMoveFile(const CStoragePath& from, const CStoragePath& to,
                                    const basq::TFlags<MoveFlags>& flags) override;
  basq::P<IOperation> beginDeleteFile(const CStoragePath& path) override;
  bool fileExists(const CStoragePath& path) override;
  bool folderExists(const CStoragePath& path) override;
  basq::P<IOperation> beginGetFolderContentsAndTimeline(const CStoragePath& path, bool createIfMissing,
                                                        const basq::TSet<basq::String>& names) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const CStoragePath& path) override;
  void updateModifiedTimeIfSupported(const CStoragePath& path, const basq::CTime& time) override;
  CStoragePath getStagingPath(const CStoragePath& path) override;
  void ensureFolderExists(const CStoragePath& path) override;
  void createFolder(const CStoragePath& path) override;
  void deleteFolderIfEmpty(const CStoragePath& path) override;
  void unlinkFolder(const CStoragePath& path) override;
  void moveFolder(const CStoragePath& from, const CStoragePath& to) override;
  basq::P<basq::IInStream> openFileInStream(const CStoragePath& path) override;

  basq::P<IOperation> beginUploadPlanFile(const unsigned char* data, int32_t count);
  basq::CURI getPlanURI() const;
  void tryThrowBetterError(const std::exception& e) const { m_errorManager->tryThrowBetterError(e); }
  // The place of a storage path; only a file's last component gets ".zip"
  // on a zip-wrapped storage, and only with withZipExtension.
  basq::CURI toRealURI(const CStoragePath& path, bool withZipExtension) const;

  // Makes the folder, its parameters and its data folder for the format;
  // refuses compression or encryption for "fileCopy" (before anything is
  // made) and existing parameters that differ.
  static void ensureStorageFolderInitialized(basq::IFileSystem* fs, const basq::CURI& folder, BackupFormat format,
                                             bool compress, bool encrypt);
  static void storeBackupPlanInStorageFolder(basq::IFileSystem* fs, const basq::CURI& folder,
                                             const IBackupPlanBase* plan);
  // Null without "__plan__" unless mustExist (then CSerializeError finding
  // "backupplan"); an image plan there is a CCastError.
  static basq::P<IBackupPlan> loadBackupPlanFromStorageFolder(basq::IFileSystem* fs, const basq::CURI& folder,
                                                              bool warn, bool mustExist);
  // The zip password of a secrets folder; empty when none is stored.
  static basq::String loadEncryptPasswordFromSecretsFolder(const basq::TPathImpl<basq::CWindowsPathTraits>& folder);
  // At least 20 MiB free, or the file system cannot tell.
  static bool hasReasonableFreeSpace(basq::IFileSystem* fs, const basq::CURI& folder);

 private:
  template <class F>
  auto guarded(const char* trace, F&& body) -> decltype(body());

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_storageFolderURI;
  basq::CURI m_tempFolderURI;
  basq::CURI m_dataFolderURI;
  basq::P<CFileCopyNameManager> m_nameManager;
  basq::P<CErrorManager> m_errorManager;
  basq::P<basq::IBase> m_owner;
  BackupFormat m_backupFormat;
  bool m_compress;
  basq::String m_encryptPassword;
  basq::P<CFileCopyZipper> m_zipper;
};

}  // namespace strx
