#pragma once
// One volume of the machine as a source of an image backup: read through
// its shadow copy and presented as a small virtual disk, byte for byte the
// synthetic partition table's begin data, the volume's bytes, zeros up to
// the partition's end, and the table's end data. All probing happens in
// the constructor; afterwards the object is only read, and every stream
// or analyzer it makes is new.
//
// Source-object identifiers: a volume ID's own text; "niv:" + start-length-
// signature for a volume without an ID, named by its one stretch on its
// disk; "dm:" for a disk's metadata and "fd:" for a whole disk
// (ImageBackupDiskMetaSourceVolume.h, ImageBackupFullDiskSourceVolume.h).

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Volume.h"
#include "strx/SimplePartitionTable.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CImageBackupSourceVolume : public basq::CBase, public virtual IImageBackupSourceVolume {
 public:
  // snapshotVolume is what is read: the shadow copy, or volume itself when
  // read live (shadowCopyID empty then). Throws
  // CImageBackupVolumeTypeUnsupportedError for a volume that is not one
  // stretch of one disk, and CError for a reserved ID form, an unusable
  // extent list, a failing size query or a misaligned partition.
  CImageBackupSourceVolume(const basq::CVolumePointer& volume, bool autoAdded,
                           const basq::CVolumePointer& snapshotVolume, const basq::String& shadowCopyID,
                           IStorageSystem* storageSystem /* kept */);

  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>& out) const override;
  basq::String getID() const override { return m_sourceID; }
  bool getAutoAdded() const override { return m_autoAdded; }
  basq::String getFriendlyNameForPathComponent() const override { return m_friendlyName; }
  basq::String getShadowCopyID() const override { return m_shadowCopyID; }
  int64_t getVolumeSize() const override;
  int64_t getVolumeLogicalSectorSize() const override { return m_logicalSectorSize; }
  // -1 when the query failed.
  int64_t tryGetVolumeFreeSpace() const override { return m_freeSpace; }
  basq::P<basq::IInStream> createStream() override;
  // Null without a known cluster geometry, or when the reader disagrees
  // with it (logged); the backup then reads every cluster.
  basq::P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override;
  basq::P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override;

  // Drive roots win, then the shortest, then the lowest; "C:\" gives "C".
  static basq::String getFriendlyNameForPathComponentFromMountPoints(const basq::TArray<CWindowsPath>& mountPoints);
  static basq::String makeNonIDVolumeSourceID(int64_t start, int64_t length, const basq::String& diskSignature);
  static bool isNonIDVolumeSourceID(const basq::String& id);
  static bool tryParseNonIDVolumeSourceID(const basq::String& id, int64_t& start, int64_t& length,
                                          basq::String& diskSignature);

  // What the constructor found; for the image backuper's logs and tests.
  int64_t getRawVolumeSize() const { return m_volumeSize; }
  int64_t getPartitionStart() const { return m_partitionStart; }
  int64_t getTailAreaSize() const { return m_tailAreaSize; }
  bool usesUsedClusterMask() const { return m_useUsedClusterMask; }
  int64_t getFirstClusterOffset() const { return m_firstClusterOffset; }
  int64_t getClusterSize() const { return m_clusterSize; }
  basq::P<CSimplePartitionTable> getPartitionTable() const { return m_partitionTable; }

 private:
  // Steps of the construction that decide one value each.
  basq::String sourceIDOf(const basq::String& volumeText) const;
  basq::String virtualDiskIDText(const basq::String& volumeText) const;
  // Sets the cluster fields and the tail area, and the partition's
  // alignment and its anchor offset.
  void probeClusterGeometry(const basq::String& volumeText, int64_t& align, int64_t& anchor);

  basq::CVolumePointer m_volume;
  basq::CVolumePointer m_snapshotVolume;
  basq::P<IStorageSystem> m_storageSystem;
  basq::String m_sourceID;
  basq::String m_friendlyName;
  int64_t m_volumeSize = 0;
  int32_t m_logicalSectorSize = 0;
  int64_t m_freeSpace = -1;
  int64_t m_partitionSize = 0;
  int64_t m_partitionStart = 0;
  basq::P<CSimplePartitionTable> m_partitionTable;
  basq::P<basq::TBuffer<unsigned char>> m_tailFill;  // null when the partition is the volume's size
  bool m_useUsedClusterMask = false;
  int64_t m_firstClusterOffset = 0;
  int64_t m_clusterSize = 0;
  bool m_autoAdded;
  int64_t m_tailAreaSize = -1;
  basq::String m_shadowCopyID;
};

}  // namespace strx
