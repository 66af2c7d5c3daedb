#include "strx/BackupLocations.h"

#include <vector>

#include "basq/Error.h"
#include "basq/FileRef.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "basq/SystemPaths.h"
#include "strx/BackupOptions.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/LocalStorage.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/StorageLocations.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

const BackupFormat kDetect = static_cast<BackupFormat>(-1);

bool isRootFolder(const CURI& folder) {
  String rest;
  if (folder.isFileURI()) {
    const String path = folder.toFilePath().toString();
    rest = path.substr(basq::CWindowsPathTraits::getRootLength(path));
  } else {
    rest = folder.getPath();
  }
  for (char16_t c : rest)
    if (c != u'/' && c != u'\\') return false;
  return true;
}

}  // namespace

void checkFormatFitsStorageFolder(BackupFormat format, const CURI& storageFolder) {
  if (format != backupFormatFileCopy && format != backupFormatFileZIP) return;
  if (!storageFolder.hasScheme() || storageFolder.isFileURI()) return;
  throw basq::CError("A file-copy backup (" + backupFormatToString(format) +
                     ") cannot be stored in a remote storage (" + storageFolder.getScheme() +
                     "): choose a local folder or a network share, or the standard format.");
}

bool isPasswordCorrect(basq::IFileSystem* fileSystem, const CURI& storageFolder, BackupFormat format,
                       const String& password) {
  switch (format) {
    case backupFormatFileCopy:
    case backupFormatImage:
      return password.isEmpty();
    case backupFormatImageGrist:
    case backupFormatFileZIP:
    case backupFormatImageVDKE: {
      P<CPasswordCheckInfo> check = CPasswordCheckInfo::tryLoadPasswordCheckFile(
          fileSystem, CLocalStorage::getEncryptPasswordCheckFileURI(storageFolder));
      if (!check)
        throw basq::CError("passCheck file missing in " + backupFormatToString(format) + " backup folder: '" +
                           storageFolder.toString(true) + "'");
      return check->isPasswordCorrect(password);
    }
    default:
      return CLocalStorage::isEncryptPasswordCorrect(fileSystem, storageFolder,
                                                     CURI(basq::CSystemPaths::getTempFolder(true), true), password);
  }
}

bool isPasswordCorrect(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location,
                       const WindowsPath& controlFolder, const String& password) {
  CFileSystemBackupChest chest(fileSystem, *location, controlFolder, kDetect, kNoChestCreatorsFlag,
                               CFileSystemBackupChest::kWritableChest);
  P<IChestResources> reservation = chest.syncReserveResources();
  return isPasswordCorrect(fileSystem, location->getBackupFolderURI(), chest.getBackupFormat(), password);
}

PasswordRequirements getLocationsPasswordRequirements(basq::IFileSystem* fileSystem,
                                                      const CFileSystemBackupLocation* location,
                                                      const WindowsPath& controlFolder) {
  CFileSystemBackupChest chest(fileSystem, *location, controlFolder, kDetect, kNoChestCreatorsFlag,
                               CFileSystemBackupChest::kWritableChest);
  P<IChestResources> reservation = chest.syncReserveResources();
  const BackupFormat format = chest.getBackupFormat();
  if (format == backupFormatFileCopy || format == backupFormatImage) return passwordNotSupported;
  return isPasswordCorrect(fileSystem, location, controlFolder, String()) ? passwordNotRequired : passwordRequired;
}

void initEmptyFolderAsStorageLocation(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location,
                                      const WindowsPath& controlFolder, const IBackupPlanBase* plan,
                                      const basq::TCryptBuffer<char>& password) {
  const BackupFormat format = plan->getBackupFormat();
  CFileSystemBackupChest chest(fileSystem, *location, controlFolder, format, kNoChestCreatorsFlag,
                               CFileSystemBackupChest::kWritableChest);
  P<IChestResources> reservation = chest.syncReserveResources();
  const CURI folder = location->getBackupFolderURI();
  if (format == backupFormatFileCopy || format == backupFormatFileZIP) {
    bool compress = false, encrypt = false;
    if (format == backupFormatFileZIP) {
      basq::PC<CBackupOptions> options = basq::castTo<const IBackupPlan>(plan)->getOptions();
      compress = options->getCompressID() != compressNull;
      encrypt = options->getCipherID() != cipherNull;
    }
    CFileCopyStorage::ensureStorageFolderInitialized(fileSystem, folder, format, compress, encrypt);
  }
  if (format != backupFormatStandard) {
    CBackupStorageProperties properties;
    properties.setBackupFormat(format);
    properties.setDataVersion(0);
    properties.storeInFile(fileSystem, folder << CBackupStorageProperties::getDefaultFilename());
  }
  CPasswordCheckInfo::storePasswordCheckFile(fileSystem, CLocalStorage::getEncryptPasswordCheckFileURI(folder),
                                             String::fromUTF8(std::string_view(password.getData(), password.getUsed())));
}

void deleteBackupLocation(IBackupLocation* location, basq::IFileSystem* fileSystem, const CRemoteClientSettings*) {
  deleteFileSystemBackupLocation(fileSystem, basq::castTo<CFileSystemBackupLocation>(location));
}

void deleteFileSystemBackupLocation(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location) {
  P<CFileSystemBackupLocation> current = basq::castTo<CFileSystemBackupLocation>(location->cloneLocation());
  current->tryUpdateParentFolder();
  const CURI folder = current->getBackupFolderURI();
  if (isRootFolder(folder))
    throw basq::CInvalidArgError("strx::deleteBackupHarddiskLocation",
                                 "Folder of backup location is a root path: '" + folder.toString(true) + "'");
  if (!fileSystem->folderExists(folder)) return;
  // The location may name any folder; only a storage is ours to delete.
  if (!isBackupLocation(fileSystem, folder))
    throw basq::CInvalidArgError("strx::deleteBackupHarddiskLocation",
                                 "Folder of backup location holds no backup storage: '" + folder.toString(true) + "'");
  fileSystem->unlinkFolder(folder);
}

void forceSetFileSystemObjectAccess(const WindowsPath& path, const basq::CAccessControl& control) {
  basq::CFileRef file(path);
  try {
    file.setAccessControl(control);
  } catch (const basq::CError&) {
    file.setWindowsOwner(basq::CSystemAccountManager::get().getProcessUserSID());
    file.setAccessControl(control);
  }
}

void forceSetFolderAccessRecursive(const WindowsPath& folder, const basq::CAccessControl& folderControl,
                                   const basq::CAccessControl& fileControl) {
  forceSetFileSystemObjectAccess(folder, folderControl);
  std::vector<std::pair<String, basq::IFileInfoBase::Type>> entries;
  P<basq::IFolderContentsIterator> it = basq::CFileSystem::getDefault()->getFolderContents(CURI(folder, true));
  while (it->nextItem()) entries.emplace_back(it->getItemName(), it->getItemInfo()->getType());
  for (const auto& [name, type] : entries) {
    WindowsPath entry = folder << name;
    if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(entry.toString())) entry = entry.toNormalized();
    if (type == basq::IFileInfoBase::typeFile)
      forceSetFileSystemObjectAccess(entry, fileControl);
    else if (type == basq::IFileInfoBase::typeFolder)
      forceSetFolderAccessRecursive(entry, folderControl, fileControl);
  }
}

}  // namespace strx
