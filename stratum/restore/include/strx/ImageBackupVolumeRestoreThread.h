#pragma once
// The restore thread of a volume image restore: the chest over the image
// backup folder of the parameters and, when the run begins, the
// multi-volume restorer, which writes the volumes one after the other.

#include "basq/FileSystem.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/RestoreThread.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CImageBackupVolumeRestoreThread : public CRestoreThreadBase {
 public:
  // chestFlag goes to the chest unchanged. The parameters are kept.
  // Throws when the backup folder has no parent.
  CImageBackupVolumeRestoreThread(const CImageBackupVolumeRestoreParams* params, IStorageSystem* storageSystem,
                                  basq::IFileSystem* fileSystem, bool chestFlag, bool forceDismount,
                                  int64_t admittedUID = -1);

  // The restorer this thread's run uses; public for the tests.
  basq::P<IRestorer> createRestorer(CRestoreLogWriter* log) override;

 protected:
  static basq::P<IBackupChest> createChest(basq::IFileSystem* fileSystem,
                                           const CImageBackupVolumeRestoreParams* params, bool chestFlag);

 private:
  basq::PC<CImageBackupVolumeRestoreParams> m_params;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<basq::IFileSystem> m_fileSystem;
  bool m_forceDismount;
};

}  // namespace strx
