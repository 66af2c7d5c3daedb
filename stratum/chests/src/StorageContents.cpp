#include "strx/StorageContents.h"

#include "basq/StagingFile.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/LocalStorageWriteCache.h"
#include "tabula/SQLiteDB.h"

namespace strx {

namespace {

bool isNumber(const basq::String& name) {
  if (name.isEmpty()) return false;
  for (char16_t c : name.u16())
    if (c < u'0' || c > u'9') return false;
  return true;
}

bool holdsFileCopyParams(basq::IFileSystem& files, const basq::CURI& folder) {
  const basq::String params = CFileCopyStorageParams::getParamFileName();
  return files.fileExists(folder << params) ||
         files.fileExists(folder << CFileCopyStorageParams::getFallbackFolderName() << params);
}

}  // namespace

StorageFolderState inspectStorage(basq::IFileSystem& files, const basq::CURI& folder, BackupFormat format) {
  if (!files.pathExists(folder)) return StorageFolderState::absent;
  if (!files.folderExists(folder)) return StorageFolderState::notAFolder;
  const basq::String properties = CBackupStorageProperties::getDefaultFilename();
  bool any = false, index = false, stored = false, others = false, propertiesFile = false;
  basq::P<basq::IFolderContentsIterator> it = files.getFolderContents(folder);
  while (it->nextItem()) {
    any = true;
    const basq::String name = it->getItemName();
    // A write-back cut between deleting the index and moving its new copy
    // into place (a storage that overwrites in two steps) leaves the copy,
    // which the index's next open puts in place.
    if (name == u"index" || tbla::CSQLiteDB::isWriteBackCopyName(name, u"index"))
      index = true;
    else if (name == u"writeCache" || (isNumber(name) && it->getItemInfo()->isFolder()))
      stored = true;
    // The lock of a writer that is making the storage at this moment.
    else if (CLocalStorageWriteCache::isLockName(name))
      continue;
    else if (name == properties)
      propertiesFile = true;
    // What the properties file's atomic writing leaves beside it: a first
    // run killed before its rename leaves only that.
    else if (!name.startsWith(properties) && !basq::CStagingFile::isStagingNameOf(name.toUTF8(), properties.toUTF8()))
      others = true;
  }
  if (!any) return StorageFolderState::empty;
  if (format != backupFormatStandard)
    return holdsFileCopyParams(files, folder) ? StorageFolderState::storage : StorageFolderState::notAStorage;

  BackupFormat found = static_cast<BackupFormat>(-1);
  int32_t dataVersion = -1;
  CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(&files, folder, found, dataVersion);
  const bool standard = found == backupFormatStandard;
  if (!index) {
    if (stored) return StorageFolderState::lostIndex;
    return others || (propertiesFile && !standard) ? StorageFolderState::notAStorage : StorageFolderState::begun;
  }
  return standard ? StorageFolderState::storage : StorageFolderState::otherFormat;
}

}  // namespace strx
