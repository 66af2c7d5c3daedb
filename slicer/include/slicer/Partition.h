#pragma once
// A partition: a disk extent of type Partition with the attributes of its
// table entry and of the volume that lies on it. The volume strings are
// empty when the reader knew no volume.

#include <cstdint>

#include "basq/String.h"
#include "slicer/DiskExtent.h"
#include "basq/UniqueID.h"

namespace slicer {

class CPartition : public CDiskExtent {
 public:
  enum PartitionFormat : int32_t { MBR = 0, GPT = 1 };

  // Note the order: file system before label.
  CPartition(uint64_t start, uint64_t length, uint64_t blockSize, PartitionFormat format, bool hidden,
             basq::String osDisplayName, basq::String volumeFileSystem, basq::String volumeLabel,
             basq::String volumeSerialNumber, const basq::String& volumeDevicePath);

  PartitionFormat getPartitionFormat() const { return m_format; }
  bool isHidden() const { return m_hidden; }
  basq::String getOSDisplayName() const { return m_osDisplayName; }
  basq::String getVolumeLabel() const { return m_volumeLabel; }
  basq::String getVolumeFileSystem() const { return m_volumeFileSystem; }
  basq::String getVolumeSerialNumber() const { return m_volumeSerialNumber; }
  basq::String getVolumeDevicePath() const { return m_volumeDevicePath; }

  // True for an extended-partition container.
  virtual bool isContainerPartition() const = 0;

 private:
  PartitionFormat m_format;
  bool m_hidden;
  basq::String m_osDisplayName;
  basq::String m_volumeLabel;
  basq::String m_volumeFileSystem;
  basq::String m_volumeSerialNumber;
  basq::String m_volumeDevicePath;
};

class CMBRPartition : public CPartition {
 public:
  CMBRPartition(uint64_t start, uint64_t length, uint64_t blockSize, uint8_t mbrType, bool boot,
                basq::String osDisplayName, basq::String volumeFileSystem, basq::String volumeLabel,
                basq::String volumeSerialNumber, const basq::String& volumeDevicePath);

  uint8_t getMBRType() const { return m_mbrType; }
  bool isBootPartition() const { return m_boot; }
  // Types 0x05 and 0x0F.
  bool isContainerPartition() const override;

  static bool isHiddenMBRType(uint8_t type);
  // The type byte for a partition that holds this file system (any case).
  static uint8_t getMBRTypeFromFileSystemString(const basq::String& fileSystem);

 private:
  uint8_t m_mbrType;
  bool m_boot;
};

class CGPTPartition : public CPartition {
 public:
  // Hidden when bit 0 of the attribute flags is set.
  CGPTPartition(uint64_t start, uint64_t length, uint64_t blockSize, basq::CUniqueID type, basq::String name,
                uint64_t flags, basq::String osDisplayName, basq::String volumeFileSystem, basq::String volumeLabel,
                basq::String volumeSerialNumber, const basq::String& volumeDevicePath);

  basq::CUniqueID getGPTType() const { return m_type; }
  basq::String getGPTName() const { return m_name; }
  uint64_t getGPTFlags() const { return m_flags; }
  bool isContainerPartition() const override { return false; }

 private:
  basq::CUniqueID m_type;
  basq::String m_name;
  uint64_t m_flags;
};

}  // namespace slicer
