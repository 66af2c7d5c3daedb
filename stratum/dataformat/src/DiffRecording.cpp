/*
 * Keeps the pieces of a diff, in stream order, as a compact record in which an old block is held
 * by its start in the old data and new data by its offset in one growing buffer, until the new
 * bytes would pass the limit and the record is dropped.
 */
#include "strx/DiffRecording.h"

#include "basq/Error.h"
#include "strx/BackupDataInfo.h"

namespace strx {

CDiffRecording::CDiffRecording(int32_t preferredBlockSize, int64_t maxNewBytes)
    : m_preferredBlockSize(preferredBlockSize), m_maxNewBytes(maxNewBytes) {
  if (preferredBlockSize <= 0 || preferredBlockSize > kMaxDiffBlockSize)
    throw basq::CInvalidArgError("CDiffRecording::CDiffRecording", "block size out of range");
}

void CDiffRecording::blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                                 const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                                 const CBackupDataInfo*) {
  if (m_finished) throw basq::CBadStateError("CDiffRecording: a piece after finish.");
  if (newStart != m_nextStart || len1 < 0 || len2 < 0 || size != int64_t(len1) + len2)
    throw basq::CInvalidArgError("CDiffRecording::blockDiffed", "pieces must follow each other and carry their bytes");
  m_nextStart += size;
  // Order and sizes are still checked after giving up, but nothing is kept.
  if (m_gaveUp) return;
  Piece piece;
  piece.size = size;
  if (oldBlock) {
    piece.oldStart = oldBlock->getStart();
  } else {
    // Reaching the limit exactly still fits: with a limit of 10 and 6 bytes held, 4 more are kept
    // and 5 are not.
    if (int64_t(m_newBytes.getUsed()) + size > m_maxNewBytes) {
      m_gaveUp = true;
      m_newBytes = basq::TBuffer<unsigned char>();
      m_pieces = std::vector<Piece>();
      return;
    }
    piece.offset = int64_t(m_newBytes.getUsed());
    m_newBytes.append(data1, size_t(len1));
    if (len2 > 0) m_newBytes.append(data2, size_t(len2));
  }
  m_pieces.push_back(piece);
}

}  // namespace strx
