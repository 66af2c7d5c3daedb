#pragma once
// The receiver of a differ's results: the new content as consecutive
// pieces in content order, each new bytes or bytes equal to a block of the
// old data, then finish.

#include <cstdint>

#include "basq/Base.h"

namespace strx {

class CBackupDataBlockInfo;
class CBackupDataInfo;

// The largest block size the delta engine takes (256 MiB, for streams of
// over 100 TiB at the default digest memory); the differ's ring holds twice
// that. Stored states that name a larger one are refused before anything
// is sized for them.
constexpr int64_t kMaxDiffBlockSize = int64_t(1) << 28;

class IDiffDataSink : public virtual basq::IBase {
 public:
  // The piece's bytes always come, as data1 (len1 bytes) then data2 (len2
  // bytes, 0 when contiguous), len1 + len2 == size. oldBlock is the old
  // block the bytes equal, null for new data; oldInfo describes the old
  // data it belongs to.
  virtual void blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                           const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                           const CBackupDataInfo* oldInfo) = 0;
  // The block size in which the sink wants data when there is no old data.
  virtual int32_t getPreferredBlockSize() const = 0;
  virtual void finish() = 0;
};

// What blockDiffed takes for bytes in one piece, and for new data that
// equals no old block.
inline constexpr const unsigned char* kNoSecondPiece = nullptr;
inline constexpr const CBackupDataBlockInfo* kNoOldBlock = nullptr;
inline constexpr const CBackupDataInfo* kNoOldInfo = nullptr;

}  // namespace strx
