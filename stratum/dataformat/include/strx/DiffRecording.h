#pragma once
// A differ's pieces kept in memory, so that a stream read once can be
// written as a data item later, once the item's ID is known and the storage
// has answered. Only new bytes take memory (a piece equal to an old block
// keeps its place in the old data); beyond maxNewBytes the recording gives
// up and keeps nothing, and the stream must be diffed again from its source.
// Put a CDiffDataAnalyzer in front of it: the item's block hashes and
// digest come from that analyzer, not from the recording.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "strx/DiffDataSink.h"

namespace strx {

class CDiffRecording : public basq::CBase, public virtual IDiffDataSink {
 public:
  struct Piece {
    int64_t size = 0;
    // Into getNewBytes(); -1 for a piece equal to an old block.
    int64_t offset = -1;
    // The old block's start in the old data, for a piece equal to one.
    int64_t oldStart = -1;
  };

  CDiffRecording(int32_t preferredBlockSize, int64_t maxNewBytes);

  void blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                   const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                   const CBackupDataInfo* oldInfo) override;
  int32_t getPreferredBlockSize() const override { return m_preferredBlockSize; }
  void finish() override { m_finished = true; }

  // Finished and within its limit.
  bool isComplete() const { return m_finished && !m_gaveUp; }
  const std::vector<Piece>& getPieces() const { return m_pieces; }
  const basq::TBuffer<unsigned char>& getNewBytes() const { return m_newBytes; }

 private:
  int32_t m_preferredBlockSize;
  int64_t m_maxNewBytes;
  int64_t m_nextStart = 0;
  bool m_finished = false;
  bool m_gaveUp = false;
  basq::TBuffer<unsigned char> m_newBytes;
  std::vector<Piece> m_pieces;
};

}  // namespace strx
