#pragma once
// The storage of a machine: disks with their partitions and metadata
// stretches, volumes with the disk stretches they lie on. Arrays hold
// references, so copies share their element records.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "basq/Volume.h"

class wxXmlNode;

namespace strx {

class CDiskExtentInfo : public basq::CBase {
 public:
  // The signature is cleaned of characters that cannot be shown.
  CDiskExtentInfo(int64_t start, int64_t size, const basq::String& diskSignature, const basq::String& diskDevicePath);
  CDiskExtentInfo(const CDiskExtentInfo& o) = default;
  CDiskExtentInfo& operator=(const CDiskExtentInfo& o) = default;

  static basq::P<CDiskExtentInfo> fromXML(const wxXmlNode* node);
  // A new "disk-extent" element, owned by the caller.
  wxXmlNode* toXMLNode() const;

  int64_t getStartBytes() const { return m_start; }
  void setStartBytes(int64_t v) { m_start = v; }
  int64_t getSizeBytes() const { return m_size; }
  void setSizeBytes(int64_t v) { m_size = v; }
  const basq::String& getDiskSignature() const { return m_diskSignature; }
  void setDiskSignature(const basq::String& v) { m_diskSignature = v; }
  const basq::String& getDiskDevicePath() const { return m_diskDevicePath; }
  void setDiskDevicePath(const basq::String& v) { m_diskDevicePath = v; }

 private:
  int64_t m_start;
  int64_t m_size;
  basq::String m_diskSignature;
  basq::String m_diskDevicePath;
};

class CPartitionInfo : public basq::CBase {
 public:
  // MBR fields are -1 for a GPT partition, GPT fields empty or -1 for an
  // MBR one. The GPT texts are cleaned.
  CPartitionInfo(int64_t start, int64_t size, int32_t hidden, int32_t mbrType, int32_t mbrBoot,
                 const basq::String& gptName, const basq::String& gptType, int64_t gptFlags);
  CPartitionInfo(const CPartitionInfo& o) = default;
  CPartitionInfo& operator=(const CPartitionInfo& o) = default;

  static basq::P<CPartitionInfo> fromXML(const wxXmlNode* node);
  wxXmlNode* toXMLNode() const;

  int64_t getStartBytes() const { return m_start; }
  void setStartBytes(int64_t v) { m_start = v; }
  int64_t getSizeBytes() const { return m_size; }
  void setSizeBytes(int64_t v) { m_size = v; }
  int32_t getHidden() const { return m_hidden; }
  int32_t getMBRType() const { return m_mbrType; }
  int32_t getMBRBoot() const { return m_mbrBoot; }
  const basq::String& getGPTName() const { return m_gptName; }
  const basq::String& getGPTType() const { return m_gptType; }
  int64_t getGPTFlags() const { return m_gptFlags; }

 private:
  int64_t m_start;
  int64_t m_size;
  int32_t m_hidden;
  int32_t m_mbrType;
  int32_t m_mbrBoot;
  basq::String m_gptName;
  basq::String m_gptType;
  int64_t m_gptFlags;
};

class CDiskInfo : public basq::CBase {
 public:
  CDiskInfo(const basq::String& signature, int64_t size, int32_t sectorSize, const basq::String& devicePath)
      : m_signature(signature), m_size(size), m_sectorSize(sectorSize), m_devicePath(devicePath) {}
  CDiskInfo(const CDiskInfo& o) = default;
  CDiskInfo& operator=(const CDiskInfo& o) = default;

  // The disk's size, sector size, partitions and partitioning sectors, as
  // its partition table and geometry give them now.
  static basq::P<CDiskInfo> fromSystem(const basq::String& diskPath);
  static basq::P<CDiskInfo> fromXML(const wxXmlNode* node);
  wxXmlNode* toXMLNode() const;

  const basq::String& getSignature() const { return m_signature; }
  void setSignature(const basq::String& v) { m_signature = v; }
  int64_t getSizeBytes() const { return m_size; }
  void setSizeBytes(int64_t v) { m_size = v; }
  int32_t getSectorSizeBytes() const { return m_sectorSize; }
  void setSectorSizeBytes(int32_t v) { m_sectorSize = v; }
  const basq::String& getDevicePath() const { return m_devicePath; }
  void setDevicePath(const basq::String& v) { m_devicePath = v; }
  basq::TArray<basq::P<CPartitionInfo>>& getPartitions() { return m_partitions; }
  const basq::TArray<basq::P<CPartitionInfo>>& getPartitions() const { return m_partitions; }
  basq::TArray<basq::P<CDiskExtentInfo>>& getMetaExtents() { return m_metaExtents; }
  const basq::TArray<basq::P<CDiskExtentInfo>>& getMetaExtents() const { return m_metaExtents; }

 private:
  basq::String m_signature;
  int64_t m_size;
  int32_t m_sectorSize;
  basq::String m_devicePath;
  basq::TArray<basq::P<CPartitionInfo>> m_partitions;
  basq::TArray<basq::P<CDiskExtentInfo>> m_metaExtents;
};

// Numbers and flags hold -1 where the system could not tell.
class CVolumeInfo : public basq::CBase {
 public:
  // Refuses an empty ID; ID, file system and label are cleaned.
  CVolumeInfo(const basq::String& id, int64_t size, const basq::String& fileSystem, const basq::String& label,
              int32_t clusterSize, int64_t totalSpace, int64_t freeSpace, int32_t simplePartitionVolume,
              int32_t probablyLocal, int32_t probablyFixedMedium, int32_t probablyOpticalDisc,
              int32_t probablyInternal, int32_t probablyBootCodeOnly, int32_t lockedWithBitLocker);
  CVolumeInfo(const CVolumeInfo& o) = default;
  CVolumeInfo& operator=(const CVolumeInfo& o) = default;

