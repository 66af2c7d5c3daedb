/*
 * Copies one stretch of raw sectors of a disk into memory and offers it as a source volume for the
 * image backup. The constructor does all the disk reading, so streams handed out later replay the
 * bytes as they were at that moment. The volume's ID starts with "dm:" and carries start sector,
 * sector count and disk signature; the make and parse functions at the end are each other's
 * inverse and share one generic pair that takes the prefix as an argument.
 */
#include "strx/ImageBackupDiskMetaSourceVolume.h"

#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "SourceVolumeNames.h"

namespace strx {

using basq::P;
using basq::String;

// Runs of underscores are collapsed before the ends are trimmed, so one cut at each end is enough:
// "_a__b_" becomes "_a_b_" and then "a_b". A name of underscores alone comes out empty.
String sanitizePathComponentName(const String& name) {
  String out = basq::CPathTraitsBase::makeSafeComponent(name, u'_');
  while (out.contains(u"__")) out.replace(u"__", u"_");
  if (out.startsWith(u"_")) out = out.substr(1);
  if (out.endsWith(u"_")) out = out.left(out.length() - 1);
  return out;
}

CImageBackupDiskMetaSourceVolume::CImageBackupDiskMetaSourceVolume(const String& diskPath, int64_t startSector,
                                                                   int64_t sectorCount, int32_t sectorSize,
                                                                   IStorageSystem* storageSystem, bool autoAdded)
    : m_diskPath(diskPath),
      m_startSector(startSector),
      m_sectorCount(sectorCount),
      m_sectorSize(sectorSize),
      m_storageSystem(storageSystem),
      m_dataSize(static_cast<int64_t>(sectorSize) * sectorCount),
      m_autoAdded(autoAdded) {
  m_sourceID = makeDiskMetaID(m_startSector, m_sectorCount, m_storageSystem->getDiskSignature(m_diskPath));
  m_friendlyName = "Internal" + basq::toHexString(m_startSector);
  if (m_dataSize > kMaxDataSize)
    throw basq::CError("Meta data of disk '" + m_diskPath + "' exceeds size limit (start sector: " +
                       basq::toString(m_startSector) + ", size: " + basq::toString(m_dataSize) +
                       " bytes, limit: " + basq::toString(kMaxDataSize) + " bytes)");
  // A negative size (a hostile count or sector size) is no stretch at all.
  if (m_dataSize < 0 || m_startSector < 0)
    throw basq::CError("Meta data of disk '" + m_diskPath + "' has an invalid extent (start sector: " +
                       basq::toString(m_startSector) + ", size: " + basq::toString(m_dataSize) + " bytes)");
  // The alignment the disk stream asks for is set before the buffer gets its size, because the
  // read below goes straight into this memory.
  m_data = new basq::TBuffer<unsigned char>();
  P<basq::IInStream> disk = m_storageSystem->createDiskInStream(m_diskPath);
  if (auto* aligned = dynamic_cast<basq::IAlignedInStream*>(disk.get()))
    m_data->setAllocAlignBytes(static_cast<size_t>(aligned->getAlignInfo().bufferAlign));
  m_data->setUsed(static_cast<size_t>(static_cast<uint32_t>(m_dataSize)));
  // The stream counts in bytes: start sector 2048 with 512-byte sectors seeks to 1048576.
  disk->seek(static_cast<int64_t>(m_sectorSize) * m_startSector);
  if (m_dataSize > 0) disk->read(m_data->data(), m_dataSize);
}

P<basq::IInStream> CImageBackupDiskMetaSourceVolume::createStream() {
  return new basq::CBufferStream(m_data.get());
}

String CImageBackupDiskMetaSourceVolume::makeDiskExtentID(const String& prefix, int64_t start, int64_t length,
                                                          const String& diskSignature) {
  return prefix + basq::toHexString(start) + u"-" + basq::toHexString(length) + u"-" + diskSignature;
}

// The outputs are reset first and filled only after both numbers have parsed, so a failure leaves
// -1, -1 and an empty signature. The signature is all that follows the second dash and may hold
// dashes itself: "dm:800-22-ab-cd" gives start 2048, length 34 and signature "ab-cd".
bool CImageBackupDiskMetaSourceVolume::tryParseDiskExtentID(const String& id, const String& prefix, int64_t& start,
                                                            int64_t& length, String& diskSignature) {
  start = -1;
  length = -1;
  diskSignature.clear();
  if (!id.startsWith(prefix)) return false;
  const size_t first = id.find(u'-', prefix.length());
  if (first == String::npos) return false;
  const size_t second = id.find(u'-', first + 1);
  if (second == String::npos) return false;
  const String signature = id.substr(second + 1);
  if (signature.isEmpty()) return false;
  int64_t s = 0, l = 0;
  try {
    s = basq::parseHexInt64(id.substr(prefix.length(), first - prefix.length()));
    l = basq::parseHexInt64(id.substr(first + 1, second - first - 1));
  } catch (const basq::CError&) {
    return false;
  }
  start = s;
  length = l;
  diskSignature = signature;
  return true;
}

String CImageBackupDiskMetaSourceVolume::makeDiskMetaID(int64_t startSector, int64_t sectorCount,
                                                        const String& diskSignature) {
  return makeDiskExtentID(u"dm:", startSector, sectorCount, diskSignature);
}

// Tests the prefix alone; "dm:x" passes here but fails in tryParseDiskMetaID.
bool CImageBackupDiskMetaSourceVolume::isDiskMetaID(const String& id) { return id.startsWith(u"dm:"); }

bool CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(const String& id, int64_t& startSector,
                                                          int64_t& sectorCount, String& diskSignature) {
  return tryParseDiskExtentID(id, u"dm:", startSector, sectorCount, diskSignature);
}

}  // namespace strx
