#pragma once
// Stretches of a disk counted in blocks, and the set difference of such
// stretches. Every position and length is in blocks of the extent's own
// block size; byte forms multiply by it.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/List.h"

namespace slicer {

class CDiskExtent : public basq::CBase {
 public:
  enum ExtentType : int32_t {
    Meta = 1,          // partition-table metadata (MBR, link sectors, GPT areas, free start area)
    Partition = 2,     // a partition
    VolumeExtent = 3,  // the part of a volume on one disk
  };

  CDiskExtent(uint64_t start, uint64_t length, uint64_t blockSize, ExtentType type);
  CDiskExtent(const CDiskExtent& o) = default;
  CDiskExtent(CDiskExtent&& o) noexcept = default;
  CDiskExtent& operator=(const CDiskExtent& o) = default;
  CDiskExtent& operator=(CDiskExtent&& o) noexcept = default;
  ~CDiskExtent() override = default;

  uint64_t getStart() const { return m_start; }
  uint64_t getLength() const { return m_length; }
  uint64_t getEnd() const { return m_start + m_length; }
  uint64_t getBlockSize() const { return m_blockSize; }
  uint64_t getStartBytes() const { return m_blockSize * m_start; }
  uint64_t getLengthBytes() const { return m_blockSize * m_length; }
  uint64_t getEndBytes() const { return (m_start + m_length) * m_blockSize; }
  ExtentType getExtentType() const { return m_type; }

  void setStart(uint64_t start) { m_start = start; }
  void setLength(uint64_t length) { m_length = length; }

  // True when `other` lies within this extent, compared in bytes with both
  // bounds inclusive; the types do not matter.
  bool contains(const CDiskExtent* other) const;

 private:
  ExtentType m_type;
  uint64_t m_start;
  uint64_t m_length;
  uint64_t m_blockSize;
};

// What is left of one extent after others are taken away. Copies share the
// pieces: a subtract through one is seen by all.
class CDiskExtentSetDifference : public basq::CBase {
 public:
  using PieceList = basq::TList<basq::P<CDiskExtent>>;

  // The extent is copied; an empty one gives no pieces.
  explicit CDiskExtentSetDifference(const CDiskExtent* extent);
  CDiskExtentSetDifference(const CDiskExtentSetDifference& o) = default;
  CDiskExtentSetDifference(CDiskExtentSetDifference&& o) noexcept : basq::CBase(), m_pieces(o.m_pieces) {}
  CDiskExtentSetDifference& operator=(const CDiskExtentSetDifference& o) = default;
  CDiskExtentSetDifference& operator=(CDiskExtentSetDifference&& o) noexcept {
    m_pieces = o.m_pieces;
    return *this;
  }

  // Takes the subtrahend's blocks away, reading its start and length in the
  // pieces' blocks: callers subtract extents of the same block size.
  void subtract(const CDiskExtent* extent);

  // The pieces themselves in ascending order; the set must not change while
  // the enumeration is in use.
  basq::P<basq::ITEnum<basq::P<CDiskExtent>>> getExtents() const;

 private:
  basq::P<PieceList> m_pieces;
};

}  // namespace slicer
