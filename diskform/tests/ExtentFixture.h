/*
 * Writes an empty extent into a memory stream of the test's choosing, then reads the header back
 * from those bytes to open a grain directory, so the offsets a test works with come from the
 * extent itself.
 */
#pragma once
// Empty sparse extents in memory and the grain directories over them.

#include "TestSupport.h"
#include "diskform/VMDKGrainDirectory.h"
#include "diskform/VMDKNewExtentFile.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace difftest {

// Moves the stream's position, so a caller that goes on to read or write must seek first.
inline diskform::CVMDKSparseExtentHeader loadHeaderFrom(basq::IIOStream& s, int64_t at = 0) {
  s.seek(at);
  basq::CDataInStream in(s);
  diskform::CVMDKSparseExtentHeader h;
  h.load(in);
  return h;
}

template <class Stream = basq::CBufferStream>
basq::P<Stream> makeExtent(bool compressed, int64_t grains, int64_t grainSizeSectors = 128) {
  basq::P<Stream> s = new Stream;
  basq::TBuffer<unsigned char> zeros(65536);
  diskform::writeEmptyVMDKSparseExtent(*s, compressed, grains, grainSizeSectors, zeros, nullptr, 0,
                                       basq::TBuffer<unsigned char>());
  return s;
}

inline basq::P<diskform::CVMDKGrainDirectory> openDirectory(basq::IIOStream* s, diskform::CVMDKGrainTableCache* cache,
                                                            basq::IIOStream::Access access =
                                                                basq::IIOStream::accessReadWrite) {
  diskform::CVMDKSparseExtentHeader h = loadHeaderFrom(*s);
  return new diskform::CVMDKGrainDirectory(
      s, access, int64_t(h.getGrainDirectoryOffsetSectors()), int64_t(h.getRedundantGrainDirectoryOffsetSectors()),
      int64_t(h.getCapacitySectors()), int64_t(h.getGrainSizeSectors()), int(h.getGrainTableEntryCount()),
      (h.getFlags() & diskform::kVMDKFlagCompressed) != 0, cache);
}

// memcpy copes with an unaligned offset and gives the value in the host's byte order; at + 4 must
// not pass the end of the buffer.
inline uint32_t u32At(const basq::TBuffer<unsigned char>& b, int64_t at) {
  uint32_t v;
  std::memcpy(&v, b.getData() + at, 4);
  return v;
}

}  // namespace difftest
