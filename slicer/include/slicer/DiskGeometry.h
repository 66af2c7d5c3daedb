#pragma once
// The size of a physical disk: how many blocks, and how large a block is
// (the logical sector size). Bytes = length x block size.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileStream.h"
#include "basq/String.h"

namespace slicer {

class CDiskGeometry : public basq::CBase {
 public:
  CDiskGeometry(uint64_t length, uint64_t blockSize) : m_length(length), m_blockSize(blockSize) {}
  CDiskGeometry(const CDiskGeometry& o) = default;
  CDiskGeometry& operator=(const CDiskGeometry& o) = default;

  uint64_t getLength() const { return m_length; }
  uint64_t getBlockSize() const { return m_blockSize; }

  // The geometry Windows reports for a disk device path such as
  // "\\.\PhysicalDrive0".
  static basq::P<CDiskGeometry> readFromDisk(const basq::String& devicePath);
  // The same for a disk already open.
  static basq::P<CDiskGeometry> readFromHandle(basq::CWindowsFileHandle& handle);

 private:
  uint64_t m_length;
  uint64_t m_blockSize;
};

}  // namespace slicer
