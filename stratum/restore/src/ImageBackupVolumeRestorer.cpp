/*
 * Copies volume images from a backup onto destination devices, one buffer per call of work(), so
 * that the caller can stop or report progress between steps. The single-volume class opens source
 * and destination in its constructor, moves both forward in step, and drops its streams when the
 * end is reached or passed. The multi-volume class checks the destinations first, then runs one
 * single-volume restorer after another and carries finished sizes and error counts over into its
 * own totals. A block that stays unreadable is counted and skipped, while a failed write ends the
 * restore with an exception.
 */
#include "strx/ImageBackupVolumeRestorer.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageRestoreDestinations.h"
#include "strx/SecretFiles.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

String num(int64_t v) { return basq::toString(v); }

// 6.25 MiB per step, so a stop is seen soon: one buffer allocated per volume.
constexpr int64_t kChunkBytes = 6553600;

}  // namespace

// Opens both streams and sizes the buffer, so a constructed object is ready for work(). The
// destination has to be opened before its size can be compared, and one that is too small throws
// before any block is written or the begin is logged. The log writer may be null.
CImageBackupVolumeRestorer::CImageBackupVolumeRestorer(basq::IFileSystem* fileSystem,
                                                       const CURI& volumeBackupFolderURI, BackupFormat backupFormat,
                                                       const String& password, const String& destDevicePath,
                                                       IStorageSystem* storageSystem, CRestoreLogWriter* logWriter,
                                                       bool forceDismount)
    : m_fileSystem(fileSystem),
      m_volumeBackupFolderURI(volumeBackupFolderURI),
      m_backupFormat(backupFormat),
      m_destDevicePath(destDevicePath),
      m_logWriter(logWriter) {
  basq::logInfo("Restoring volume '" + volumeBackupFolderURI.toString() + "' to device '" + destDevicePath + "'.");
  m_volumeDataAccessor = new CImageBackupVolumeDataAccessor(fileSystem, volumeBackupFolderURI, backupFormat, password);
  m_srcStream = m_volumeDataAccessor->createInStream(true);
  m_destStream = storageSystem->createVolumeOutStream(basq::CVolumePointer(destDevicePath), forceDismount);
  m_inSize = m_srcStream->getLength();
  const int64_t destSize = m_destStream->getLength();
  basq::logInfo("Input size: " + num(m_inSize) + ", dest size: " + num(destSize));
  if (destSize < m_inSize)
    throw basq::CError("Cannot restore volume backup. Destination volume is not big enough.", String(), -1,
                       basq::CProps{{"volumeBackupFolderURI", volumeBackupFolderURI.toString()},
                                    {"destDevicePath", destDevicePath},
                                    {"inSize", num(m_inSize)},
                                    {"destSize", num(destSize)}});
  int64_t srcBufferAlign = 1, destBufferAlign = 1, best = 1;
  basq::IAlignedStreamBase::getAlignInfo(m_srcStream.get(), m_srcPosAlign, srcBufferAlign, best);
  basq::IAlignedStreamBase::getAlignInfo(m_destStream.get(), m_destPosAlign, destBufferAlign, best);
  // Positions have to suit both streams at once, hence the least common multiple: 512 on one side
  // and 4096 on the other give 4096.
  const int64_t positionAlign = basq::calcLCM(m_srcPosAlign, m_destPosAlign);
  const int64_t bufferAlign = basq::calcLCM(srcBufferAlign, destBufferAlign);
  basq::logInfo("Position align: " + num(positionAlign) + ", buffer align: " + num(bufferAlign));
  m_buffer.setAllocAlignBytes(size_t(bufferAlign));
  // Rounds the chunk up to the next multiple of the position alignment. With 4096 it stays
  // 6553600, which is 1600 units; with 1048576 it grows to 7340032, which is 7 units. Since
  // m_srcPos moves on by whole chunks until the last read, each block starts aligned for both
  // streams.
  const int64_t rounded = positionAlign + kChunkBytes - 1;
  m_buffer.setUsed(size_t(rounded - rounded % positionAlign));
  if (m_logWriter) m_logWriter->onVolumeRestoreBegin(volumeBackupFolderURI, destDevicePath);
}

