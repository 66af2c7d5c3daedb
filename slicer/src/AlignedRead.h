#pragma once
// Reads in whole transfer units into suitably aligned memory, for disk
// streams that refuse anything else. Streams that do not say how they
// align (memory, plain files) take any size at any address.

#include <cstdint>
#include <cstring>

#include "basq/Buffer.h"
#include "basq/Stream.h"

namespace slicer {

inline basq::IAlignedStreamBase::CAlignInfo getStreamAlignInfo(basq::IStreamBase& stream) {
  if (auto* aligned = dynamic_cast<basq::IAlignedStreamBase*>(&stream)) {
    basq::IAlignedStreamBase::CAlignInfo info = aligned->getAlignInfo();
    if (info.positionAlign < 1) info.positionAlign = 1;
    return info;
  }
  return {};
}

inline int64_t roundUpTo(int64_t n, int64_t unit) { return unit <= 1 ? n : (n + unit - 1) / unit * unit; }

// A power of two no smaller than `align` (and at least 1).
inline size_t bufferAlignment(int64_t align) {
  size_t a = 1;
  while (static_cast<int64_t>(a) < align) a <<= 1;
  return a;
}

// Reads `count` bytes rounded up to whole transfer units into `buffer`,
// which takes the stream's memory alignment; returns the count read.
inline int64_t readAlignedInto(basq::IInStream& stream, basq::TBuffer<unsigned char>& buffer, int64_t count) {
  const auto info = getStreamAlignInfo(stream);
  buffer.setAllocAlignBytes(bufferAlignment(info.bufferAlign));
  const int64_t n = roundUpTo(count, info.positionAlign);
  buffer.setUsed(static_cast<size_t>(n));
  stream.read(buffer.getData(), n);
  return n;
}

inline uint16_t loadLE16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t loadLE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t loadLE64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void storeLE32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace slicer
