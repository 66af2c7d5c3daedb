#include "strx/ImageBackupDiskRestoreOps.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupSourceVolume.h"
#include "strx/UserCommandFailedError.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

String num(int64_t v) { return basq::toString(v); }

}  // namespace

CImageBackupDiskRestoreOps::CImageBackupDiskRestoreOps(basq::IFileSystem* fileSystem, const CURI& backupFolderURI,
                                                       const CURI& relativeRevisionFolderURI,
                                                       const String& sourceDiskSignature, const String& destDiskPath,
                                                       IStorageSystem* storageSystem)
    : m_fileSystem(fileSystem),
      m_backupFolderURI(backupFolderURI),
      m_relativeRevisionFolderURI(relativeRevisionFolderURI),
      m_revisionFolderURI((backupFolderURI << relativeRevisionFolderURI).toNormalized()),
      m_sourceDiskSignature(sourceDiskSignature),
      m_destDiskPath(destDiskPath) {
  basq::logInfo("Restoring disk '" + sourceDiskSignature + "' from '" + m_revisionFolderURI.toString() +
                "' to device '" + destDiskPath + "'.");
  String destSignature;
  try {
    destSignature = storageSystem->getDiskSignature(destDiskPath);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Error retrieving disk signature of destination disk. Assuming that it is unpartitioned.");
  }
  if (destSignature == sourceDiskSignature) {
    basq::logInfo("Destination disk has the restore disk's signature ('" + sourceDiskSignature + "')");
  } else {
    basq::logInfo("Destination disk does not have the restore disk's signature ('" + sourceDiskSignature +
                  "'). Checking if some other disk in the system has it...");
    const String other = storageSystem->findDiskWithSignature(sourceDiskSignature);
    if (!other.isEmpty()) {
      basq::logError("Found a disk with the restore signature ('" + other + "'). Aborting restore.");
      throw basq::CError(
          "There is another disk with the same signature as the restore disk. Since two disks must not have the same "
          "signature we cannot proceed.",
          getBackupErrorCodeDomain(), 9);
    }
    basq::logInfo("No other disk has the restore disk's signature.");
  }

  m_imageBackupInfo = new CImageBackupInfo(fileSystem, backupFolderURI, true);
  const int revisionIndex = m_imageBackupInfo->findRevisionIndexByFolderURI(m_revisionFolderURI);
  if (revisionIndex < 0)
    throw basq::CError("Image backup revision '" + m_revisionFolderURI.toString() + "' not found in image backup info.");
  m_storageSystemInfo =
      m_imageBackupInfo->getRevisionInfos()[size_t(revisionIndex)]->loadStorageSystemInfo(fileSystem);
  m_sourceDiskInfo = m_storageSystemInfo->findDiskBySignature(sourceDiskSignature);
  if (!m_sourceDiskInfo)
    throw basq::CError("Image backup disk with signature '" + sourceDiskSignature +
                       "' was not found in storage system info from '" + m_revisionFolderURI.toString() + "'.");

  const int64_t sourceSize = m_sourceDiskInfo->getSizeBytes();
  const int64_t sourceSector = m_sourceDiskInfo->getSectorSizeBytes();
  int64_t destSize = 0;
  int destSector = 0;
  storageSystem->getDiskSizeInfo(destDiskPath, destSize, destSector);
  if (destSize < sourceSize)
    throw basq::CError("Image restore source disk data is bigger than destination disk (source size: " +
                       num(sourceSize) + " bytes, dest size: " + num(destSize) + " bytes)");
  if (destSector != sourceSector)
    throw basq::CError("Destination disk for image restore has a different sector size than the original disk "
                       "(source sector size: " + num(sourceSector) + " bytes, dest sector size: " + num(destSector) +
                       " bytes)");

  for (const P<CDiskExtentInfo>& extent : m_sourceDiskInfo->getMetaExtents()) {
    const String id = CImageBackupDiskMetaSourceVolume::makeDiskMetaID(
        extent->getStartBytes() / sourceSector, extent->getSizeBytes() / sourceSector, sourceDiskSignature);
    m_diskMetaOps.add(DiskMetaOp{extent, findBackup(id, revisionIndex)});
  }
  for (const P<CVolumeInfo>& volume : m_storageSystemInfo->getVolumes()) {
    const auto& extents = volume->getDiskExtents();
    const bool onThisDisk = std::any_of(extents.begin(), extents.end(), [&](const P<CDiskExtentInfo>& e) {
      return e->getDiskSignature() == sourceDiskSignature;
    });
    if (!onThisDisk) continue;
    if (volume->getSimplePartitionVolume() != 1)
      throw basq::CError("Cannot restore volume '" + volume->getID() + "'. It is not a simple partition volume.");
    if (extents.size() != 1)
      throw basq::CError("Cannot restore volume '" + volume->getID() + "'. It is has " + num(int64_t(extents.size())) +
                         " disk extents.");
    String id = volume->getID();
    if (id == u"-")
      id = CImageBackupSourceVolume::makeNonIDVolumeSourceID(extents[0]->getStartBytes() / sourceSector,
                                                             extents[0]->getSizeBytes() / sourceSector,
                                                             sourceDiskSignature);
    m_volumeOps.add(VolumeOp{volume, findBackup(id, revisionIndex)});
  }
  checkExtentsLieApartOnTheDisk();
}

P<CImageBackupRevisionVolumeInfo> CImageBackupDiskRestoreOps::findBackup(const String& volumeID,
                                                                         int revisionIndex) const {
  P<CImageBackupRevisionVolumeInfo> backup =
      m_imageBackupInfo->findMostRecentCompleteBackupForVolumeUpTo(volumeID, revisionIndex);
  if (!backup)
    throw basq::CError("Could not find a complete backup of volume '" + volumeID + "' in '" +
                       m_revisionFolderURI.toString() + "' or earlier revisions.");
  return backup;
}

void CImageBackupDiskRestoreOps::checkExtentsLieApartOnTheDisk() const {
  // The recorded extents come from the storage: every write of the restore
  // goes where they say, so they must lie on the disk and apart.
  std::vector<std::pair<int64_t, int64_t>> extents;
  for (const DiskMetaOp& op : m_diskMetaOps)
    extents.emplace_back(op.extent->getStartBytes(), op.extent->getSizeBytes());
  for (const VolumeOp& op : m_volumeOps)
    extents.emplace_back(op.volume->getDiskExtents()[0]->getStartBytes(), op.volume->getDiskExtents()[0]->getSizeBytes());
  checkExtentsLieApartOnTheDisk(std::move(extents), *m_sourceDiskInfo);
}

void CImageBackupDiskRestoreOps::checkExtentsLieApartOnTheDisk(std::vector<std::pair<int64_t, int64_t>> extents,
                                                               const CDiskInfo& disk) {
  const int64_t diskSize = disk.getSizeBytes();
  const String& signature = disk.getSignature();
  for (const auto& [start, size] : extents)
    if (start < 0 || size < 0 || start > diskSize || size > diskSize - start)
      throw basq::CError("Cannot restore disk '" + signature + "'. Its recorded extent (start: " + num(start) +
                         " bytes, size: " + num(size) + " bytes) does not lie on the disk (size: " + num(diskSize) +
                         " bytes).");
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size(); ++i)
    if (extents[i].first < extents[i - 1].first + extents[i - 1].second)
      throw basq::CError("Cannot restore disk '" + signature + "'. Its recorded extents at " +
                         num(extents[i - 1].first) + " and " + num(extents[i].first) + " bytes overlap.");
}

}  // namespace strx
