#include "strx/ImageBackupDiskRestorer.h"

#include <algorithm>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/StreamAdapters.h"
#include "basq/Thread.h"
#include "diskform/VMDKDiskIOStream.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "strx/ImageBackupVolumeRestorer.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

String num(int64_t v) { return basq::toString(v); }

// 6 MiB per step, so a stop is seen soon: one buffer allocated per disk.
constexpr int64_t kChunkBytes = 6291456;

int64_t volumeSize(const CVolumeInfo& volume) { return CImageBackupDiskRestorer::inputBytesOfVolume(volume); }

}  // namespace

int64_t CImageBackupDiskRestorer::inputBytesOfVolume(const CVolumeInfo& volume) {
  const auto& extents = volume.getDiskExtents();
  const int64_t extent = extents.size() == 1 ? std::max<int64_t>(extents[0]->getSizeBytes(), 0) : 0;
  return std::max<int64_t>(std::min(volume.getSizeBytes(), extent), 0);
}

CImageBackupDiskRestorer::CImageBackupDiskRestorer(IImageBackupDiskRestoreOps* ops, IStorageSystem* storageSystem,
                                                   basq::IFileSystem* fileSystem, BackupFormat backupFormat,
                                                   const String& password, CRestoreLogWriter* logWriter,
                                                   bool forceDismount)
    : m_ops(ops),
      m_storageSystem(storageSystem),
      m_fileSystem(fileSystem),
      m_backupFormat(backupFormat),
      m_password(password),
      m_logWriter(logWriter),
      m_destDiskPath(ops->getDestDiskPath()) {
  for (const auto& op : ops->getDiskMetaOps()) m_totalInputSize += op.extent->getSizeBytes();
  for (const auto& op : ops->getVolumeOps()) m_totalInputSize += volumeSize(*op.volume);
  basq::logInfo(String("Opening dest disk stream for disk restore (forceDismount: ") +
                (forceDismount ? "true" : "false") + ").");
  try {
    m_destStream = storageSystem->createDiskIOStream(m_destDiskPath, forceDismount);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error opening destination disk for restore. Assuming the problem is that we cannot lock it.");
    throw CImageRestoreCannotOpenDestDiskError(m_destDiskPath, basq::CProps());
  }
  int64_t positionAlign = 1, bufferAlign = 1, best = 1;
  basq::IAlignedStreamBase::getAlignInfo(m_destStream.get(), positionAlign, bufferAlign, best);
  basq::logInfo("Dest disk stream alignment: pos=" + num(positionAlign) + ", buffer=" + num(bufferAlign));
  m_buffer.setAllocAlignBytes(size_t(bufferAlign));
  m_buffer.setUsed(size_t(kChunkBytes / positionAlign * positionAlign));
}

int64_t CImageBackupDiskRestorer::getFinishedInputDataSize() const {
  return std::min(m_finishedInputSize + (m_srcStream ? m_srcPos : 0), m_totalInputSize);
}

void CImageBackupDiskRestorer::work() {
  switch (m_state) {
    case RestoreMetaData: return restoreMetaData();
    case RestoreVolumeData: return restoreVolumeData();
    case CloseDestDiskStream: return closeDestDiskStream();
    case Finished: return;
    default:
      throw basq::CError("Internal error: unexpected state in CImageBackupDiskRestorer::work: " + num(m_state));
  }
}

void CImageBackupDiskRestorer::seekDest(int64_t position) {
  basq::logInfo("Seeking to extent start position in dest disk stream.");
  m_destPos = position;
  m_destStream->seek(position);
  m_destSeekNeeded = false;
}

