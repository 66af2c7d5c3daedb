#pragma once
// What the API and the plan code ask of a storage folder before and after
// a plan uses it: its password, its set-up as a new plan's storage, its
// deletion and the repair of access rights below it. Whether a folder is a
// backup location at all, and the grant of access to a storage, are with
// the chests (strx/StorageLocations.h).

#include "basq/AccessControl.h"
#include "basq/FileSystem.h"
#include "basq/Path.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanInterfaces.h"
#include "strx/RemoteClientSettings.h"

namespace strx {

// 0: the format cannot be encrypted, 1: the storage opens with the empty
// password, 2: it needs a password.
enum PasswordRequirements : int {
  passwordNotSupported = 0,
  passwordNotRequired = 1,
  passwordRequired = 2,
};

bool isPasswordCorrect(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder, BackupFormat format,
                       const basq::String& password);
// With the format the location's chest detects.
bool isPasswordCorrect(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location,
                       const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder, const basq::String& password);
PasswordRequirements getLocationsPasswordRequirements(basq::IFileSystem* fileSystem,
                                                      const CFileSystemBackupLocation* location,
                                                      const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder);

// Throws a basq::CError whose text the user reads when the format cannot
// store its backups in the folder: the file-copy formats keep plain files
// and archives that are written in place and renamed, which only a local
// folder or a network share holds.
void checkFormatFitsStorageFolder(BackupFormat format, const basq::CURI& storageFolder);

// Storage properties (formats but "standard"), the file-copy parameters
// and the password check file; the folder's contents are not checked.
void initEmptyFolderAsStorageLocation(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location,
                                      const basq::TPathImpl<basq::CWindowsPathTraits>& controlFolder,
                                      const IBackupPlanBase* plan, const basq::TCryptBuffer<char>& password);

// The location must be a CFileSystemBackupLocation (basq::CCastError); the
// settings are not used.
void deleteBackupLocation(IBackupLocation* location, basq::IFileSystem* fileSystem,
                          const CRemoteClientSettings* settings);
// Removes the storage folder with its contents. A root of a drive or share
// is refused (basq::CInvalidArgError), and so is a folder that holds no
// backup storage (a plan may name a user's own folder); a missing folder
// is left as it is.
void deleteFileSystemBackupLocation(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation* location);

// Sets the access control, making the process user the owner first when
// that is refused.
void forceSetFileSystemObjectAccess(const basq::TPathImpl<basq::CWindowsPathTraits>& path,
                                    const basq::CAccessControl& control);
// The folder, then depth first its files and folders; links are passed
// over. The first error ends the walk.
void forceSetFolderAccessRecursive(const basq::TPathImpl<basq::CWindowsPathTraits>& folder,
                                   const basq::CAccessControl& folderControl,
                                   const basq::CAccessControl& fileControl);

}  // namespace strx