// Restores one chunk, or skips one that fails three times. A call after the end returns at once,
// because endRestore() has cleared m_srcStream.
void CImageBackupVolumeRestorer::work() {
  if (!m_srcStream) return;
  const int64_t chunk = int64_t(m_buffer.getUsed());
  try {
    P<basq::CError> firstError;
    int64_t read = 0;
    for (int attempt = 0;; ++attempt) {
      try {
        // Seeks only after a failed read or a skip; otherwise the stream already stands at
        // m_srcPos. The flag is cleared after the seek, so a seek that throws is repeated by the
        // next try.
        if (m_srcSeekNeeded) {
          m_srcStream->seek(m_srcPos);
          m_srcSeekNeeded = false;
        }
        read = m_srcStream->readLax(m_buffer.getData(), chunk);
        break;
      } catch (const std::exception& e) {
        m_srcSeekNeeded = true;
        basq::logError(e, "Error reading backup data during volume restore (position " + num(m_srcPos) +
                              ", try: " + num(attempt) + ").");
        // The first failure is the one reported for the block; the later tries only write their
        // own lines to the general log.
        if (!firstError) firstError = basq::CStdExceptionError::exceptionToError(e);
        // Three tries a second apart, as the image restore gives them; then the block is skipped.
        if (attempt < 2) {
          basq::logError("Waiting and retrying to read volume data.");
          basq::CThread::sleep(1000);
          continue;
        }
        basq::logError("Not retrying anymore. Skipping block.");
        if (m_logWriter) m_logWriter->onVolumeRestoreError(m_srcPos, *firstError);
        ++m_errorCount;
        // Nothing is written for the skipped block. Both streams have to seek before the next one,
        // or the data after the gap would land a chunk too early on the destination.
        m_srcPos += chunk;
        m_srcSeekNeeded = m_destSeekNeeded = true;
        // A skip in the last chunk can carry the position past the end, where there is nothing
        // left to read.
        if (m_srcPos >= m_inSize) endRestore();
        return;
      }
    }
    int64_t pad = 0;
    // A full chunk is a multiple of the destination's alignment, so only a short read needs
    // padding. Reading 1000 bytes with an alignment of 512 leaves 488 over, so 24 zeros are added
    // and 1024 bytes written. The buffer has room for them because its size is a multiple of the
    // same alignment.
    if (read % m_destPosAlign != 0) {
      pad = m_destPosAlign - read % m_destPosAlign;
      basq::logInfo("Bytes read during volume backup do not conform to posAlign of destination device. Padding with "
                    "zero-bytes. (bytesRead: " + num(read) + ", outPosAlign: " + num(m_destPosAlign) +
                    ", padBytes: " + num(pad) + ")");
      std::memset(m_buffer.getData() + read, 0, size_t(pad));
    }
    if (m_destSeekNeeded) {
      // Source and destination share one position, as a byte of the image belongs at the same
      // offset on the device.
      m_destStream->seek(m_srcPos);
      m_destSeekNeeded = false;
    }
    // An image of exactly two chunks ends with a third read of 0 bytes, which leaves nothing to
    // write.
    if (read + pad > 0) m_destStream->write(m_buffer.getData(), read + pad, nullptr);
    m_srcPos += read;
    // A short read is accepted only at the end of the stream. Anywhere else, going on would leave
    // the next position unaligned.
    if (read < chunk) {
      if (m_srcStream->isEndOfStream()) {
        endRestore();
        return;
      }
      throw basq::CError(
          "Internal error: read less than expected from volume stream during volume restore, but end of stream not "
          "yet reached",
          String(), -1,
          basq::CProps{{"volumeFolderURI", m_volumeBackupFolderURI.toString()},
                       {"destDevicePath", m_destDevicePath},
                       {"position", num(m_srcStream->getPosition())},
                       {"length", num(m_srcStream->getLength())}});
    }
  } catch (const basq::CError& e) {
    // Failed writes, destination seeks and the short-read error arrive here; read errors were
    // dealt with in the loop above.
    basq::logError(e, "Fatal error during volume backup restore.");
    if (m_logWriter) m_logWriter->onVolumeRestoreFatalError(e);
    throw;
  }
}

