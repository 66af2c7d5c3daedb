#pragma once
// What the differ knows of a stream's old version: per block its start,
// size, weak checksum and strong digest. Full-size blocks sit in a hash
// multimap keyed by the weak checksum, where blocks of equal checksum keep
// the order they were added in (ascending start); a last block shorter
// than the block size is kept apart as the tail.
//
// Block info record: int32 version 1, uint32 checksum, int32 n, n digest
// bytes, int64 start, int64 size.
// Data info record: int32 version 1, int32 n, n bytes full digest, string
// full digest type, int64 block size, string block digest type, string
// checksum type, int32 m, m block infos, bool has tail, tail block info.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/HashMap.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CBackupDataBlockInfo : public basq::CBase {
 public:
  CBackupDataBlockInfo() = default;
  explicit CBackupDataBlockInfo(basq::CDataInStream* in) { load(*in); }
  CBackupDataBlockInfo(const CBackupDataBlockInfo& o)
      : basq::CBase(), m_rollingCheckSum(o.m_rollingCheckSum), m_digest(o.m_digest), m_start(o.m_start),
        m_size(o.m_size) {}
  CBackupDataBlockInfo(CBackupDataBlockInfo&& o) noexcept
      : basq::CBase(), m_rollingCheckSum(o.m_rollingCheckSum), m_digest(std::move(o.m_digest)), m_start(o.m_start),
        m_size(o.m_size) {}
  CBackupDataBlockInfo& operator=(const CBackupDataBlockInfo& o);
  CBackupDataBlockInfo& operator=(CBackupDataBlockInfo&& o) noexcept;

  uint32_t getRollingCheckSum() const { return m_rollingCheckSum; }
  void setRollingCheckSum(uint32_t v) { m_rollingCheckSum = v; }
  basq::TBuffer<unsigned char>& getDigestData() { return m_digest; }
  const basq::TBuffer<unsigned char>& getDigestData() const { return m_digest; }
  int64_t getStart() const { return m_start; }
  void setStart(int64_t v) { m_start = v; }
  int64_t getSize() const { return m_size; }
  void setSize(int64_t v) { m_size = v; }

  // A digest length that the rest of the stream cannot hold, or a negative
  // start or size, is refused before anything is sized.
  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  bool operator==(const CBackupDataBlockInfo& o) const {
    return m_rollingCheckSum == o.m_rollingCheckSum && m_start == o.m_start && m_size == o.m_size &&
           m_digest == o.m_digest;
  }
  bool operator!=(const CBackupDataBlockInfo& o) const { return !(*this == o); }

 private:
  uint32_t m_rollingCheckSum = 0;
  basq::TBuffer<unsigned char> m_digest;
  int64_t m_start = 0;
  int64_t m_size = 0;
};

class CBackupDataInfo : public basq::CBase {
 public:
  using BlockMap = basq::THashMultiMap<uint32_t, CBackupDataBlockInfo, basq::THashKeyOps<uint32_t>>;

  CBackupDataInfo() = default;
  explicit CBackupDataInfo(basq::CDataInStream* in);
  // The copy shares the tail block object.
  CBackupDataInfo(const CBackupDataInfo& o);
  // The source keeps an empty map.
  CBackupDataInfo(CBackupDataInfo&& o) noexcept;
  CBackupDataInfo& operator=(const CBackupDataInfo&) = delete;

  basq::TBuffer<unsigned char>& getFullDigest() { return m_fullDigest; }
  const basq::TBuffer<unsigned char>& getFullDigest() const { return m_fullDigest; }
  basq::String getFullDigestTypeID() const { return m_fullDigestTypeID; }
  void setFullDigestTypeID(const basq::String& v) { m_fullDigestTypeID = v; }
  int64_t getBlockSize() const { return m_blockSize; }
  void setBlockSize(int64_t v) { m_blockSize = v; }
  const basq::String& getBlockDigestTypeID() const { return m_blockDigestTypeID; }
  void setBlockDigestTypeID(const basq::String& v) { m_blockDigestTypeID = v; }
  const basq::String& getRollingCheckSumTypeID() const { return m_rollingCheckSumTypeID; }
  void setRollingCheckSumTypeID(const basq::String& v) { m_rollingCheckSumTypeID = v; }
  BlockMap& getFullSizeBlockMap() { return m_fullSizeBlocks; }
  const BlockMap& getFullSizeBlockMap() const { return m_fullSizeBlocks; }
  basq::P<CBackupDataBlockInfo> getTailFragmentBlockInfo() const { return m_tail; }
  void setTailFragmentBlockInfo(CBackupDataBlockInfo* tail) { m_tail = tail; }

  void store(basq::CDataOutStream& out) const;

 private:
  void load(basq::CDataInStream& in);

  basq::TBuffer<unsigned char> m_fullDigest;
  basq::String m_fullDigestTypeID;
  int64_t m_blockSize = -1;
  basq::String m_blockDigestTypeID;
  basq::String m_rollingCheckSumTypeID;
  BlockMap m_fullSizeBlocks;
  basq::P<CBackupDataBlockInfo> m_tail;
};

}  // namespace strx
