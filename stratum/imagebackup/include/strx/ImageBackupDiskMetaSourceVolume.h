#pragma once
// One stretch of a disk outside all volumes (partition table, boot code,
// gaps) as a source of an image backup: read from the live disk into
// memory once, when the object is made, at most 50 MiB. Always auto-added
// by the builders; identified as "dm:" + start-length-signature, both
// numbers in sectors and hexadecimal.

#include <cstdint>

#include "basq/Buffer.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CImageBackupDiskMetaSourceVolume : public basq::CBase, public virtual IImageBackupSourceVolume {
 public:
  // 50 MiB: the stretch is held in memory, and a disk's metadata is far smaller.
  static constexpr int64_t kMaxDataSize = 52428800;

  // Throws CError for a stretch above the limit, and the storage system's
  // or the disk stream's error when the bytes cannot be read.
  CImageBackupDiskMetaSourceVolume(const basq::String& diskPath, int64_t startSector, int64_t sectorCount,
                                   int32_t sectorSize, IStorageSystem* storageSystem /* kept */, bool autoAdded);

  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>&) const override {}
  basq::String getID() const override { return m_sourceID; }
  bool getAutoAdded() const override { return m_autoAdded; }
  basq::String getFriendlyNameForPathComponent() const override { return m_friendlyName; }
  basq::String getShadowCopyID() const override { return basq::String(); }
  int64_t getVolumeSize() const override { return m_dataSize; }
  int64_t getVolumeLogicalSectorSize() const override { return m_sectorSize; }
  int64_t tryGetVolumeFreeSpace() const override { return 0; }
  basq::P<basq::IInStream> createStream() override;
  basq::P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override { return nullptr; }
  basq::P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override { return nullptr; }

  const basq::String& getDiskPath() const { return m_diskPath; }
  int64_t getStartSector() const { return m_startSector; }
  int64_t getSectorCount() const { return m_sectorCount; }

  // prefix + hex start + "-" + hex length + "-" + signature.
  static basq::String makeDiskExtentID(const basq::String& prefix, int64_t start, int64_t length,
                                       const basq::String& diskSignature);
  // The signature may hold hyphens and must not be empty. On false, start
  // and length are -1 and the signature empty.
  static bool tryParseDiskExtentID(const basq::String& id, const basq::String& prefix, int64_t& start,
                                   int64_t& length, basq::String& diskSignature);
  static basq::String makeDiskMetaID(int64_t startSector, int64_t sectorCount, const basq::String& diskSignature);
  static bool isDiskMetaID(const basq::String& id);
  static bool tryParseDiskMetaID(const basq::String& id, int64_t& startSector, int64_t& sectorCount,
                                 basq::String& diskSignature);

 private:
  basq::String m_diskPath;
  int64_t m_startSector;
  int64_t m_sectorCount;
  int32_t m_sectorSize;
  basq::P<IStorageSystem> m_storageSystem;
  int64_t m_dataSize;
  basq::String m_sourceID;
  basq::String m_friendlyName;
  basq::P<basq::TBuffer<unsigned char>> m_data;
  bool m_autoAdded;
};

}  // namespace strx
