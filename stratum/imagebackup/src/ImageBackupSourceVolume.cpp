/*
 * Presents a single volume as if it were a whole partitioned disk: generated begin data with a
 * partition table, the volume's bytes, zero fill if needed, and generated end data. The
 * constructor does all the probing and fixes the layout; the stream and the two cluster analyzers
 * later rely on the partition start, cluster offset and cluster size it stored. A volume that is
 * not a simple partition, or a layout that is misaligned, makes the constructor throw. Unusable
 * cluster geometry does not: the partition is then aligned to sectors and no analyzer is offered,
 * so every cluster is read.
 */
#include "strx/ImageBackupSourceVolume.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "basq/StreamAdapters.h"
#include "slicer/VolumeDiskExtents.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupErrors.h"
#include "strx/SourceVolumeGeometry.h"
#include "strx/VolumeUsedMaskReader.h"
#include "SourceVolumeNames.h"

namespace strx {

using basq::CVolumePointer;
using basq::P;
using basq::String;

namespace {

[[noreturn]] void throwInternal(const String& message) { throw basq::CError(message); }

basq::P<basq::IInStream> bufferStream(basq::PC<basq::TBuffer<unsigned char>> data) {
  // The stream only reads: the shared buffer never changes.
  return new basq::CBufferStream(const_cast<basq::TBuffer<unsigned char>*>(data.get()));
}

}  // namespace

// The order of the steps matters. The sector size must be known before the cluster geometry is
// probed, because it is both the fallback alignment and a value to check against. The partition
// table in turn needs the alignment and anchor that come out of the probe.
CImageBackupSourceVolume::CImageBackupSourceVolume(const CVolumePointer& volume, bool autoAdded,
                                                   const CVolumePointer& snapshotVolume, const String& shadowCopyID,
                                                   IStorageSystem* storageSystem)
    : m_volume(volume),
      m_snapshotVolume(snapshotVolume),
      m_storageSystem(storageSystem),
      m_autoAdded(autoAdded),
      m_shadowCopyID(shadowCopyID) {
  const String volumeText = m_volume.toString();

  try {
    m_freeSpace = m_storageSystem->getVolumeFreeSpace(m_volume);
  } catch (...) {
    // Unknown free space is no reason to refuse the volume, so every exception ends here and -1
    // marks the value as unknown.
    m_freeSpace = -1;
  }

  if (!m_storageSystem->isSimplePartitionVolume(m_volume)) {
    basq::logError("Rejecting volume '" + volumeText + "' for backup because it is not a simple partition volume.");
    throw CImageBackupVolumeTypeUnsupportedError(m_volume, basq::CProps());
  }

  m_sourceID = sourceIDOf(volumeText);

  basq::TArray<CWindowsPath> mountPoints;
  try {
    m_storageSystem->getVolumeMountPoints(m_volume, mountPoints);
  } catch (const basq::CError&) {
    // The call may have added some mount points before it failed. They are dropped so that the
    // name does not depend on a partial list.
    mountPoints.clear();
  }
  m_friendlyName = getFriendlyNameForPathComponentFromMountPoints(mountPoints);

  int logicalSectorSize = 0, physicalSectorSize = 0;
  m_storageSystem->getVolumeSizeInfo(m_volume, m_volumeSize, logicalSectorSize, physicalSectorSize);
  m_logicalSectorSize = logicalSectorSize;

  const String diskIDText = virtualDiskIDText(volumeText);

  String fileSystem;
  try {
    fileSystem = m_storageSystem->getVolumeFileSystemString(m_volume);
  } catch (const basq::CError&) {
    // A volume whose file system cannot be named is still backed up; the partition table then gets
    // an empty name.
    fileSystem.clear();
  }

  // Starting values that hold unless the probe finds a usable cluster geometry: align to sectors,
  // with no anchor offset.
  int64_t align = m_logicalSectorSize, anchor = 0;
  probeClusterGeometry(volumeText, align, anchor);

  m_partitionTable = new CSimplePartitionTable(diskIDText, m_volumeSize, static_cast<uint32_t>(m_logicalSectorSize),
                                               fileSystem, static_cast<uint32_t>(static_cast<int32_t>(align)),
                                               static_cast<uint32_t>(static_cast<int32_t>(anchor)));
  m_partitionSize = m_partitionTable->getPartitionSizeBytes();
  // The partition begins directly after the begin data, so the length of that data is also the
  // volume's offset within the stream.
  m_partitionStart = static_cast<int64_t>(m_partitionTable->getBeginData()->getUsed());

  // The anchor point, moved by the partition start, must fall on a multiple of the alignment. With
  // align 4096 and anchor 0, a start of 1048576 passes, while 32256 leaves a remainder of 3584 and
  // throws. Testing for align <= 0 first keeps the remainder from dividing by zero.
  if (align <= 0 || (anchor + m_partitionStart) % align != 0)
    throwInternal("Internal error: partition alignment incorrect in CImageBackupSourceVolume (partitionStart: " +
                  basq::toString(m_partitionStart) + " bytes, alignAnchorOffset: " + basq::toString(anchor) +
                  " bytes, align: " + basq::toString(align) + " bytes, volumeSize: " + basq::toString(m_volumeSize) +
                  " bytes, sectorSize: " + basq::toString(m_logicalSectorSize) + " bytes, volumeID: '" + volumeText +
                  "')");

  // The table may give the partition more bytes than the volume has. Zeros make up the difference,
  // or the end data would start too early in the stream. For a volume of 1000000 bytes and a
  // partition of 1000448 bytes, the fill is 448 bytes.
  if (m_partitionSize > m_volumeSize) {
    m_tailFill = new basq::TBuffer<unsigned char>();
    m_tailFill->setUsed(static_cast<size_t>(m_partitionSize - m_volumeSize));
    std::fill(m_tailFill->begin(), m_tailFill->end(), static_cast<unsigned char>(0));
  }
}

// The volume's own ID, or one made from its single extent on its disk.
String CImageBackupSourceVolume::sourceIDOf(const String& volumeText) const {
  // An ID that starts with the prefix of another source kind is refused, because the source ID
  // could then no longer be told apart from a disk metadata or full-disk ID.
  if (m_volume.hasID()) {
    const String id = m_volume.getID().toString();
    for (const auto& [prefix, kind] : {std::pair<String, String>{u"dm:", u"disk meta"}, {u"fd:", u"full disk"}}) {
      if (id.startsWith(prefix)) {
        const String message =
            "Internal error: ID of normal image backup volume is a '" + kind + "' ID (id: '" + id + "')";
        basq::logError(message);
        throwInternal(message);
      }
    }
    return id;
  }
  // Without an ID, the volume is identified by where it lies: start and length of its extent plus
  // the signature of its disk. This works only if there is exactly one extent, so a second disk or
  // a second extent throws, and so does finding none.
  P<slicer::CVolumeDiskExtents> extents = m_storageSystem->getVolumeDiskExtents(m_volume);
  P<basq::ITEnum<String>> disks = extents->getDiskPathEnum();
  String diskPath, disk;
  P<slicer::CVolumeDiskExtent> extent;
  const String multiple =
      "Internal error in CImageBackupSourceVolume constructor. Volume has multiple disk extents: " + volumeText;
  while (disks->next(disk)) {
    // A non-empty diskPath means that an earlier round already saw a disk.
    if (!diskPath.isEmpty()) throwInternal(multiple);
    diskPath = disk;
    P<basq::ITEnum<P<slicer::CVolumeDiskExtent>>> onDisk = extents->getDiskExtentEnumOnPhysicalDrive(disk);
    P<slicer::CVolumeDiskExtent> e;
    while (onDisk->next(e)) {
      if (extent) throwInternal(multiple);
      extent = e;
    }
  }
  if (!extent)
    throwInternal("Internal error in CImageBackupSourceVolume constructor. No disk extent found for volume: " +
                  volumeText);
  return makeNonIDVolumeSourceID(static_cast<int64_t>(extent->getStart()), static_cast<int64_t>(extent->getLength()),
                                 m_storageSystem->getDiskSignature(diskPath));
}

// The text the synthetic table derives its disk and partition IDs from.
String CImageBackupSourceVolume::virtualDiskIDText(const String& volumeText) const {
  // Tries three sources in turn: the volume serial number, then the volume ID, then a random
  // number. Only the first two can give the same text again when the same volume is backed up
  // later.
  try {
    return m_storageSystem->getVolumeSerialNumber(m_volume);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Error obtaining volume serial number of '" + volumeText +
                            "' in CImageBackupSourceVolume. Using volume ID instead.");
    // A volume without an ID gets a default one here, so that the test on the kind covers both
    // cases.
    const basq::CVolumeID id = m_volume.hasID() ? m_volume.getID() : basq::CVolumeID();
    if (id.getKind() == 1 || static_cast<int>(id.getKind()) == 3) return id.toString();
    basq::logWarning(e, "Cannot use volume ID as basis for virtual disk ID ('" + volumeText +
                            "'). Using random virtual disk ID.");
    // The generator is shared by the whole process, so its mutex has to be held while a number is
    // drawn.
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    return basq::toString(static_cast<uint64_t>(basq::CMTRand::getGlobal().rand32()));
  }
}

