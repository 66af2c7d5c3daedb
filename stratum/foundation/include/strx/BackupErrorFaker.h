#pragma once
// A test hook that makes a backup fail (or stop) at chosen moments; any of
// its calls may throw. No backup needs one.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"

namespace strx {

class IBackupErrorFaker : public virtual basq::IBase {
 public:
  // When a plan's ready check begins.
  virtual void onCheckReadyBegin() {}
  // During the last activation step.
  virtual void onActivateFinalize() {}
  // Before a volume backup writer handles a block of that many bytes.
  virtual void onBeforeWriteVolumeData(int32_t bytes) { (void)bytes; }
  // Whether the backup folder exists, for the image backuper's check of a
  // lost storage; code may be set to a storage-lost code (1 or 2).
  virtual bool checkBackupFolderExists(basq::IFileSystem* fs, const basq::CURI& folder, int32_t* code) {
    (void)code;
    return fs->folderExists(folder);
  }
  // The free space in the backup folder.
  virtual int64_t getBackupFolderFreeSpace(basq::IFileSystem* fs, const basq::CURI& folder) {
    return fs->getFreeSpaceInFolder(folder);
  }
};

}  // namespace strx
