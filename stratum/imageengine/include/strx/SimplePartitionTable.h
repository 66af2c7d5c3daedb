#pragma once
// The bytes around a volume that make it a whole virtual disk whose only
// partition is the volume: an MBR, or a GPT behind a protective MBR when the
// volume is too large for an MBR. Everything is derived from the arguments,
// identifiers included, so every revision of a volume gets the same disk.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "basq/UniqueID.h"

namespace strx {

class CSimplePartitionTable : public basq::CBase {
 public:
  // idText names the volume (its serial number text). The partition starts
  // where the byte at alignAnchorOffsetBytes inside it falls on an
  // alignBytes boundary of the disk (alignment 1 means one sector).
  CSimplePartitionTable(const basq::String& idText, int64_t sizeBytes, uint32_t sectorSize,
                        const basq::String& fileSystem, uint32_t alignBytes, uint32_t alignAnchorOffsetBytes);

  // Both buffers are shared by copies and never change after construction.
  basq::PC<basq::TBuffer<unsigned char>> getBeginData() const { return m_beginData; }
  basq::PC<basq::TBuffer<unsigned char>> getEndData() const { return m_endData; }
  int64_t getPartitionStartBytes() const { return static_cast<int64_t>(m_beginData->getUsed()); }
  // The volume size rounded up to whole sectors.
  int64_t getPartitionSizeBytes() const { return m_partitionSizeBytes; }

  static uint32_t deriveDiskIDFromString(const basq::String& text);
  static basq::CUniqueID deriveDiskIDGUIDFromString(const basq::String& text);
  static basq::CUniqueID derivePartitionIDGUIDFromString(const basq::String& text);

 protected:
  // A name-based (SHA-1, version 5) GUID of the text in the namespace.
  static basq::CUniqueID deriveGUIDFromString(const basq::CUniqueID& ns, const basq::String& text);

 private:
  basq::P<basq::TBuffer<unsigned char>> m_beginData;
  basq::P<basq::TBuffer<unsigned char>> m_endData;
  int64_t m_partitionSizeBytes = 0;
};

}  // namespace strx