// Without a usable geometry the partition aligns to sectors and every
// cluster is read.
void CImageBackupSourceVolume::probeClusterGeometry(const String& volumeText, int64_t& align, int64_t& anchor) {
  try {
    // Set in advance and taken back in the handler below if any step fails.
    m_useUsedClusterMask = true;
    int64_t sectorSize = 0, totalClusters = 0;
    // The cluster layout is asked of the snapshot, since that is what will be read, while size and
    // sector size came from the original volume. The checks that follow make sure the two agree.
    m_storageSystem->getVolumeClusterInfo(m_snapshotVolume, m_firstClusterOffset, m_clusterSize, sectorSize,
                                          totalClusters);
    const CClusterGeometry geometry = decideClusterGeometry(
        {m_volumeSize, m_logicalSectorSize, m_firstClusterOffset, m_clusterSize, sectorSize, totalClusters});
    // Every verdict but the usable one is thrown only to reach the handler at the end of this
    // method. Despite their wording these errors do not leave it; they are logged and switch the
    // method to the fallback geometry.
    switch (geometry.verdict) {
      case CClusterGeometry::sectorSizeDiffers:
        throw basq::CError("Fatal error: sector size obtained from first cluster info is not the same as the one "
                           "obtained from volume info (volInfoSectorSize: " +
                           basq::toString(m_logicalSectorSize) + ", clusterInfoSectorSize: " +
                           basq::toString(sectorSize) + ", volumeID: '" + volumeText + "').");
      case CClusterGeometry::noClusterSize:
        throw basq::CError("Fatal error: cluster size obtained from filesystem is not positive (clusterSize: " +
                           basq::toString(m_clusterSize) + ", volumeID: '" + volumeText + "').");
      case CClusterGeometry::tooManyClusters:
        throw basq::CError("Fatal error: totalClusterCount obtained from filesystem exceeds maximum expected value "
                           "(actualClusterCount: " +
                           basq::toString(totalClusters) + ", expectedClusterCount: " +
                           basq::toString(geometry.expectedClusters) + ", volumeID: '" + volumeText + "').");
      case CClusterGeometry::usable: break;
    }
    // A negative value means there is nothing to adjust. Otherwise the file system has fewer
    // clusters than the volume has room for, and the larger tail area is passed on to the volume
    // stream in createStream.
    if (geometry.tailAreaSize >= 0) {
      m_tailAreaSize = geometry.tailAreaSize;
      basq::logWarning("Warning: source filesystem is smaller than expected (actualClusterCount: " +
                       basq::toString(totalClusters) + ", expectedClusterCount: " +
                       basq::toString(geometry.expectedClusters) + ", volumeID: '" + volumeText +
                       "'). Increasing volume tail area size to " + basq::toString(m_tailAreaSize) + " bytes.");
    }
    align = geometry.align;
    anchor = geometry.anchor;
  } catch (const basq::CError& e) {
    basq::logError(e, "Error computing alignment values for partition in CImageBackupSourceVolume (volumeID: '" +
                          volumeText + "'). NOT using used cluster mask!");
    // All values go back together. getVolumeClusterInfo may already have filled the offset and the
    // cluster size before a check failed, and a mix of probed and fallback values would give a
    // wrong layout.
    m_useUsedClusterMask = false;
    m_firstClusterOffset = 0;
    m_clusterSize = 0;
    align = m_logicalSectorSize;
    anchor = 0;
  }
}

