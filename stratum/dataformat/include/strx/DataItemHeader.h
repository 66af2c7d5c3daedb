#pragma once
// The header at the start of every head and part file of a data item:
//   uint8 version 1, uint32 header length (from this field to the header's
//   end), uint64 item unique number, int32 part count, int32 first part with
//   block hashes, int32 block hashes start offset, int64 payload offset,
//   int64 payload size, int64 non-base payload size, string base data item
//   ID, int32 n and n int64 part payload sizes (head only).

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CDataItemHeader : public basq::CBase {
 public:
  uint64_t getItemUniqueNum() const { return m_itemUniqueNum; }
  void setItemUniqueNum(uint64_t v) { m_itemUniqueNum = v; }
  int32_t getPartCount() const { return m_partCount; }
  void setPartCount(int32_t v) { m_partCount = v; }
  int32_t getFirstPartWithBlockHashes() const { return m_firstPartWithBlockHashes; }
  void setFirstPartWithBlockHashes(int32_t v) { m_firstPartWithBlockHashes = v; }
  int32_t getBlockHashesStartOffset() const { return m_blockHashesStartOffset; }
  void setBlockHashesStartOffset(int32_t v) { m_blockHashesStartOffset = v; }
  int64_t getPayloadOffset() const { return m_payloadOffset; }
  void setPayloadOffset(int64_t v) { m_payloadOffset = v; }
  int64_t getPayloadSize() const { return m_payloadSize; }
  void setPayloadSize(int64_t v) { m_payloadSize = v; }
  int64_t getNonBasePayloadSize() const { return m_nonBasePayloadSize; }
  void setNonBasePayloadSize(int64_t v) { m_nonBasePayloadSize = v; }
  const basq::String& getBaseDataItemID() const { return m_baseDataItemID; }
  void setBaseDataItemID(const basq::String& id) { m_baseDataItemID = id; }
  basq::TArray<int64_t>& getPartPayloadSizes() { return m_partPayloadSizes; }
  const basq::TArray<int64_t>& getPartPayloadSizes() const { return m_partPayloadSizes; }

  void store(basq::CDataOutStream& out) const;
  // Without part payload sizes the stream stops behind the base ID and the
  // length field is not compared. Counts are checked against the bytes left.
  void load(basq::CDataInStream& in, bool withPartPayloadSizes);

  // Enough bytes for fields 1 to 10 of any header: a first read of this size needs no second.
  static int getWorstCaseSizeWithoutPayloadSizes() { return 1024; }

 private:
  uint64_t m_itemUniqueNum = 0;
  int32_t m_partCount = -1;
  int32_t m_firstPartWithBlockHashes = -1;
  int32_t m_blockHashesStartOffset = -1;
  int64_t m_payloadOffset = -1;
  int64_t m_payloadSize = -1;
  int64_t m_nonBasePayloadSize = -1;
  basq::String m_baseDataItemID;
  basq::TArray<int64_t> m_partPayloadSizes;
};

}  // namespace strx
