#include "slicer/DiskExtent.h"

namespace slicer {

CDiskExtent::CDiskExtent(uint64_t start, uint64_t length, uint64_t blockSize, ExtentType type)
    : m_type(type), m_start(start), m_length(length), m_blockSize(blockSize) {}

bool CDiskExtent::contains(const CDiskExtent* other) const {
  return other->getStartBytes() >= getStartBytes() && other->getEndBytes() <= getEndBytes();
}

CDiskExtentSetDifference::CDiskExtentSetDifference(const CDiskExtent* extent) : m_pieces(new PieceList) {
  if (extent->getLength() != 0) m_pieces->push_back(basq::makeP<CDiskExtent>(*extent));
}

void CDiskExtentSetDifference::subtract(const CDiskExtent* extent) {
  const uint64_t b = extent->getStart();
  const uint64_t a = extent->getEnd();
  if (a == 0) return;
  for (auto it = m_pieces->begin(); it != m_pieces->end();) {
    CDiskExtent& piece = **it;
    const uint64_t d = piece.getStart();
    const uint64_t e = piece.getEnd();
    if (e <= b || a <= d) {
      ++it;
    } else if (d < b) {
      piece.setLength(b - d);
      auto following = std::next(it);
      if (a < e)
        m_pieces->insert(following, basq::makeP<CDiskExtent>(a, e - a, piece.getBlockSize(), piece.getExtentType()));
      it = following;
    } else if (e > a) {
      piece.setStart(a);
      piece.setLength(e - a);
      ++it;
    } else {
      it = m_pieces->erase(it);
    }
  }
}

basq::P<basq::ITEnum<basq::P<CDiskExtent>>> CDiskExtentSetDifference::getExtents() const { return m_pieces->getEnum(); }

}  // namespace slicer
