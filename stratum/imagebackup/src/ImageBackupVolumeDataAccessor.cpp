/*
 * Opens the disk kept in a backup's volume folder and returns a stream over its first partition,
 * so offset 0 is the partition's first byte and not the disk's. Both public calls go through
 * createStream, which picks the opener by backup format and gets back a whole-disk stream with
 * disk size and sector size. It reads the partition table through that stream and then puts a
 * window over the same stream. The sector size is checked before the disk's length is divided by
 * it, and the partition's extent before it becomes the window.
 */
#include "strx/ImageBackupVolumeDataAccessor.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/StreamAdapters.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKDiskIOStream.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "slicer/DiskGeometry.h"
#include "slicer/PartitionTableReader_Own.h"
#include "strx/ImageBackupRevisionInfo.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

const char kCreateStream[] = "CImageBackupVolumeDataAccessor createStream";

// The partition table reader reads one sector of this size, and the disk's
// length is counted in them: a damaged value must not reach either.
bool isUsableSectorSize(int64_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

CImageBackupVolumeDataAccessor::CImageBackupVolumeDataAccessor(basq::IFileSystem* fileSystem, const CURI& volumeFolder,
                                                               BackupFormat format, const String& password)
    : m_fileSystem(fileSystem), m_volumeFolder(volumeFolder), m_format(format), m_password(password) {}

P<basq::IInStream> CImageBackupVolumeDataAccessor::createInStream(bool sequential) {
  return createStream(basq::IIOStream::accessRead, sequential);
}

P<basq::IIOStream> CImageBackupVolumeDataAccessor::createIOStream(bool sequential) {
  return createStream(basq::IIOStream::accessReadWrite, sequential);
}

P<basq::IIOStream> CImageBackupVolumeDataAccessor::openVMDKDiskStream(basq::IIOStream::Access access,
                                                                      int64_t& diskSize, int64_t& sectorSize) {
  // The file's name depends on the format. It is looked up first, so that a missing file is
  // reported with its URI before the disk object is built.
  const CURI diskFile = m_volumeFolder << CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  if (!m_fileSystem->fileExists(diskFile))
    throw basq::CInvalidArgError(kCreateStream, "VMDK file does not exists", basq::CProps{{"uri", diskFile.toString()}});
  // A child disk names its parent in a newer revision: every parent must
  // lie inside the backup folder, two levels up.
  const CURI backupFolder = m_volumeFolder.getParent().getParent();
  P<diskform::CVMDKDisk> disk =
      new diskform::CVMDKDisk(m_fileSystem, diskFile, access, m_password, diskform::CVMDKDisk::kDefaultCompressionLevel,
                              diskform::CVMDKDisk::kOwnCache, diskform::CVMDKDisk::kOpenParentItself, backupFolder);
  diskSize = disk->getSizeBytes();
  String value;
  // The sector size is stored as a descriptor value. If the key is missing, 512 is assumed with a
  // warning; if it is present but unusable, the disk counts as damaged. For example, 4096 passes,
  // while 1000 lies in the range but is no power of two and throws.
  if (!disk->getDescriptor()->tryGetValue(u"basq_blockSize", value)) {
    basq::logWarning("VMDK disk '" + diskFile.toString() +
                     "' does not contain an basq_blockSize value. Assuming 512 bytes.");
    sectorSize = 512;
  } else {
    sectorSize = basq::parseInt64(value, true);
    if (!isUsableSectorSize(sectorSize))
      throw basq::CFileCorruptedError("The VMDK disk of the image backup volume is damaged: its sector size (" +
                                          value + ") is not a power of two from 512 to 65536.",
                                      basq::CProps{{"uri", diskFile.toString()}, {"basq_blockSize", value}});
  }
  return new diskform::CVMDKDiskIOStream(disk);
}

P<basq::IIOStream> CImageBackupVolumeDataAccessor::openGristDiskStream(basq::IIOStream::Access access,
                                                                       bool sequential, int64_t& diskSize,
                                                                       int64_t& sectorSize) {
  P<grist::CGristDisk> disk = new grist::CGristDisk(m_fileSystem, m_volumeFolder, m_password, access, 10);
  // The flag is passed on only when set; otherwise the disk keeps its own default for writing with
  // a parent.
  if (m_gristAllowWriteWithParent) disk->setAllowWriteWithParent(true);
  diskSize = disk->getSize();
  sectorSize = disk->getPayloadBlockSize();
  if (!isUsableSectorSize(sectorSize))
    throw basq::CFileCorruptedError("The disk of the image backup volume is damaged: its sector size is " +
                                        basq::toString(sectorSize) + ".",
                                    basq::CProps{{"uri", m_volumeFolder.toString()}});
  // Three cases: random access gets the cache, whether reading or writing; sequential reading gets
  // parallel read-ahead; sequential read/write access gets the plain stream and a warning.
  if (!sequential) return new basq::CInStreamToIOStreamWrapper(new grist::CGristDiskStreamWithCache(disk));
  if (access == basq::IIOStream::accessRead)
    return new basq::CInStreamToIOStreamWrapper(new grist::CGristDiskStreamWithParallelReadAhead(disk, 10));
  basq::logWarning("Creating grist image stream without optimization because read/write sequential access is requested!");
  return new basq::CInStreamToIOStreamWrapper(new grist::CGristDiskStream(disk));
}

P<basq::IIOStream> CImageBackupVolumeDataAccessor::createStream(basq::IIOStream::Access access, bool sequential) {
  // Both values are filled by the opener. A format without an opener must throw in the switch,
  // because a sector size of 0 would reach the divisions below.
  int64_t diskSize = 0, sectorSize = 0;
  P<basq::IIOStream> diskStream;
  switch (m_format) {
    case backupFormatImage:
    case backupFormatImageVDKE:
      // The VMDK opener takes no sequential hint, so both kinds of access get the same stream for
      // these formats.
      diskStream = openVMDKDiskStream(access, diskSize, sectorSize);
      break;
    case backupFormatImageGrist:
      diskStream = openGristDiskStream(access, sequential, diskSize, sectorSize);
      break;
    default:
      throw basq::CError("Internal error: CImageBackupVolumeDataAccessor called with invalid backup format: " +
                         basq::toString(static_cast<int64_t>(m_format)));
  }

  slicer::CPartitionTableReader_Own reader;
  // The geometry counts whole sectors: a disk of 1048576 bytes has 2048 sectors of 512 bytes or
  // 256 of 4096. A partial sector at the end is dropped by the division.
  reader.readFromStream(*diskStream, slicer::CDiskGeometry(uint64_t(diskSize / sectorSize), uint64_t(sectorSize)));
  P<slicer::CPartitionTable> table = reader.getDefaultTable();
  if (!table)
    throw basq::CError("Error reading image backup volume: no partition table found (volumeBackupFolder: '" +
                       m_volumeFolder.toString() + "')");
  P<basq::ITEnum<P<slicer::CDiskExtent>>> extents = table->getDiskExtents();
  P<slicer::CDiskExtent> extent;
  // The first extent of type Partition wins, and later ones are not looked at. Other extent types
  // are skipped.
  while (extents->next(extent)) {
    if (extent->getExtentType() != slicer::CDiskExtent::Partition) continue;
    // A damaged table must not put the window outside the disk (nor let
    // its block arithmetic wrap).
    const uint64_t blocks = uint64_t(diskSize / sectorSize);
    // The start is tested first, so the subtraction cannot go below zero, and no sum of start and
    // length is formed. With 2048 blocks and a start of 2000, 48 blocks remain, so a length of 100
    // is refused.
    if (extent->getStart() > blocks || extent->getLength() > blocks - extent->getStart())
      throw basq::CFileCorruptedError("The partition table of the image backup volume is damaged: its partition "
                                      "lies outside the disk.",
                                      basq::CProps{{"uri", m_volumeFolder.toString()}});
    return new basq::CPartialIOStream(diskStream, int64_t(extent->getStartBytes()), int64_t(extent->getLengthBytes()));
  }
  throw basq::CInvalidArgError(kCreateStream, "Volume backup does not contain a partition",
                               basq::CProps{{"uri", m_volumeFolder.toString()}});
}

}  // namespace strx
