#include "diskform/VMDKGrainAllocator.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

CVMDKGrainAllocator::CVMDKGrainAllocator(basq::IIOStream* stream, basq::IIOStream::Access access,
                                         int64_t grainSizeSectors, int64_t allocationUnitSectors,
                                         CVMDKGrainDirectory* grainDirectory,
                                         const basq::TBuffer<unsigned char>& expectedTrailer)
    : m_stream(stream),
      m_access(access),
      m_grainDirectory(grainDirectory),
      m_grainSizeSectors(grainSizeSectors),
      m_grainSizeBytes(grainSizeSectors * kVMDKSectorSize),
      m_allocationUnitSectors(allocationUnitSectors),
      m_allocationUnitBytes(allocationUnitSectors * kVMDKSectorSize),
      m_trailer(expectedTrailer) {
  if (!stream || !grainDirectory)
    throw basq::CInvalidArgError("CVMDKGrainAllocator::CVMDKGrainAllocator", "null argument");
  if (grainSizeSectors < 1 || allocationUnitSectors < 1)
    throw basq::CInvalidArgError("CVMDKGrainAllocator::CVMDKGrainAllocator", "Invalid grain size or allocation unit");
  m_zeroBuffer.setUsed(size_t(std::max(2 * m_grainSizeBytes, m_allocationUnitBytes)));
  const int64_t length = stream->getLength();
  if (m_trailer.isEmpty()) {
    m_endOfData = length;
    return;
  }
  const int64_t n = int64_t(m_trailer.getUsed());
  bool matches = false;
  // A file too short to hold a trailer simply does not end in one.
  if (length >= n) {
    const int64_t oldPosition = stream->getPosition();
    basq::TBuffer<unsigned char> tail{static_cast<size_t>(n)};
    stream->seek(length - n);
    stream->read(tail.getData(), n);
    stream->seek(oldPosition);
    matches = tail == m_trailer;
  }
  if (matches) {
    m_endOfData = length - n;
  } else {
    basq::logWarning("VMDK trail data is not what we expected. Assuming that it is not trail data - we won't "
                     "overwrite it.");
    m_endOfData = length;
    m_trailerPending = access != basq::IIOStream::accessRead;
  }
}

CVMDKGrainAllocator::~CVMDKGrainAllocator() {
  try {
    flushChangesToStream();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKGrainAllocator");
  }
}

void CVMDKGrainAllocator::flushChangesToStream() {
  if (!m_trailerPending || m_trailer.isEmpty()) return;
  m_stream->seek(m_endOfData);
  m_stream->write(m_trailer.getData(), int64_t(m_trailer.getUsed()));
  m_trailerPending = false;
}

int64_t CVMDKGrainAllocator::allocNewGrain(int64_t extentGrainIndex, const void* data, int dataLength,
                                           int slotSizeSectors) {
  return allocNewGrainImpl(extentGrainIndex, data, dataLength, slotSizeSectors, nullptr);
}

int64_t CVMDKGrainAllocator::allocNewGrainKeepBuffer(int64_t extentGrainIndex,
                                                     const basq::TConstBufferSlice<unsigned char>& data,
                                                     int slotSizeSectors) {
  return allocNewGrainImpl(extentGrainIndex, data.getData(), int(data.getLength()), slotSizeSectors, &data);
}

int64_t CVMDKGrainAllocator::allocNewGrainImpl(int64_t extentGrainIndex, const void* data, int dataLength,
                                               int slotSizeSectors,
                                               const basq::TConstBufferSlice<unsigned char>* slice) {
  const int64_t slotBytes = int64_t(slotSizeSectors) * kVMDKSectorSize;
  if (slotBytes < dataLength)
    throw basq::CInvalidArgError("CVMDKGrainAllocator::allocNewGrain",
                                 "Slot size is smaller than grain data size (slot size: " + basq::toString(slotBytes) +
                                     " bytes, grain data size: " + basq::toString(dataLength) + " bytes)");
  if (m_access == basq::IIOStream::accessRead)
    throw basq::CError(
        "Internal error: CVMDKGrainAllocator::allocNewGrain was called, but the grain allocator was not opened for "
        "writing.",
        basq::String(), -1);
  m_stream->seek(m_endOfData);
  int64_t start = m_endOfData;
  if (const int64_t r = start % m_allocationUnitBytes) {
    m_stream->write(m_zeroBuffer.getData(), m_allocationUnitBytes - r);
    start += m_allocationUnitBytes - r;
    m_endOfData = start;
  }
  m_trailerPending = true;
  if (slice)
    m_stream->writeKeepBuffer(*slice);
  else
    m_stream->write(data, dataLength);
  m_endOfData = start + dataLength;
  while (m_endOfData < start + slotBytes) {
    const int64_t n = std::min<int64_t>(start + slotBytes - m_endOfData, int64_t(m_zeroBuffer.getUsed()));
    m_stream->write(m_zeroBuffer.getData(), n);
    m_endOfData += n;
  }
  m_grainDirectory->setGrainInfo(extentGrainIndex, start / kVMDKSectorSize, slotSizeSectors);
  return start / kVMDKSectorSize;
}

void writeEmptyVMDKSlotSizeDirectoryWithMarkerAndTablesWithMarkers(basq::CDataOutStream& out, int64_t tableCount,
                                                                   const basq::TBuffer<unsigned char>& zeroBuffer) {
  if (zeroBuffer.getUsed() < 512)
    throw basq::CError("Internal error: zero buffer too small for a VMDK slot size directory");
  const uint32_t T = uint32_t(tableCount);
  const uint32_t dirSectors = (4 * T + 511) / 512;
  writeVMDKMarker(out, markerSlotSizeDirectory, dirSectors, zeroBuffer);
  const int64_t first = getStreamPositionVMDKSectors(*out.getStream()) + dirSectors;
  for (uint32_t i = 0; i < T; ++i) out.writeUInt32(uint32_t(first + 1 + 3 * int64_t(i)));
  if (const int64_t r = out.getPosition() % 512) out.write(zeroBuffer.getData(), 512 - r);
  const int64_t current = getStreamPositionVMDKSectors(*out.getStream());
  if (current != first)
    throw basq::CError("Internal error. Stream position after writing VMDK grain directories is not the expected on "
                       "(expected: " +
                           basq::toString(first) + " sectors, actual: " + basq::toString(current) + " sectors)",
                       basq::String(), -1);
  for (uint32_t i = 0; i < T; ++i) {
    writeVMDKMarker(out, markerSlotSizeTable, 2, zeroBuffer);
    vmdkWritePadding(*out.getStream(), 1024, zeroBuffer);
  }
}

}  // namespace diskform
