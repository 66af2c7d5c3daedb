#pragma once
// The identity of a disk read from its first blocks, without building a
// table: the MBR disk signature or the GPT disk GUID, with the same text
// form the partition tables give. Nothing on the disk is validated.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/UniqueID.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTable.h"

namespace slicer {

class CDiskSignatureReader : public basq::CBase {
 public:
  // Reads from the stream's position, which is the disk's first byte.
  CDiskSignatureReader(basq::IInStream& stream, CPartition::PartitionFormat format, int32_t blockSize);
  // Opens the disk device for reading and reads from its byte 0.
  CDiskSignatureReader(const basq::String& devicePath, CPartition::PartitionFormat format, int32_t blockSize);
  CDiskSignatureReader(const CDiskSignatureReader& o) = default;

  uint32_t getMBRSignature() const { return m_mbrSignature; }
  basq::CUniqueID getGPTDiskID() const { return m_gptDiskID; }
  basq::String getDiskSignatureString() const { return m_signatureString; }

 protected:
  void construct(basq::IInStream& stream, CPartition::PartitionFormat format, int32_t blockSize);

 private:
  uint32_t m_mbrSignature = 0;
  basq::CUniqueID m_gptDiskID;
  basq::String m_signatureString;
};

}  // namespace slicer
