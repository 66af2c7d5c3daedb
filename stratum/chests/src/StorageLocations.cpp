#include "strx/StorageLocations.h"

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/LocalStorage.h"
#include "strx/WindowsFileSystemAccessManager.h"

namespace strx {

bool isBackupLocation(basq::IFileSystem* fileSystem, const basq::CURI& folder) {
  try {
    if (!fileSystem->folderExists(folder)) return false;
    return fileSystem->fileExists(folder << CBackupStorageProperties::getDefaultFilename()) ||
           fileSystem->fileExists(CLocalStorage::getEncryptPasswordCheckFileURI(folder)) ||
           fileSystem->fileExists(folder << "index");
  } catch (basq::CError& e) {
    e.addTrace("isBackupLocation");
    throw;
  }
}

void forceGrantAccessToBackupLocation_Storage(const IBackupLocation* location) {
  auto* fileLocation = dynamic_cast<const CFileSystemBackupLocation*>(location);
  if (!fileLocation) return;
  const basq::CURI folder = fileLocation->getBackupFolderURI();
  // A share's permissions are its server's, reached with the plan's login
  // alone.
  if (!folder.isFileURI() || folder.isNetworkFileURI()) return;
  // A location names any folder; taking over one that holds no storage
  // (a user's own folder) would re-own the user's files.
  if (!isBackupLocation(basq::CFileSystem::getDefault().get(), folder)) {
    basq::logWarning("Not repairing permissions of '" + folder.toString(true) +
                     "': the folder holds no backup storage.");
    return;
  }
  CWindowsFileSystemAccessManager manager(CWindowsFileSystemAccessManager::getDefaultRegKeyPath());
  const auto path = folder.toFilePath();
  // The first level gets 10 s, so a large storage does not hold the start; only a change there makes it go deep.
  if (manager.forceGrantFolderAccess(path, 1, basq::CTime::now() + basq::CTimeSpan::fromSeconds(10)) > 0) {
    basq::logInfo("Some permissions had to be changed in the backup storage ('" + path.toString() +
                  "'). Doing a deep search through it to fix all invalid permissions on all levels.");
    manager.forceGrantFolderAccess(path, -1, basq::CTime::invalid());
  }
}

void forceGrantAccessToBackupLocation_Meta(const IBackupLocation*) {}

}  // namespace strx
