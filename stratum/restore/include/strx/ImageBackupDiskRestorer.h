#pragma once
// Carries out the plan of one whole-disk image restore: opens the
// destination disk as a raw stream, copies one chunk of about 6 MiB per
// step, first each disk meta area and then each volume from its backed-up
// volume to its place on the disk, and closes the disk. A read of the
// backup that fails three times skips its block, which is counted and
// logged, and the restore goes on. The multi-disk restorer runs one disk
// restorer per disk, all destinations opened before a byte is written.
//
// Called on the restore thread only; no locking.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupDiskRestoreOps.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"

namespace strx {

class CImageBackupDiskRestorer : public basq::CBase, public virtual IRestorer {
 public:
  enum State : int32_t { RestoreMetaData = 0, RestoreVolumeData = 1, CloseDestDiskStream = 2, Finished = 3 };

  // Opens the destination disk; CImageRestoreCannotOpenDestDiskError when
  // it cannot. logWriter may be null.
  CImageBackupDiskRestorer(IImageBackupDiskRestoreOps* ops, IStorageSystem* storageSystem,
                           basq::IFileSystem* fileSystem, BackupFormat backupFormat, const basq::String& password,
                           CRestoreLogWriter* logWriter, bool forceDismount);

  int64_t getTotalInputDataSize() const { return m_totalInputSize; }
  int64_t getFinishedInputDataSize() const;
  // What a volume gives the restore: its recorded size, no more than its
  // one disk extent, which the plan checked against the disk (the size
  // alone is not, and the sizes are summed).
  static int64_t inputBytesOfVolume(const CVolumeInfo& volume);

  void work() override;
  bool isFinished() override { return m_state == Finished; }
  double getProgress() override;
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override { return m_errorCount; }

 private:
  void restoreMetaData();
  void restoreVolumeData();
  void closeDestDiskStream();
  void seekDest(int64_t position);
  // One chunk; false once the source has ended.
  bool restoreChunk();

  basq::P<IImageBackupDiskRestoreOps> m_ops;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<basq::IFileSystem> m_fileSystem;
  BackupFormat m_backupFormat;
  basq::String m_password;
  basq::CURI m_currSourceURI;
  basq::P<CRestoreLogWriter> m_logWriter;
  basq::String m_destDiskPath;
  int32_t m_state = RestoreMetaData;
  int m_metaOpIndex = 0, m_volumeOpIndex = 0;
  int64_t m_errorCount = 0;
  int64_t m_destPos = 0;
  bool m_destSeekNeeded = false;
  int64_t m_srcPos = 0, m_srcLength = 0;
  bool m_srcSeekNeeded = false;
  basq::TBuffer<unsigned char> m_buffer;
  basq::P<basq::IIOStream> m_destStream;
  basq::P<basq::IInStream> m_srcStream;
  basq::P<CImageBackupVolumeDataAccessor> m_volumeDataAccessor;
  int64_t m_totalInputSize = 0, m_finishedInputSize = 0;
};

class CImageBackupMultiDiskRestorer : public basq::CBase, public virtual IRestorer {
 public:
  CImageBackupMultiDiskRestorer(const basq::TArray<basq::P<IImageBackupDiskRestoreOps>>& ops,
                                IStorageSystem* storageSystem, basq::IFileSystem* fileSystem,
                                BackupFormat backupFormat, const basq::String& password, CRestoreLogWriter* logWriter,
                                bool forceDismount);

  void work() override;
  bool isFinished() override { return m_currIndex >= m_restorers.size(); }
  double getProgress() override;
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override;

 private:
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<basq::IFileSystem> m_fileSystem;
  BackupFormat m_backupFormat;
  basq::String m_password;
  basq::P<CRestoreLogWriter> m_logWriter;
  basq::TArray<basq::P<CImageBackupDiskRestorer>> m_restorers;
  size_t m_currIndex = 0;
  basq::P<CImageBackupDiskRestorer> m_currRestorer;
  int64_t m_totalInputSize = 0, m_doneInputSize = 0, m_doneErrorCount = 0;
};

}  // namespace strx
