/*
 * Presents a whole disk as one source volume, pieced together from parts that sit at byte offsets
 * on it. A part is either a raw range read from the disk or a volume read through its snapshot.
 * addPart keeps the parts sorted by start, and createStream relies on that order to lay them end
 * to end, with zeros wherever no part covers the disk. The volume is identified by "fd:" followed
 * by the disk signature.
 */
#include "strx/ImageBackupFullDiskSourceVolume.h"

#include "basq/DiskStream.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/StreamAdapters.h"
#include "strx/ImageBackupErrors.h"
#include "SourceVolumeNames.h"

namespace strx {

using basq::P;
using basq::String;

P<basq::IInStream> CImageBackupFullDiskSourceVolume::CRawExtentPart::createStream() {
  P<basq::IInStream> disk = new basq::CDiskStream(m_diskPath, basq::IIOStream::accessRead);
  return new basq::CPartialInStream(disk.get(), getStart(), m_length);
}

// Reads m_snapshotVolume while addVolume also hands over the volume itself, which
// getPointersToIncludedVolumes reports.
P<basq::IInStream> CImageBackupFullDiskSourceVolume::CVolumePart::createStream() {
  return new basq::CVolumeStream(m_snapshotVolume, basq::IIOStream::accessRead, nullptr, -1);
}

CImageBackupFullDiskSourceVolume::CImageBackupFullDiskSourceVolume(const String& diskPath,
                                                                   IStorageSystem* storageSystem)
    : m_diskPath(diskPath), m_storageSystem(storageSystem) {
  int sectorSize = -1;
  m_storageSystem->getDiskSizeInfo(m_diskPath, m_diskSize, sectorSize);
  m_sectorSize = sectorSize;
  m_diskSignature = m_storageSystem->getDiskSignature(m_diskPath);
  m_sourceID = makeFullDiskID(m_diskSignature);
  // Trailing separators go first, otherwise the part after the last one would be empty.
  // "\\.\PhysicalDrive0" gives "PhysicalDrive0".
  String name = m_diskPath;
  while (name.endsWith(u"\\") || name.endsWith(u"/")) name = name.left(name.length() - 1);
  const size_t slash = name.findLastOf(u"\\/");
  if (slash != String::npos) name = name.substr(slash + 1);
  m_friendlyName = sanitizePathComponentName(name);
}

// Sorting after each add lets callers add parts in whatever order they find them.
void CImageBackupFullDiskSourceVolume::addPart(P<CPart> part) {
  m_parts.add(std::move(part));
  m_parts.sort(isPartBefore);
}

void CImageBackupFullDiskSourceVolume::addRawExtent(int64_t start, int64_t length) {
  addPart(new CRawExtentPart(start, length, m_diskPath));
}

void CImageBackupFullDiskSourceVolume::addVolume(const basq::CVolumePointer& volume,
                                                 const basq::CVolumePointer& snapshotVolume, int64_t start) {
  // A part is laid down as one unbroken run from its start, which fits only a volume that is a
  // single partition. The check comes before addPart, so a rejected volume leaves the part list as
  // it was.
  if (!m_storageSystem->isSimplePartitionVolume(volume)) {
    basq::logError("Rejecting volume '" + volume.toString() +
                   "' for full disk backup because it is not a simple partition volume.");
    throw CImageBackupVolumeTypeUnsupportedError(volume, basq::CProps());
  }
  addPart(new CVolumePart(start, volume, snapshotVolume));
}

void CImageBackupFullDiskSourceVolume::getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>& out) const {
  for (const auto& part : m_parts)
    if (auto* v = dynamic_cast<const CVolumePart*>(part.get())) out.add(v->getVolume());
}

P<basq::IInStream> CImageBackupFullDiskSourceVolume::createStream() {
  basq::TArray<P<basq::IInStream>> streams;
  // The end of what has been laid down so far. On a disk of 1000 bytes with parts at 100 (300
  // long) and 600 (200 long), the streams are 100 zeros, the first part, 200 zeros, the second
  // part and 200 zeros.
  int64_t position = 0;
  for (const auto& part : m_parts) {
    const int64_t start = part->getStart();
    // A part may begin exactly where the previous one ended; only a start before that point is an
    // overlap.
    if (start < position)
      throw basq::CError("Internal error: parts of image backup full disk source volume overlap.", String(), -1,
                         basq::CProps{{u"diskPath", m_diskPath},
                                      {u"diskSignature", m_diskSignature},
                                      {u"diskSize", basq::toString(m_diskSize)},
                                      {u"prevPartEnd", basq::toString(position)},
                                      {u"partStart", basq::toString(start)}});
    if (start > position) {
      streams.add(new basq::CZeroInStream(start - position));
      position = start;
    }
    P<basq::IInStream> stream = part->createStream();
    // The length comes from the opened stream, so for a volume it is the snapshot's real length
    // that decides whether the next part overlaps.
    position += stream->getLength();
    streams.add(stream);
  }
  // The position never shrinks in the loop, so one test at the end catches a part that runs past
  // the disk.
  if (position > m_diskSize)
    throw basq::CError("Internal error: parts of image backup full disk source volume are larger than disk.",
                       String(), -1,
                       basq::CProps{{u"diskPath", m_diskPath},
                                    {u"diskSignature", m_diskSignature},
                                    {u"diskSize", basq::toString(m_diskSize)},
                                    {u"lastPartEnd", basq::toString(position)}});
  // With this padding the result is exactly m_diskSize bytes long, even when there are no parts.
  if (position < m_diskSize) streams.add(new basq::CZeroInStream(m_diskSize - position));
  basq::CURI uri;
  uri.setScheme(u"fullDiskStream").setPath(m_diskPath).setQuery("sig=" + m_diskSignature);
  return new basq::CConcatInStream(streams, uri);
}

String CImageBackupFullDiskSourceVolume::makeFullDiskID(const String& diskSignature) { return "fd:" + diskSignature; }

bool CImageBackupFullDiskSourceVolume::isFullDiskID(const String& id) { return id.startsWith(u"fd:"); }

// A bare "fd:" is refused here for its empty signature, although isFullDiskID accepts it.
bool CImageBackupFullDiskSourceVolume::tryParseFullDiskID(const String& id, String& diskSignature) {
  diskSignature.clear();
  if (!id.startsWith(u"fd:")) return false;
  diskSignature = id.substr(3);
  return !diskSignature.isEmpty();
}

bool CImageBackupFullDiskSourceVolume::isPartBefore(const P<CPart>& a, const P<CPart>& b) {
  return a->getStart() < b->getStart();
}

}  // namespace strx