void CImageBackupDiskRestorer::restoreMetaData() {
  const auto& ops = m_ops->getDiskMetaOps();
  if (!m_srcStream) {
    if (m_metaOpIndex >= int(ops.size())) {
      m_state = RestoreVolumeData;
      return;
    }
    const auto& op = ops[size_t(m_metaOpIndex)];
    basq::logInfo("Restoring meta data extent (start: " + num(op.extent->getStartBytes()) + " bytes, size: " +
                  num(op.extent->getSizeBytes()) + " bytes)");
    seekDest(op.extent->getStartBytes());
    m_currSourceURI = op.volumeBackup->getVolumeBackupFolderURI();
    if (m_logWriter) m_logWriter->onVolumeRestoreBegin(m_currSourceURI, m_destDiskPath);
    P<basq::IInStream> source;
    if (m_backupFormat == backupFormatImage || m_backupFormat == backupFormatImageVDKE) {
      const CURI file = m_currSourceURI << CImageBackupRevisionVolumeInfo::getDiskFileName(m_backupFormat);
      basq::logInfo("Opening " + backupFormatToString(m_backupFormat) + " source stream: '" + file.toString() + "'.");
      // A child names its parent in a newer revision: parents must lie in
      // the backup folder, two levels up.
      P<diskform::CVMDKDisk> disk =
          new diskform::CVMDKDisk(m_fileSystem, file, basq::IIOStream::accessRead,
                                  m_backupFormat == backupFormatImageVDKE ? m_password : String(),
                                  diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
                                  diskform::CVMDKDisk::kOpenParentItself, m_currSourceURI.getParent().getParent());
      source = new diskform::CVMDKDiskIOStream(disk);
    } else if (m_backupFormat == backupFormatImageGrist) {
      basq::logInfo("Opening grist source stream: '" + m_currSourceURI.toString() + "'.");
      P<grist::CGristDisk> disk =
          new grist::CGristDisk(m_fileSystem, m_currSourceURI, m_password, basq::IIOStream::accessRead, 10);
      source = new grist::CGristDiskStream(disk);
    } else {
      throw basq::CError("Internal error: CImageBackupDiskRestorer used with invalid backup format: " +
                         num(m_backupFormat));
    }
    m_srcStream = new basq::CPartialInStream(source, 0, op.extent->getSizeBytes());
    m_srcPos = 0;
    m_srcLength = m_srcStream->getLength();
    m_srcSeekNeeded = false;
    basq::logInfo("Done initializing source stream.");
  }
  if (!restoreChunk()) {
    m_finishedInputSize += ops[size_t(m_metaOpIndex)].extent->getSizeBytes();
    ++m_metaOpIndex;
  }
}

void CImageBackupDiskRestorer::restoreVolumeData() {
  const auto& ops = m_ops->getVolumeOps();
  if (!m_srcStream) {
    if (m_volumeOpIndex >= int(ops.size())) {
      m_state = CloseDestDiskStream;
      return;
    }
    const auto& op = ops[size_t(m_volumeOpIndex)];
    const auto& extents = op.volume->getDiskExtents();
    if (extents.size() != 1) {
      const String message = "Internal error. Original volume '" + op.volume->getID() + "' has " +
                             num(int64_t(extents.size())) + " disk extents.";
      basq::logError(message);
      throw basq::CError(message);
    }
    const int64_t start = extents[0]->getStartBytes(), size = extents[0]->getSizeBytes();
    basq::logInfo("Restoring volume extent (start: " + num(start) + " bytes, size: " + num(size) + " bytes)");
    seekDest(start);
    m_currSourceURI = op.volumeBackup->getVolumeBackupFolderURI();
    if (m_logWriter) m_logWriter->onVolumeRestoreBegin(m_currSourceURI, m_destDiskPath);
    basq::logInfo("Opening source stream for volume backup: '" + m_currSourceURI.toString() + "'.");
    m_volumeDataAccessor = new CImageBackupVolumeDataAccessor(m_fileSystem, m_currSourceURI, m_backupFormat, m_password);
    m_srcStream = m_volumeDataAccessor->createInStream(true);
    m_srcLength = m_srcStream->getLength();
    if (size < m_srcLength) {
      basq::logWarning("Source stream is longer than disk extent (streamLength: " + num(m_srcLength) +
                       ", extentSize: " + num(size) + "). Ignoring additional data.");
      m_srcStream = new basq::CPartialInStream(m_srcStream, 0, size);
    }
    m_srcPos = 0;
    m_srcSeekNeeded = false;
    basq::logInfo("Done initializing source stream.");
  }
  if (!restoreChunk()) {
    if (tellUnreadableSectors(m_fileSystem.get(), m_currSourceURI, m_logWriter.get())) ++m_errorCount;
    m_finishedInputSize += volumeSize(*ops[size_t(m_volumeOpIndex)].volume);
    m_volumeDataAccessor = nullptr;
    ++m_volumeOpIndex;
  }
}