// Reports sectors that were already lost when the backup was made, which the copy itself cannot
// notice because they read back as zeros. Returns true if the volume has to count as restored with
// an error.
bool tellUnreadableSectors(basq::IFileSystem* fileSystem, const CURI& volumeFolder, CRestoreLogWriter* log) {
  int64_t sectors = 0;
  try {
    sectors = CImageBackupRevisionVolumeInfo::readUnreadableSectorCount(fileSystem, volumeFolder);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot read what the backup of '" + volumeFolder.toString() + "' could not read.");
    // A count that cannot be read is taken as nonzero, so the volume is not reported as complete
    // on missing evidence.
    sectors = 1;
  }
  if (sectors == 0) return false;
  const basq::CError error("The backup of this volume could not read " + num(sectors) +
                               " of its sectors and stored zeros in their place: the restored volume holds zeros "
                               "there",
                           String(), -1, basq::CProps{{"volumeFolderURI", volumeFolder.toString()}});
  basq::logError(error, "A volume restored with unreadable sectors");
  // The position is -1 because the message concerns the volume as a whole and not one block.
  if (log) log->onVolumeRestoreError(-1, error);
  return true;
}

// Drops the streams before the accessor that created them, then logs the end. Unreadable sectors
// add one error to the count, however many there are.
void CImageBackupVolumeRestorer::endRestore() {
  m_srcStream = nullptr;
  m_destStream = nullptr;
  m_volumeDataAccessor = nullptr;
  if (tellUnreadableSectors(m_fileSystem.get(), m_volumeBackupFolderURI, m_logWriter.get())) ++m_errorCount;
  if (m_logWriter) m_logWriter->onVolumeRestoreEnd(m_volumeBackupFolderURI, m_destDevicePath);
}

double CImageBackupVolumeRestorer::getProgress() {
  // An empty volume counts as done, which also avoids a division by zero.
  if (m_inSize <= 0 || !m_srcStream) return 1.0;
  return std::min(1.0, double(m_srcPos) / double(m_inSize));
}

void CImageBackupVolumeRestorer::getStateInfo(StateInfo& info) {
  info.currItem = m_destDevicePath;
  info.currItemSize = info.totalSize = m_inSize;
  info.currItemRestoredBytes = info.totalRestoredBytes = getSizeDone();
}

// ---- CImageBackupMultiVolumeRestorer

CURI CImageBackupMultiVolumeRestorer::resolveVolumeFolder(const CURI& backupFolderURI, const CURI& relative) {
  // Both sides are normalized before the comparison, so a relative path such as "../other" is
  // judged by where it really leads and refused. The backup folder itself is refused too.
  const CURI folder = (backupFolderURI << relative).toNormalized();
  const CURI base = backupFolderURI.toNormalized();
  if (!base.contains(folder) || folder == base)
    throw basq::CError("Cannot restore volume backup. Its folder '" + relative.toString() +
                           "' does not lie inside the backup folder '" + backupFolderURI.toString() + "'.",
                       String(), -1,
                       basq::CProps{{"backupFolderURI", backupFolderURI.toString()},
                                    {"relativeVolumeBackupFolderURI", relative.toString()}});
  return folder;
}

