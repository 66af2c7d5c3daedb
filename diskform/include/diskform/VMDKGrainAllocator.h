#pragma once
// Places new grains of a sparse extent: every slot is appended behind the
// last one, filled with the grain's bytes and zeros, and recorded in the
// grain directory. A compressed extent keeps its 1,536-byte trailer (footer
// marker, header copy, end-of-stream marker) behind the last slot; it is
// written again at each flush, and the next slot overwrites it.
//
// Slots are never reused or freed: a grain that outgrows its slot gets a new
// one and the old one stays as dead space. Used on the extent's thread.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "diskform/VMDKGrainDirectory.h"

namespace diskform {

class IVMDKGrainAllocator : public virtual basq::IBase {
 public:
  virtual void flushChangesToStream() = 0;
  // Returns the slot's start sector.
  virtual int64_t allocNewGrain(int64_t extentGrainIndex, const void* data, int dataLength,
                                int slotSizeSectors) = 0;
  virtual int64_t allocNewGrainKeepBuffer(int64_t extentGrainIndex,
                                          const basq::TConstBufferSlice<unsigned char>& data,
                                          int slotSizeSectors) = 0;
};

class CVMDKGrainAllocator : public basq::CBase, public virtual IVMDKGrainAllocator {
 public:
  // allocationUnitSectors: 1 for a compressed extent, the grain size for an
  // uncompressed one. expectedTrailer: empty when the extent has none.
  CVMDKGrainAllocator(basq::IIOStream* stream, basq::IIOStream::Access access, int64_t grainSizeSectors,
                      int64_t allocationUnitSectors, CVMDKGrainDirectory* grainDirectory,
                      const basq::TBuffer<unsigned char>& expectedTrailer);
  ~CVMDKGrainAllocator() override;
  CVMDKGrainAllocator(const CVMDKGrainAllocator&) = default;
  CVMDKGrainAllocator& operator=(const CVMDKGrainAllocator&) = default;

  void flushChangesToStream() override;
  int64_t allocNewGrain(int64_t extentGrainIndex, const void* data, int dataLength, int slotSizeSectors) override;
  int64_t allocNewGrainKeepBuffer(int64_t extentGrainIndex, const basq::TConstBufferSlice<unsigned char>& data,
                                  int slotSizeSectors) override;

  int64_t getEndOfData() const { return m_endOfData; }
  bool getTrailerPending() const { return m_trailerPending; }

 protected:
  int64_t allocNewGrainImpl(int64_t extentGrainIndex, const void* data, int dataLength, int slotSizeSectors,
                            const basq::TConstBufferSlice<unsigned char>* slice);

 private:
  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  basq::P<CVMDKGrainDirectory> m_grainDirectory;
  int64_t m_grainSizeSectors;
  int64_t m_grainSizeBytes;
  int64_t m_allocationUnitSectors;
  int64_t m_allocationUnitBytes;
  basq::TBuffer<unsigned char> m_zeroBuffer;
  bool m_trailerPending = false;
  basq::TBuffer<unsigned char> m_trailer;
  int64_t m_endOfData = 0;  // right behind the last slot; new slots start here
};

// Writes an empty slot-size directory for `tableCount` grain tables at the
// stream's position: its marker, the directory, and for each table a marker
// and a table of zeros. zeroBuffer holds at least 512 zero bytes.
void writeEmptyVMDKSlotSizeDirectoryWithMarkerAndTablesWithMarkers(basq::CDataOutStream& out, int64_t tableCount,
                                                                   const basq::TBuffer<unsigned char>& zeroBuffer);

}  // namespace diskform
