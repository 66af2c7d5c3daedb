#include "strx/DataItemHeader.h"

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

void CDataItemHeader::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  int64_t lengthAt = out.getPosition();
  out.writeUInt32(0);
  out.writeUInt64(m_itemUniqueNum);
  out.writeInt32(m_partCount);
  out.writeInt32(m_firstPartWithBlockHashes);
  out.writeInt32(m_blockHashesStartOffset);
  out.writeInt64(m_payloadOffset);
  out.writeInt64(m_payloadSize);
  out.writeInt64(m_nonBasePayloadSize);
  out.writeString(m_baseDataItemID);
  out.writeInt32(static_cast<int32_t>(m_partPayloadSizes.size()));
  for (int64_t size : m_partPayloadSizes) out.writeInt64(size);
  int64_t end = out.getPosition();
  out.seek(lengthAt);
  out.writeUInt32(static_cast<uint32_t>(end - lengthAt));
  out.seek(end);
}

void CDataItemHeader::load(basq::CDataInStream& in, bool withPartPayloadSizes) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Internal error: unknown data item part header version.",
                             CStreamFormatError::unsupportedVersion);
  int64_t start = in.getPosition();
  uint32_t headerLength = in.readUInt32();
  m_itemUniqueNum = in.readUInt64();
  m_partCount = in.readInt32();
  m_firstPartWithBlockHashes = in.readInt32();
  m_blockHashesStartOffset = in.readInt32();
  m_payloadOffset = in.readInt64();
  m_payloadSize = in.readInt64();
  m_nonBasePayloadSize = in.readInt64();
  m_baseDataItemID = in.readString();
  m_partPayloadSizes.clear();
  if (!withPartPayloadSizes) return;
  int32_t n = readCheckedCount(in, 8, "data item part header");
  m_partPayloadSizes.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) m_partPayloadSizes.add(in.readInt64());
  if (in.getPosition() - start != static_cast<int64_t>(headerLength))
    throw basq::CError("Internal error: corrupted data item part header.", basq::String(), -1);
}

}  // namespace strx
