/*
 * Describes where one stream's data is found: the container type says which sort of container
 * holds it and the container ID names that container. Size, block size, digests and offset
 * complete the description for a stretch of a batch. The record is passive: its setters check
 * nothing and do not touch each other's fields, so whoever fills it must keep the type and the
 * batch fields in step.
 */
#pragma once
// Where the stored data of one data stream of a folder index entry lies: a
// data item of its own, or a stretch of a data batch.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "strx/EngineEnums.h"

namespace strx {

// Counting starts at 1, so a zeroed value is neither kind.
enum DataContainerType : int32_t { DataItemContainer = 1, DataBatchContainer = 2 };

class CFolderIndexData : public basq::CBase {
 public:
  CFolderIndexData() = default;
  CFolderIndexData(const CFolderIndexData& o) = default;
  CFolderIndexData(CFolderIndexData&& o) = default;
  CFolderIndexData& operator=(const CFolderIndexData& o) = default;
  CFolderIndexData& operator=(CFolderIndexData&& o) = default;

  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  const basq::String& getID() const { return m_id; }
  void setID(const basq::String& id) { m_id = id; }
  DataContainerType getContainerType() const { return m_containerType; }
  void setContainerType(DataContainerType type) { m_containerType = type; }
  const basq::String& getContainerID() const { return m_containerID; }
  void setContainerID(const basq::String& id) { m_containerID = id; }
  int64_t getSize_Batch() const { return m_size; }
  void setSize_Batch(int64_t size) { m_size = size; }
  int32_t getBlockSize_Batch() const { return m_blockSize; }
  void setBlockSize_Batch(int32_t size) { m_blockSize = size; }
  // Hands out the buffer itself, since there is no setter: callers fill it in place, and the
  // reference is good only while this object lives.
  basq::TBuffer<unsigned char>& getFullDigestData_Batch() { return m_fullDigestData; }
  const basq::TBuffer<unsigned char>& getFullDigestData_Batch() const { return m_fullDigestData; }
  DigestID getFullDigestID_Batch() const { return m_fullDigestID; }
  void setFullDigestID_Batch(DigestID id) { m_fullDigestID = id; }
  DigestID getBlockDigestID_Batch() const { return m_blockDigestID; }
  void setBlockDigestID_Batch(DigestID id) { m_blockDigestID = id; }
  // A signed 32-bit offset reaches 2147483647, so a stretch must begin below 2 GiB in its batch,
  // although its size has 64 bits.
  int32_t getBatchOffset() const { return m_batchOffset; }
  void setBatchOffset(int32_t offset) { m_batchOffset = offset; }

 private:
  basq::String m_id;
  DataContainerType m_containerType = DataItemContainer;
  basq::String m_containerID;
  // -1 stands for not set, because 0 is a real size for an empty stream.
  int64_t m_size = -1;
  int32_t m_blockSize = -1;
  basq::TBuffer<unsigned char> m_fullDigestData;
  DigestID m_fullDigestID = static_cast<DigestID>(-1);
  DigestID m_blockDigestID = static_cast<DigestID>(-1);
  // Here too 0 is a real value, the very start of a batch, so unset needs -1.
  int32_t m_batchOffset = -1;
};

}  // namespace strx
