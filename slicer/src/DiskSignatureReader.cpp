#include "slicer/DiskSignatureReader.h"

#include "AlignedRead.h"
#include "DeviceAccess.h"
#include "basq/DiskStream.h"
#include "basq/Error.h"

namespace slicer {

CDiskSignatureReader::CDiskSignatureReader(basq::IInStream& stream, CPartition::PartitionFormat format,
                                           int32_t blockSize) {
  construct(stream, format, blockSize);
}

CDiskSignatureReader::CDiskSignatureReader(const basq::String& devicePath, CPartition::PartitionFormat format,
                                           int32_t blockSize) {
  basq::P<basq::IIOStream> stream(new basq::CDiskStream(devicePath, basq::IIOStream::accessRead, true));
  construct(*stream, format, blockSize);
}

void CDiskSignatureReader::construct(basq::IInStream& stream, CPartition::PartitionFormat format, int32_t blockSize) {
  m_mbrSignature = 0;
  m_gptDiskID = basq::CUniqueID();
  int64_t amount;
  if (format == CPartition::MBR) {
    amount = blockSize;
  } else if (format == CPartition::GPT) {
    amount = 2 * int64_t(blockSize);
  } else {
    throw basq::CInvalidArgError("CDiskSignatureReader::construct",
                                 "Unsupported partitionTableFormat: " + basq::toString(static_cast<int>(format)));
  }
  // The fields read lie within the first two blocks, and a block is at least 512 bytes.
  if (blockSize < 512)
    throw basq::CInvalidArgError("CDiskSignatureReader::construct", "block size below 512 bytes",
                                 basq::CProps{{"blockSize", basq::toString(blockSize)}});
  basq::TBuffer<unsigned char> data;
  readAlignedInto(stream, data, amount);
  if (format == CPartition::MBR) {
    m_mbrSignature = loadLE32(data.getData() + 440);
    m_signatureString = formatMBRDiskSignature(m_mbrSignature);
  } else {
    m_gptDiskID.initFromBytesLittleEndian(data.getData() + blockSize + 56);
    m_signatureString = m_gptDiskID.toString();
  }
}

}  // namespace slicer
