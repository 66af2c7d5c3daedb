/*
 * Turns the volumes chosen for an image backup into the source objects the backup reads from. The
 * volume-based builder makes one object per volume, reading through its shadow copy where the
 * mapper knows one, and afterwards one object for each metadata extent of the disks those volumes
 * lie on. The disk-based builder groups the volumes by disk instead and yields one full-disk
 * object per disk, which holds its volumes and its raw metadata extents. Both append to the
 * caller's array and report failure by throwing, so after an exception the array may be partly
 * filled.
 */
#include "strx/ImageBackupSourceObjectBuilder.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "slicer/VolumeDiskExtents.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupFullDiskSourceVolume.h"
#include "strx/ImageBackupSourceVolume.h"

namespace strx {

using basq::CVolumePointer;
using basq::P;
using basq::String;

CImageBackupSourceObjectBuilder_VolumeBased::CImageBackupSourceObjectBuilder_VolumeBased(
    IStorageSystem* storageSystem)
    : m_storageSystem(storageSystem) {}

void CImageBackupSourceObjectBuilder_VolumeBased::buildSourceObjects(
    basq::TArray<P<IImageBackupSourceVolume>>& out, const basq::TArray<SourceVolumeInfo>& volumes,
    const CShadowVolumeIDMapper& mapper, const String& shadowCopySetID) {
  // A set, because several volumes can share a disk: two volumes on one disk must still yield that
  // disk's metadata extents only once.
  basq::TSet<String> diskPaths;
  for (const SourceVolumeInfo& info : volumes) {
    // A volume without an ID cannot be looked up in the mapper, so it is handled like one whose
    // shadow copy was not found: accepted only if its shadow copy is optional.
    const String device = info.volume.hasID() ? mapper.tryGetShadowVolumeDevicePath(info.volume.getID()) : String();
    CVolumePointer snapshot;
    if (device.isEmpty()) {
      if (!info.shadowCopyOptional)
        throw basq::CError("Internal error: CImageBackupSourceObjectBuilder_VolumeBased::buildSourceObjects could "
                           "not find shadow copy for volume '" +
                           info.volume.toString() + "'.");
      // The live volume stands in as its own snapshot. addSourceVolume recognises this by
      // comparing the two.
      snapshot = info.volume;
    } else {
      snapshot = CVolumePointer(device);
    }
    addSourceVolume(out, diskPaths, info.volume, info.autoAdded, snapshot, shadowCopySetID);
  }
  // Runs after the volume loop because addSourceVolume fills diskPaths as it goes. The metadata
  // objects therefore come after all volume objects in the output.
  for (const String& disk : diskPaths) {
    basq::TArray<P<slicer::CDiskExtent>> extents;
    m_storageSystem->getDiskMetaExtents(disk, extents);
    // Start and length are handed on as the extent gives them, together with its block size. The
    // disk-based builder below takes the byte values instead.
    for (const auto& e : extents)
      out.add(new CImageBackupDiskMetaSourceVolume(disk, static_cast<int64_t>(e->getStart()),
                                                   static_cast<int64_t>(e->getLength()),
                                                   static_cast<int32_t>(e->getBlockSize()), m_storageSystem.get(),
                                                   true));
  }
}

void CImageBackupSourceObjectBuilder_VolumeBased::addSourceVolume(basq::TArray<P<IImageBackupSourceVolume>>& out,
                                                                  basq::TSet<String>& diskPaths,
                                                                  const CVolumePointer& volume, bool autoAdded,
                                                                  const CVolumePointer& snapshotVolume,
                                                                  const String& shadowCopySetID) {
  basq::TArray<String> disks;
  // The disks are looked up through the original volume, not through the snapshot's device path.
  m_storageSystem->getDiskPathsFromVolume(volume, disks);
  for (const String& d : disks) diskPaths.add(d);
  // The shadow copy set ID is attached only when the data really comes from a snapshot. A volume
  // that is read directly gets an empty ID.
  const String shadowCopyID = snapshotVolume == volume ? String() : shadowCopySetID;
  out.add(new CImageBackupSourceVolume(volume, autoAdded, snapshotVolume, shadowCopyID, m_storageSystem.get()));
}

P<IImageBackupSourceObjectBuilder> CImageBackupSourceObjectBuilderFactory_VolumeBased::createSourceObjectBuilder(
    IStorageSystem* storageSystem) {
  return new CImageBackupSourceObjectBuilder_VolumeBased(storageSystem);
}

CImageBackupSourceObjectBuilder_DiskBased::CImageBackupSourceObjectBuilder_DiskBased(IStorageSystem* storageSystem)
    : m_storageSystem(storageSystem) {}

// Works in two passes: the first assigns each volume to the full-disk object of its disk, the
// second adds the metadata extents and publishes the disks. Volumes given by ID must have a shadow
// copy, while the further volumes are read directly.
void CImageBackupSourceObjectBuilder_DiskBased::buildSourceObjects(
    basq::TArray<P<IImageBackupSourceVolume>>& out, const basq::TArray<std::pair<basq::CVolumeID, bool>>& volumesByID,
    const CShadowVolumeIDMapper& mapper, const basq::TArray<std::pair<CVolumePointer, bool>>& furtherVolumes) {
  basq::TArray<SourceInfo> records;
  for (const auto& [id, flag] : volumesByID) {
    const String device = mapper.tryGetShadowVolumeDevicePath(id);
    if (device.isEmpty())
      throw basq::CError("Internal error in CImageBackupSourceObjectBuilder_DiskBased::buildSourceObjects could not "
                         "find shadow copy for volume '" +
                         id.toString() + "'.");
    records.add(SourceInfo{CVolumePointer(id), flag, CVolumePointer(device)});
  }
  for (const auto& [volume, flag] : furtherVolumes) records.add(SourceInfo{volume, flag, volume});

  // Keyed by disk path, so that volumes on the same disk meet in one object.
  basq::TMap<String, P<CImageBackupFullDiskSourceVolume>> disks;
  for (const SourceInfo& r : records) {
    const String v = r.volume.toString();
    if (!m_storageSystem->isSimplePartitionVolume(r.volume)) {
      basq::logError("Rejecting volume '" + v + "' for backup because it is not a simple partition volume.");
      throw CImageBackupVolumeTypeUnsupportedError(r.volume, basq::CProps());
    }
    P<slicer::CVolumeDiskExtents> extents = m_storageSystem->getVolumeDiskExtents(r.volume);
    basq::TArray<String> paths;
    {
      P<basq::ITEnum<String>> e = extents->getDiskPathEnum();
      String p;
      while (e->next(p)) paths.add(p);
    }
    // The failed checks only set this text, so that logging and throwing happen in one place
    // below. Past that point there is exactly one disk path and one extent, which is what makes
    // the uses of paths[0] and onDisk[0] valid.
    String problem;
    basq::TArray<P<slicer::CVolumeDiskExtent>> onDisk;
    if (paths.isEmpty()) {
      problem = "Volume '" + v + "' does not have any disks associated with it.";
    } else if (paths.size() > 1) {
      problem = "Volume '" + v + "' has data on more than one disk, even though it a simple partition volume.";
    } else {
      P<basq::ITEnum<P<slicer::CVolumeDiskExtent>>> e = extents->getDiskExtentEnumOnPhysicalDrive(paths[0]);
      P<slicer::CVolumeDiskExtent> x;
      while (e->next(x)) onDisk.add(x);
      if (onDisk.isEmpty())
        problem = "Volume '" + v + "' does not have any disk extents associated with it.";
      else if (onDisk.size() > 1)
        problem = "Volume '" + v +
                  "' has more than one disk extent associated with it, even though it a simple partition volume.";
    }
    if (!problem.isEmpty()) {
      basq::logError("Internal error in CImageBackupSourceObjectBuilder_DiskBased::buildSourceObjects: " + problem);
      throw basq::CError(problem);
    }
    // The first volume on a disk creates the object and later ones find it: two volumes on one
    // disk give one object and two addVolume calls. Each volume is placed at the start byte of its
    // single extent.
    P<CImageBackupFullDiskSourceVolume>* found = disks.find(paths[0]);
    if (!found) {
      disks.set(paths[0], new CImageBackupFullDiskSourceVolume(paths[0], m_storageSystem.get()));
      found = disks.find(paths[0]);
    }
    (*found)->addVolume(r.volume, r.snapshotVolume, static_cast<int64_t>(onDisk[0]->getStartBytes()));
  }
  // Disks are published only once every volume has passed its checks, so a rejected volume leaves
  // the output untouched. The output order is that of this map, not that of the volumes passed in.
  for (auto& [path, disk] : disks) {
    basq::TArray<P<slicer::CDiskExtent>> extents;
    m_storageSystem->getDiskMetaExtents(path, extents);
    for (const auto& e : extents)
      disk->addRawExtent(static_cast<int64_t>(e->getStartBytes()), static_cast<int64_t>(e->getLengthBytes()));
    out.add(disk);
  }
}

P<IImageBackupSourceObjectBuilder> CImageBackupSourceObjectBuilderFactory_DiskBased::createSourceObjectBuilder(
    IStorageSystem*) {
  throw basq::CNotImplementedError("CImageBackupSourceObjectBuilderFactory_DiskBased::createSourceObjectBuilder");
}

}  // namespace strx