void CImageBackupSourceVolume::getPointersToIncludedVolumes(basq::TArray<CVolumePointer>& out) const {
  out.add(m_volume);
}

// The size of the whole generated disk, not of the volume alone; the partition size already
// includes the zero fill. With 1 MiB of begin data, a 100 MiB partition and 1 MiB of end data the
// result is 102 MiB.
int64_t CImageBackupSourceVolume::getVolumeSize() const {
  return m_partitionSize + static_cast<int64_t>(m_partitionTable->getBeginData()->getUsed()) +
         static_cast<int64_t>(m_partitionTable->getEndData()->getUsed());
}

P<basq::IInStream> CImageBackupSourceVolume::createStream() {
  basq::CVolumeID volumeID;
  try {
    // The ID comes from the original volume although the data comes from the snapshot. If it
    // cannot be determined, a default ID is passed and the stream is still created.
    volumeID = basq::COnDemandVolumeInfo::fromPointer(m_volume)->getID();
  } catch (const basq::CError&) {
    volumeID = basq::CVolumeID();
  }
  // The order of the parts is the disk layout. The analyzers add the length of the begin data to
  // their offsets, so nothing may be put before the volume without changing m_partitionStart as
  // well.
  basq::TArray<P<basq::IInStream>> parts;
  parts.add(bufferStream(m_partitionTable->getBeginData()));
  parts.add(m_storageSystem->createVolumeInStream(m_snapshotVolume, volumeID, m_tailAreaSize));
  if (m_tailFill) parts.add(bufferStream(m_tailFill));
  parts.add(bufferStream(m_partitionTable->getEndData()));
  basq::CURI uri;
  uri.setScheme(u"backupsrcvol").setPath(m_snapshotVolume.toString());
  return new basq::CConcatInStream(parts, uri);
}

