/*
 * Ties the making of an accessor to the chest class's format check on the same backup folder.
 */
#include "strx/ImageBackupAccessor.h"

#include "strx/FileSystemBackupChest.h"

namespace strx {

CImageBackupAccessor::CImageBackupAccessor(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder,
                                           BackupFormat format, basq::IBase* owner)
    : m_fileSystem(fileSystem), m_backupFolder(backupFolder), m_format(format), m_owner(owner) {
  // An exception from this call leaves the constructor, so no accessor exists for a folder that
  // failed it.
  CFileSystemBackupChest::verifyOrInitChestFormat(fileSystem, backupFolder, format,
                                                  CFileSystemBackupChest::kChestDataVersion,
                                                  CFileSystemBackupChest::kCreateChestIfMissing);
}

}  // namespace strx