bool CImageBackupDiskRestorer::restoreChunk() {
  if (m_srcPos >= m_srcLength || m_srcStream->isEndOfStream()) {
    basq::logInfo("End of source stream reached (pos: " + num(m_srcPos) + "). Advancing to next op.");
    if (m_logWriter) m_logWriter->onVolumeRestoreEnd(m_currSourceURI, m_destDiskPath);
    m_srcStream = nullptr;
    return false;
  }
  P<basq::CError> firstError;
  for (int attempt = 0;; ++attempt) {
    int64_t read = 0;
    try {
      if (m_srcSeekNeeded) {
        m_srcStream->seek(m_srcPos);
        m_srcSeekNeeded = false;
      }
      read = m_srcStream->readLax(m_buffer.getData(), int64_t(m_buffer.getUsed()));
      m_srcPos += read;
    } catch (const std::exception& e) {
      m_srcSeekNeeded = true;
      basq::logError(e, "Error reading backup data during disk restore (position " + num(m_srcPos) + ", try: " +
                            num(attempt) + ").");
      if (!firstError) firstError = basq::CStdExceptionError::exceptionToError(e);
      // Three tries a second apart, as the image restore gives them; then the block is skipped.
      if (attempt < 2) {
        basq::logError("Waiting and retrying to read volume data during disk restore.");
        basq::CThread::sleep(1000);
        continue;
      }
      basq::logError("Not retrying anymore. Skipping block.");
      if (m_logWriter) m_logWriter->onVolumeRestoreError(m_srcPos, *firstError);
      ++m_errorCount;
      m_srcPos += int64_t(m_buffer.getUsed());
      m_destPos += int64_t(m_buffer.getUsed());
      m_srcSeekNeeded = m_destSeekNeeded = true;
      return true;
    }
    if (m_destSeekNeeded) {
      m_destStream->seek(m_destPos);
      m_destSeekNeeded = false;
    }
    m_destStream->write(m_buffer.getData(), read);
    m_destPos += read;
    return true;
  }
}

void CImageBackupDiskRestorer::closeDestDiskStream() {
  basq::logInfo("Closing destination disk stream.");
  m_destStream = nullptr;
  m_destSeekNeeded = false;
  basq::logInfo("Finished disk restore.");
  m_state = Finished;
}

double CImageBackupDiskRestorer::getProgress() {
  if (m_totalInputSize <= 0) return 1.0;
  return std::min(1.0, double(getFinishedInputDataSize()) / double(m_totalInputSize));
}

void CImageBackupDiskRestorer::getStateInfo(StateInfo& info) {
  info.currItem = m_destDiskPath;
  info.currItemSize = info.totalSize = m_totalInputSize;
  info.currItemRestoredBytes = info.totalRestoredBytes = getFinishedInputDataSize();
}

// ---- CImageBackupMultiDiskRestorer

CImageBackupMultiDiskRestorer::CImageBackupMultiDiskRestorer(const basq::TArray<P<IImageBackupDiskRestoreOps>>& ops,
                                                             IStorageSystem* storageSystem,
                                                             basq::IFileSystem* fileSystem, BackupFormat backupFormat,
                                                             const String& password, CRestoreLogWriter* logWriter,
                                                             bool forceDismount)
    : m_storageSystem(storageSystem),
      m_fileSystem(fileSystem),
      m_backupFormat(backupFormat),
      m_password(password),
      m_logWriter(logWriter) {
  for (const auto& plan : ops) {
    P<CImageBackupDiskRestorer> r = new CImageBackupDiskRestorer(plan, storageSystem, fileSystem, backupFormat, password,
                                                                 logWriter, forceDismount);
    m_restorers.add(r);
    m_totalInputSize += r->getTotalInputDataSize();
  }
}

void CImageBackupMultiDiskRestorer::work() {
  if (m_currIndex >= m_restorers.size()) return;
  if (!m_currRestorer) m_currRestorer = m_restorers[m_currIndex];
  m_currRestorer->work();
  if (m_currRestorer->isFinished()) {
    m_doneInputSize += m_currRestorer->getTotalInputDataSize();
    m_doneErrorCount += m_currRestorer->getErrorCount();
    m_currRestorer = nullptr;
    ++m_currIndex;
  }
}

double CImageBackupMultiDiskRestorer::getProgress() {
  if (m_totalInputSize <= 0) return 1.0;
  const int64_t current = m_currRestorer ? m_currRestorer->getFinishedInputDataSize() : 0;
  return std::min(1.0, double(m_doneInputSize + current) / double(m_totalInputSize));
}

void CImageBackupMultiDiskRestorer::getStateInfo(StateInfo& info) {
  if (m_currRestorer) {
    m_currRestorer->getStateInfo(info);
    info.totalRestoredBytes = m_doneInputSize + m_currRestorer->getFinishedInputDataSize();
  } else {
    info.currItem = String();
    info.currItemSize = -1;
    info.currItemRestoredBytes = 0;
    info.totalRestoredBytes = m_doneInputSize;
  }
  info.totalSize = m_totalInputSize;
}

int64_t CImageBackupMultiDiskRestorer::getErrorCount() const {
  return m_doneErrorCount + (m_currRestorer ? m_currRestorer->getErrorCount() : 0);
}

}  // namespace strx