CImageBackupMultiVolumeRestorer::CImageBackupMultiVolumeRestorer(const CImageBackupVolumeRestoreParams* params,
                                                                 BackupFormat backupFormat,
                                                                 basq::IFileSystem* fileSystem,
                                                                 IStorageSystem* storageSystem,
                                                                 CRestoreLogWriter* logWriter, bool forceDismount)
    : m_params(params),
      m_backupFormat(backupFormat),
      m_fileSystem(fileSystem),
      m_storageSystem(storageSystem),
      m_logWriter(logWriter),
      m_forceDismount(forceDismount) {
  // The folders no destination may hold: the control folder and, when the backup lies in the file
  // system, the backup folder.
  basq::TArray<basq::TPathImpl<basq::CWindowsPathTraits>> folders;
  folders.add(params->getControlFolder());
  if (params->getBackupFolderURI().isFileURI()) folders.add(params->getBackupFolderURI().toFilePath());
  for (const auto& volume : params->getVolumes()) {
    // Called for its exception alone. Checking each volume here means that a bad entry late in the
    // list is refused before the first volume is overwritten.
    resolveVolumeFolder(params->getBackupFolderURI(), volume.getRelativeVolumeBackupFolderURI());
    checkImageRestoreDestinationHoldsNone(storageSystem, volume.getDestDevicePath(), false, folders);
  }
}

void CImageBackupMultiVolumeRestorer::work() {
  const auto& volumes = m_params->getVolumes();
  if (m_currIndex >= volumes.size()) return;
  // The restorer is created when its volume's turn comes, so at most one destination is held open
  // by this object at a time.
  if (!m_currRestorer) {
    const auto& volume = volumes[m_currIndex];
    const CURI folder =
        resolveVolumeFolder(m_params->getBackupFolderURI(), volume.getRelativeVolumeBackupFolderURI());
    String password;
    if (m_backupFormat == backupFormatImageGrist || m_backupFormat == backupFormatImageVDKE) {
      basq::TCryptBuffer<char> buffer;
      loadEncryptPasswordFromFileSystemLocation(buffer, m_params->getControlFolder());
      password = String::fromUTF8(std::string(buffer.data(), buffer.size()));
    }
    m_currRestorer = new CImageBackupVolumeRestorer(m_fileSystem, folder, m_backupFormat, password,
                                                    volume.getDestDevicePath(), m_storageSystem, m_logWriter,
                                                    m_forceDismount);
  }
  m_currRestorer->work();
  if (m_currRestorer->isFinished()) {
    // The figures are added before the restorer is dropped, since the totals read finished volumes
    // from these fields and the running one from m_currRestorer.
    m_doneInputSize += m_currRestorer->getInSize();
    m_doneErrorCount += m_currRestorer->getErrorCount();
    m_currRestorer = nullptr;
    ++m_currIndex;
  }
}

double CImageBackupMultiVolumeRestorer::getProgress() {
  const size_t count = m_params->getVolumes().size();
  if (count == 0) return 1.0;
  const double current = m_currRestorer ? m_currRestorer->getProgress() : 0.0;
  // Volumes weigh the same whatever their size: with four volumes and the second half done, the
  // result is (1 + 0.5) / 4 = 0.375.
  return std::min(1.0, (double(m_currIndex) + current) / double(count));
}

void CImageBackupMultiVolumeRestorer::getStateInfo(StateInfo& info) {
  if (m_currRestorer) {
    m_currRestorer->getStateInfo(info);
    // Replaces the running volume's own total, which knows nothing of the volumes before it.
    info.totalRestoredBytes = m_doneInputSize + m_currRestorer->getSizeDone();
  } else {
    info.currItem = String();
    info.currItemSize = -1;
    info.currItemRestoredBytes = 0;
    info.totalRestoredBytes = m_doneInputSize;
  }
  // No overall size is given, because a volume's size is learned only when its stream is opened.
  info.totalSize = -1;
}

int64_t CImageBackupMultiVolumeRestorer::getErrorCount() const {
  return m_doneErrorCount + (m_currRestorer ? m_currRestorer->getErrorCount() : 0);
}

}  // namespace strx
