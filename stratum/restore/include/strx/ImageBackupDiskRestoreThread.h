#pragma once
// The restore thread of a whole-disk image restore: the chest over the
// image backup folder, the plan of every disk (made while the thread is
// constructed, so that a destination failing its checks is refused before
// the thread exists), the password of an encrypted backup and, when the run
// begins, the multi-disk restorer.

#include "basq/FileSystem.h"
#include "strx/ImageBackupDiskRestoreOps.h"
#include "strx/ImageBackupDiskRestoreParams.h"
#include "strx/RestoreThread.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CImageBackupDiskRestoreThread : public CRestoreThreadBase {
 public:
  using OpsList = basq::TArray<basq::P<IImageBackupDiskRestoreOps>>;

  // chestFlag goes to the chest unchanged. Throws the first plan's error,
  // or when a destination disk holds the backup folder or the control
  // folder.
  CImageBackupDiskRestoreThread(const CImageBackupDiskRestoreParams* params, basq::IFileSystem* fileSystem,
                                IStorageSystem* storageSystem, bool chestFlag, bool forceDismount,
                                int64_t admittedUID = -1);
  // The same with plans the caller made.
  CImageBackupDiskRestoreThread(const OpsList& ops, basq::IFileSystem* fileSystem, const basq::CURI& backupFolderURI,
                                const WindowsPath& controlFolder, const basq::String& controlServerNameSuffix,
                                IStorageSystem* storageSystem, bool chestFlag, bool forceDismount,
                                int64_t admittedUID = -1);

  // The restorer this thread's run uses; public for the tests.
  basq::P<IRestorer> createRestorer(CRestoreLogWriter* log) override;

 protected:
  void construct(const OpsList& ops, IStorageSystem* storageSystem, basq::IFileSystem* fileSystem, bool forceDismount);
  static basq::P<IBackupChest> createChest(basq::IFileSystem* fileSystem, const basq::CURI& backupFolderURI,
                                           const WindowsPath& controlFolder, bool chestFlag);

 private:
  OpsList m_opsList;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_backupFolderURI;
  basq::String m_password;
  bool m_forceDismount = false;
};

}  // namespace strx
