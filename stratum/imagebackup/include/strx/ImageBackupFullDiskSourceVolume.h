#pragma once
// A whole disk as a source of an image backup: its metadata stretches read
// raw, its volumes read through their shadow copies, zeros in between, so
// the stream yields exactly the disk's size. Filled with addVolume and
// addRawExtent after construction, then only read. Identified as "fd:" +
// the disk's signature.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Volume.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CImageBackupFullDiskSourceVolume : public basq::CBase, public virtual IImageBackupSourceVolume {
 public:
  // A stretch of the disk with content, at byte `start`; its length is its
  // stream's.
  class CPart : public basq::CBase {
   public:
    explicit CPart(int64_t start) : m_start(start) {}
    int64_t getStart() const { return m_start; }
    virtual basq::P<basq::IInStream> createStream() = 0;

   private:
    int64_t m_start;
  };

  class CRawExtentPart : public CPart {
   public:
    CRawExtentPart(int64_t start, int64_t length, const basq::String& diskPath)
        : CPart(start), m_length(length), m_diskPath(diskPath) {}
    basq::P<basq::IInStream> createStream() override;

   private:
    int64_t m_length;
    basq::String m_diskPath;
  };

  class CVolumePart : public CPart {
   public:
    CVolumePart(int64_t start, const basq::CVolumePointer& volume, const basq::CVolumePointer& snapshotVolume)
        : CPart(start), m_volume(volume), m_snapshotVolume(snapshotVolume) {}
    basq::P<basq::IInStream> createStream() override;
    const basq::CVolumePointer& getVolume() const { return m_volume; }

   private:
    basq::CVolumePointer m_volume;
    basq::CVolumePointer m_snapshotVolume;
  };

  CImageBackupFullDiskSourceVolume(const basq::String& diskPath, IStorageSystem* storageSystem /* kept */);

  void addRawExtent(int64_t start, int64_t length);
  // Throws CImageBackupVolumeTypeUnsupportedError (and adds nothing) for a
  // volume that is not one stretch of one disk.
  void addVolume(const basq::CVolumePointer& volume, const basq::CVolumePointer& snapshotVolume, int64_t start);

  void getPointersToIncludedVolumes(basq::TArray<basq::CVolumePointer>& out) const override;
  basq::String getID() const override { return m_sourceID; }
  bool getAutoAdded() const override { return false; }
  basq::String getFriendlyNameForPathComponent() const override { return m_friendlyName; }
  basq::String getShadowCopyID() const override { return basq::String(); }
  int64_t getVolumeSize() const override { return m_diskSize; }
  int64_t getVolumeLogicalSectorSize() const override { return m_sectorSize; }
  int64_t tryGetVolumeFreeSpace() const override { return -1; }
  // Throws CError for overlapping parts or parts beyond the disk's end.
  basq::P<basq::IInStream> createStream() override;
  basq::P<IVolumeFreeSpaceAnalyzer> tryCreateFreeSpaceAnalyzer() override { return nullptr; }
  basq::P<IVolumeBadClusterAnalyzer> tryCreateBadClusterAnalyzer() override { return nullptr; }

  static basq::String makeFullDiskID(const basq::String& diskSignature);
  static bool isFullDiskID(const basq::String& id);
  static bool tryParseFullDiskID(const basq::String& id, basq::String& diskSignature);

 protected:
  static bool isPartBefore(const basq::P<CPart>& a, const basq::P<CPart>& b);

 private:
  void addPart(basq::P<CPart> part);

  basq::String m_diskPath;
  basq::P<IStorageSystem> m_storageSystem;
  basq::String m_diskSignature;
  int32_t m_sectorSize = -1;
  int64_t m_diskSize = -1;
  basq::String m_sourceID;
  basq::String m_friendlyName;
  basq::TArray<basq::P<CPart>> m_parts;  // sorted by start
};

}  // namespace strx