// Returns null when used clusters cannot be told from free ones. That is not an error for the
// caller: failures are logged here, and the volume is then backed up without the mask.
P<IVolumeFreeSpaceAnalyzer> CImageBackupSourceVolume::tryCreateFreeSpaceAnalyzer() {
  if (!m_useUsedClusterMask) return nullptr;
  try {
    P<IVolumeUsedMaskReader> reader = m_storageSystem->createVolumeUsedMaskReader(m_snapshotVolume);
    // A mask counted in clusters of another size would mark the wrong byte ranges as free, so it
    // is rejected rather than converted.
    if (reader->getClusterSizeBytes() != m_clusterSize)
      throw basq::CError("Used mask reader's cluster size does not match expected value (readerClusterSize: " +
                         basq::toString(reader->getClusterSizeBytes()) +
                         " bytes, expectedClusterSize: " + basq::toString(m_clusterSize) + " bytes)");
    // The number of whole clusters that fit behind the first cluster offset. For 1000000 bytes,
    // offset 0 and clusters of 4096 bytes that is 244, so a mask of 245 clusters is refused. The
    // fallback geometry sets the cluster size to 0 but also clears the flag tested above, so it
    // never gets to this division.
    const int64_t maxClusters = (m_volumeSize - m_firstClusterOffset) / m_clusterSize;
    if (reader->getTotalClusterCount() > maxClusters)
      throw basq::CError("Used mask reader's total cluster count does not match expected value (readerClusterCount: " +
                         basq::toString(reader->getTotalClusterCount()) +
                         " bytes, maxExpectedClusterCount: " + basq::toString(maxClusters) + " clusters)");
    // Cluster numbers count from the first cluster, while the analyzer works on positions in the
    // generated disk. The offset therefore includes both the begin data and the gap before the
    // first cluster.
    return new CVolumeFreeSpaceAnalyzer(m_partitionStart + m_firstClusterOffset, reader.get());
  } catch (const basq::CError& e) {
    basq::logError(e, "Error creating volume used mask reader. Not using used mask for CImageBackupSourceVolume.");
    return nullptr;
  }
}

