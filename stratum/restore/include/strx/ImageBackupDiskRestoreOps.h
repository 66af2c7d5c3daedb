#pragma once
// The plan of one whole-disk image restore: which areas of the destination
// disk are written from which backed-up volume, disk meta areas first, then
// the volumes, each from the newest complete backup in the chosen revision
// or an earlier one. Computed once, before a byte is written; a restore
// that cannot be planned (another disk with the source's signature, a
// destination too small or of another sector size, a missing backup, an
// extent outside the disk) gives no object.

#include <cstdint>
#include <utility>
#include <vector>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/ImageBackupInfo.h"
#include "strx/StorageSystemInfo.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class IImageBackupDiskRestoreOps : public virtual basq::IBase {
 public:
  struct DiskMetaOp {
    basq::P<CDiskExtentInfo> extent;  // start and size in bytes on the disk
    basq::P<CImageBackupRevisionVolumeInfo> volumeBackup;
  };
  struct VolumeOp {
    basq::P<CVolumeInfo> volume;  // its one disk extent gives its place
    basq::P<CImageBackupRevisionVolumeInfo> volumeBackup;
  };

  virtual basq::String getDestDiskPath() const = 0;
  virtual basq::String getSourceDiskSignature() const = 0;
  virtual const basq::TArray<DiskMetaOp>& getDiskMetaOps() const = 0;
  virtual basq::TArray<DiskMetaOp>& getDiskMetaOps() = 0;
  virtual const basq::TArray<VolumeOp>& getVolumeOps() const = 0;
  virtual basq::TArray<VolumeOp>& getVolumeOps() = 0;
};

class CImageBackupDiskRestoreOps : public basq::CBase, public virtual IImageBackupDiskRestoreOps {
 public:
  // The storage system is used during construction only.
  CImageBackupDiskRestoreOps(basq::IFileSystem* fileSystem, const basq::CURI& backupFolderURI,
                             const basq::CURI& relativeRevisionFolderURI, const basq::String& sourceDiskSignature,
                             const basq::String& destDiskPath, IStorageSystem* storageSystem);

  basq::String getDestDiskPath() const override { return m_destDiskPath; }
  basq::String getSourceDiskSignature() const override { return m_sourceDiskSignature; }
  const basq::TArray<DiskMetaOp>& getDiskMetaOps() const override { return m_diskMetaOps; }
  basq::TArray<DiskMetaOp>& getDiskMetaOps() override { return m_diskMetaOps; }
  const basq::TArray<VolumeOp>& getVolumeOps() const override { return m_volumeOps; }
  basq::TArray<VolumeOp>& getVolumeOps() override { return m_volumeOps; }

  // Recorded extents (start and size in bytes) that the restore writes:
  // they must lie on the disk and apart, else basq::CError naming the disk.
  static void checkExtentsLieApartOnTheDisk(std::vector<std::pair<int64_t, int64_t>> extents,
                                            const CDiskInfo& disk);

 private:
  basq::P<CImageBackupRevisionVolumeInfo> findBackup(const basq::String& volumeID, int revisionIndex) const;
  void checkExtentsLieApartOnTheDisk() const;

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_backupFolderURI;
  basq::CURI m_relativeRevisionFolderURI;
  basq::CURI m_revisionFolderURI;
  basq::String m_sourceDiskSignature;
  basq::String m_destDiskPath;
  basq::P<CImageBackupInfo> m_imageBackupInfo;
  basq::P<CStorageSystemInfo> m_storageSystemInfo;
  basq::P<CDiskInfo> m_sourceDiskInfo;
  basq::TArray<DiskMetaOp> m_diskMetaOps;
  basq::TArray<VolumeOp> m_volumeOps;
};

}  // namespace strx
