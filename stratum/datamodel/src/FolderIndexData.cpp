#include "strx/FolderIndexData.h"

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

void CFolderIndexData::load(basq::CDataInStream& in) {
  m_id = in.readString();
  m_containerType = static_cast<DataContainerType>(in.readUInt8());
  if (m_containerType != DataItemContainer && m_containerType != DataBatchContainer)
    throw CStreamFormatError("Invalid container type in folder index data reference",
                             CStreamFormatError::invalidContent);
  m_containerID = in.readString();
  if (m_containerType == DataBatchContainer) {
    m_size = in.readInt64();
    m_blockSize = in.readInt32();
    m_blockDigestID = static_cast<DigestID>(in.readUInt8());
    m_fullDigestID = static_cast<DigestID>(in.readUInt8());
    int32_t n = readCheckedCount(in, 1, "folder index data reference");
    m_fullDigestData.setUsed(static_cast<size_t>(n));
    if (n > 0) in.read(m_fullDigestData.data(), n);
    m_batchOffset = in.readInt32();
  } else {
    m_size = -1;
    m_blockSize = -1;
    m_blockDigestID = static_cast<DigestID>(-1);
    m_fullDigestID = static_cast<DigestID>(-1);
    m_fullDigestData.setUsed(0);
    m_batchOffset = -1;
  }
}

void CFolderIndexData::store(basq::CDataOutStream& out) const {
  out.writeString(m_id);
  out.writeUInt8(static_cast<uint8_t>(m_containerType));
  out.writeString(m_containerID);
  if (m_containerType != DataBatchContainer) return;
  if (m_fullDigestID == -1 || m_blockDigestID == -1)
    throw basq::CError("Internal error: at least one of the folder index data digest IDs is not set.");
  out.writeInt64(m_size);
  out.writeInt32(m_blockSize);
  out.writeUInt8(static_cast<uint8_t>(m_blockDigestID));
  out.writeUInt8(static_cast<uint8_t>(m_fullDigestID));
  out.writeInt32(static_cast<int32_t>(m_fullDigestData.size()));
  if (m_fullDigestData.size() > 0) out.write(m_fullDigestData.data(), static_cast<int64_t>(m_fullDigestData.size()));
  out.writeInt32(m_batchOffset);
}

}  // namespace strx