  // Every property read on its own: one that cannot be had keeps -1 (or
  // empty), and the record is still made.
  static basq::P<CVolumeInfo> fromSystem(const basq::COnDemandVolumeInfo& info);
  static basq::P<CVolumeInfo> fromXML(const wxXmlNode* node);
  wxXmlNode* toXMLNode() const;
  // The shortest mount point, the first of equally short ones; empty when
  // there is none.
  basq::String getBestMountPoint() const;

  const basq::String& getID() const { return m_id; }
  void setID(const basq::String& v);
  const basq::String& getFileSystem() const { return m_fileSystem; }
  void setFileSystem(const basq::String& v);
  const basq::String& getLabel() const { return m_label; }
  void setLabel(const basq::String& v);
  int64_t getSizeBytes() const { return m_size; }
  void setSizeBytes(int64_t v) { m_size = v; }
  int32_t getClusterSizeBytes() const { return m_clusterSize; }
  void setClusterSizeBytes(int32_t v) { m_clusterSize = v; }
  int64_t getTotalSpaceBytes() const { return m_totalSpace; }
  void setTotalSpaceBytes(int64_t v) { m_totalSpace = v; }
  int64_t getFreeSpaceBytes() const { return m_freeSpace; }
  int32_t getSimplePartitionVolume() const { return m_simplePartitionVolume; }
  int32_t getProbablyLocal() const { return m_probablyLocal; }
  int32_t getProbablyFixedMedium() const { return m_probablyFixedMedium; }
  int32_t getProbablyBootCodeOnly() const { return m_probablyBootCodeOnly; }
  int32_t getProbablyOpticalDisc() const { return m_probablyOpticalDisc; }
  int32_t getProbablyInternal() const { return m_probablyInternal; }
  int32_t getLockedWithBitLocker() const { return m_lockedWithBitLocker; }
  basq::TArray<basq::String>& getMountPoints() { return m_mountPoints; }
  const basq::TArray<basq::String>& getMountPoints() const { return m_mountPoints; }
  basq::TArray<basq::P<CDiskExtentInfo>>& getDiskExtents() { return m_diskExtents; }
  const basq::TArray<basq::P<CDiskExtentInfo>>& getDiskExtents() const { return m_diskExtents; }

 private:
  basq::String m_id;
  basq::String m_fileSystem;
  basq::String m_label;
  int64_t m_size;
  int32_t m_clusterSize;
  int64_t m_totalSpace;
  int64_t m_freeSpace;
  int32_t m_simplePartitionVolume;
  int32_t m_probablyLocal;
  int32_t m_probablyFixedMedium;
  int32_t m_probablyBootCodeOnly;
  int32_t m_probablyOpticalDisc;
  int32_t m_probablyInternal;
  int32_t m_lockedWithBitLocker;
  basq::TArray<basq::String> m_mountPoints;
  basq::TArray<basq::P<CDiskExtentInfo>> m_diskExtents;
};

class CStorageSystemInfo : public basq::CBase {
 public:
  CStorageSystemInfo() = default;
  CStorageSystemInfo(const CStorageSystemInfo& o) = default;
  CStorageSystemInfo& operator=(const CStorageSystemInfo& o) = default;

  // Every disk and volume of the machine; one that cannot be read is left out.
  static basq::P<CStorageSystemInfo> fromSystem();
  // The volumes and the disks they lie on; the first failure ends the call.
  static basq::P<CStorageSystemInfo> fromVolumes(const basq::TArray<basq::CVolumePointer>& volumes);
  // A "storage-system" element's children.
  static basq::P<CStorageSystemInfo> fromXML(const wxXmlNode* root);
  wxXmlNode* toXMLNode() const;
  // The file as storeInXMLFile writes it, at most kMaxXMLFileBytes: a
  // layout of many disks is some KiB, and more is refused unread.
  static constexpr int64_t kMaxXMLFileBytes = int64_t(16) << 20;
  static basq::P<CStorageSystemInfo> loadFromXMLFile(basq::IFileSystem* fs, const basq::CURI& uri);
  void storeInXMLFile(basq::IFileSystem* fs, const basq::CURI& uri) const;

  // False (and nothing added) when the disk or volume cannot be read.
  bool tryAddDiskInfo(const basq::String& diskPath);
  bool tryAddVolumeInfo(const basq::COnDemandVolumeInfo& info);
  bool tryAddVolumeInfo(const basq::CVolumeID& volume);

  // The first exact match, or null.
  basq::P<CDiskInfo> findDiskBySignature(const basq::String& signature) const;
  basq::P<CVolumeInfo> findVolumeByID(const basq::String& id) const;

  basq::TArray<basq::P<CDiskInfo>>& getDisks() { return m_disks; }
  const basq::TArray<basq::P<CDiskInfo>>& getDisks() const { return m_disks; }
  basq::TArray<basq::P<CVolumeInfo>>& getVolumes() { return m_volumes; }
  const basq::TArray<basq::P<CVolumeInfo>>& getVolumes() const { return m_volumes; }

 private:
  basq::TArray<basq::P<CDiskInfo>> m_disks;
  basq::TArray<basq::P<CVolumeInfo>> m_volumes;
};

}  // namespace strx