P<IVolumeBadClusterAnalyzer> CImageBackupSourceVolume::tryCreateBadClusterAnalyzer() {
  // Bad clusters are listed by number, which is of no use without a cluster size and offset, so
  // the same flag decides here.
  if (!m_useUsedClusterMask) return nullptr;
  P<IVolumeBadClusterListReader> reader;
  try {
    reader = m_storageSystem->createVolumeBadClusterListReader(m_snapshotVolume);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error creating volume bad cluster list reader. Not using bad cluster list for "
                      "CImageBackupSourceVolume.");
    return nullptr;
  }
  return new CVolumeBadClusterAnalyzer(m_partitionStart + m_firstClusterOffset, static_cast<int>(m_clusterSize),
                                       reader.get());
}

// Picks one mount point by fixed rules, so that the order of the list does not matter: a path with
// a drive letter beats one without, then the shorter wins, then the one that compares lower. From
// "C:\mnt\data", "E:\" and "D:\" the pick is "D:\", and the name is made from "D".
String CImageBackupSourceVolume::getFriendlyNameForPathComponentFromMountPoints(
    const basq::TArray<CWindowsPath>& mountPoints) {
  auto driveForm = [](const String& t) { return t.length() >= 3 && t[1] == u':'; };
  String pick;
  for (const CWindowsPath& mountPoint : mountPoints) {
    const String text = mountPoint.toNormalized().toString();
    if (pick.isEmpty()) {
      pick = text;
      continue;
    }
    const bool c = driveForm(text), p = driveForm(pick);
    if (c != p) {
      if (c) pick = text;
    } else if (text.length() != pick.length()) {
      if (text.length() < pick.length()) pick = text;
    } else if (text.compare(pick) < 0) {
      pick = text;
    }
  }
  String name;
  // A bare drive root is reduced to its letter, so "d:\" becomes "D". A longer path only has its
  // letter raised, so "d:\mnt" becomes "D:\mnt" before sanitizing. Everything else is used as it
  // is.
  if (pick.length() == 3 && pick.endsWith(u":\\")) name = String(1, String::toUpper(pick[0]));
  else if (pick.length() > 2 && pick[1] == u':' && pick[2] == u'\\')
    name = String(1, String::toUpper(pick[0])) + pick.substr(1);
  if (name.isEmpty()) name = pick;
  return sanitizePathComponentName(name);
}

// The prefix keeps these IDs apart from real volume IDs and from those of other source kinds. The
// rest has the format of the disk metadata IDs, and tryParseNonIDVolumeSourceID reads it back with
// the same prefix.
String CImageBackupSourceVolume::makeNonIDVolumeSourceID(int64_t start, int64_t length, const String& diskSignature) {
  return CImageBackupDiskMetaSourceVolume::makeDiskExtentID(u"niv:", start, length, diskSignature);
}

// Looks at the prefix only, so a true result does not promise that the rest can be parsed.
bool CImageBackupSourceVolume::isNonIDVolumeSourceID(const String& id) { return id.startsWith(u"niv:"); }

bool CImageBackupSourceVolume::tryParseNonIDVolumeSourceID(const String& id, int64_t& start, int64_t& length,
                                                           String& diskSignature) {
  return CImageBackupDiskMetaSourceVolume::tryParseDiskExtentID(id, u"niv:", start, length, diskSignature);
}

}  // namespace strx
