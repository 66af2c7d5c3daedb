#include "slicer/Partition.h"

#include <algorithm>
#include <utility>

namespace slicer {

CPartition::CPartition(uint64_t start, uint64_t length, uint64_t blockSize, PartitionFormat format, bool hidden,
                       basq::String osDisplayName, basq::String volumeFileSystem, basq::String volumeLabel,
                       basq::String volumeSerialNumber, const basq::String& volumeDevicePath)
    : CDiskExtent(start, length, blockSize, Partition),
      m_format(format),
      m_hidden(hidden),
      m_osDisplayName(std::move(osDisplayName)),
      m_volumeLabel(std::move(volumeLabel)),
      m_volumeFileSystem(std::move(volumeFileSystem)),
      m_volumeSerialNumber(std::move(volumeSerialNumber)),
      m_volumeDevicePath(volumeDevicePath) {}

CMBRPartition::CMBRPartition(uint64_t start, uint64_t length, uint64_t blockSize, uint8_t mbrType, bool boot,
                             basq::String osDisplayName, basq::String volumeFileSystem, basq::String volumeLabel,
                             basq::String volumeSerialNumber, const basq::String& volumeDevicePath)
    : CPartition(start, length, blockSize, MBR, isHiddenMBRType(mbrType), std::move(osDisplayName),
                 std::move(volumeFileSystem), std::move(volumeLabel), std::move(volumeSerialNumber), volumeDevicePath),
      m_mbrType(mbrType),
      m_boot(boot) {}

bool CMBRPartition::isContainerPartition() const { return m_mbrType == 0x05 || m_mbrType == 0x0F; }

bool CMBRPartition::isHiddenMBRType(uint8_t type) {
  static constexpr uint8_t kHidden[] = {0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E, 0x27, 0x3D,
                                        0x84, 0x8D, 0x8E, 0x90, 0x91, 0x92, 0x93, 0x97, 0x98,
                                        0x9A, 0x9B, 0xBB, 0xC2, 0xC3, 0xDD, 0xFE};
  return std::find(std::begin(kHidden), std::end(kHidden), type) != std::end(kHidden);
}

uint8_t CMBRPartition::getMBRTypeFromFileSystemString(const basq::String& fileSystem) {
  const basq::String name = fileSystem.Lower();
  static const std::pair<const char*, uint8_t> kTypes[] = {
      {"ntfs", 0x07}, {"fat", 0x0C}, {"fat32", 0x0C}, {"fat12", 0x01},
      {"fat16", 0x06}, {"exfat", 0x07}, {"fat64", 0x07},
  };
  for (const auto& [text, type] : kTypes)
    if (name == text) return type;
  return 0x83;  // the Linux type for every other name
}

CGPTPartition::CGPTPartition(uint64_t start, uint64_t length, uint64_t blockSize, basq::CUniqueID type, basq::String name,
                             uint64_t flags, basq::String osDisplayName, basq::String volumeFileSystem,
                             basq::String volumeLabel, basq::String volumeSerialNumber,
                             const basq::String& volumeDevicePath)
    : CPartition(start, length, blockSize, GPT, (flags & 1) != 0, std::move(osDisplayName), std::move(volumeFileSystem),
                 std::move(volumeLabel), std::move(volumeSerialNumber), volumeDevicePath),
      m_type(type),
      m_name(std::move(name)),
      m_flags(flags) {}

}  // namespace slicer
