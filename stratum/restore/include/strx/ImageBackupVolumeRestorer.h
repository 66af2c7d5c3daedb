#pragma once
// Writes backed-up volumes of an image backup onto volumes of the machine:
// the backed-up volume is read as a stream and copied chunk by chunk (about
// 6.25 MiB per step) to the same byte positions of the destination, which
// must be at least as large. A read of the backup that fails three times
// skips its block, which is counted and logged; the restore goes on. The
// multi-volume restorer restores the volumes of a request one after the
// other, opening each destination only when its turn comes.
//
// Called on the restore thread only; no locking.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

// Whether the backup in volumeFolder could not read some of the volume's
// sectors (stored as zeros): then said to the log as an error of the
// restore, whose volume holds zeros there.
bool tellUnreadableSectors(basq::IFileSystem* fileSystem, const basq::CURI& volumeFolder, CRestoreLogWriter* log);

class CImageBackupVolumeRestorer : public basq::CBase, public virtual IRestorer {
 public:
  // Opens both streams and checks the destination's size; throws when it
  // cannot. logWriter may be null.
  CImageBackupVolumeRestorer(basq::IFileSystem* fileSystem, const basq::CURI& volumeBackupFolderURI,
                             BackupFormat backupFormat, const basq::String& password,
                             const basq::String& destDevicePath, IStorageSystem* storageSystem,
                             CRestoreLogWriter* logWriter, bool forceDismount);

  int64_t getInSize() const { return m_inSize; }
  int64_t getSizeDone() const { return m_srcStream ? m_srcPos : 0; }

  void work() override;
  bool isFinished() override { return !m_srcStream; }
  double getProgress() override;
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override { return m_errorCount; }

 private:
  void endRestore();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_volumeBackupFolderURI;
  BackupFormat m_backupFormat;
  basq::String m_destDevicePath;
  basq::P<CRestoreLogWriter> m_logWriter;
  basq::P<CImageBackupVolumeDataAccessor> m_volumeDataAccessor;
  basq::P<basq::IInStream> m_srcStream;
  basq::P<basq::IOutStream> m_destStream;
  int64_t m_srcPosAlign = 1, m_destPosAlign = 1;
  int64_t m_inSize = 0;
  basq::TBuffer<unsigned char> m_buffer;
  int64_t m_srcPos = 0;
  int64_t m_errorCount = 0;
  bool m_srcSeekNeeded = false, m_destSeekNeeded = false;
};

class CImageBackupMultiVolumeRestorer : public basq::CBase, public virtual IRestorer {
 public:
  // backupFormat: the format the backup folder was found to hold, which
  // the reads decode (the parameters' own may be wrong). Every destination
  // is checked before a byte is written: none may hold the backup folder
  // or the control folder, and every volume folder must lie inside the
  // backup folder (basq::CError otherwise).
  CImageBackupMultiVolumeRestorer(const CImageBackupVolumeRestoreParams* params, BackupFormat backupFormat,
                                  basq::IFileSystem* fileSystem, IStorageSystem* storageSystem,
                                  CRestoreLogWriter* logWriter, bool forceDismount);

  void work() override;
  bool isFinished() override { return m_currIndex >= m_params->getVolumes().size(); }
  double getProgress() override;
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override;

  // The volume folder of a relative URI of the parameters, normalised;
  // basq::CError when it does not lie inside the backup folder.
  static basq::CURI resolveVolumeFolder(const basq::CURI& backupFolderURI, const basq::CURI& relative);

 private:
  basq::PC<CImageBackupVolumeRestoreParams> m_params;
  BackupFormat m_backupFormat;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::P<IStorageSystem> m_storageSystem;
  basq::P<CRestoreLogWriter> m_logWriter;
  bool m_forceDismount;
  int64_t m_doneInputSize = 0, m_doneErrorCount = 0;
  size_t m_currIndex = 0;
  basq::P<CImageBackupVolumeRestorer> m_currRestorer;
};

}  // namespace strx
