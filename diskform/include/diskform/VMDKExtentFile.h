#pragma once
// The two contracts through which a disk reaches its bytes: the extent file
// (one per extent of the descriptor: sparse, on-demand or null) and the
// fallback data provider, from which extents read the grains they do not
// hold (a child disk's parent).
//
// Positions inside an extent and on the disk are int64 bytes; an extent
// grain index counts from the extent's first grain, a disk grain index adds
// the extent's start grain index. The prepared form of a grain is what a
// data preparer with the extent's grain size and compression makes of it;
// it is never encrypted. One caller at a time: the owning disk serialises.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/URI.h"

namespace diskform {

class CVMDKDataPreparer;
class CVMDKSpaceInfo;

class IVMDKDataProvider : public virtual basq::IBase {
 public:
  // The disk's bytes from position on; zeros beyond the source's end.
  virtual void getData(int64_t position, void* data, int count) = 0;
  // The prepared form of the grain at grainPosition (disk grain index x
  // grainSize). A source of another grain size or compression refuses.
  virtual void getPreparedGrainData(int64_t grainPosition, basq::TBuffer<unsigned char>& out, int grainSize,
                                    bool compressed) = 0;
  // Whether the source holds data for the grain at the position.
  virtual bool isGrainWritten(int64_t position) = 0;
};

class IVMDKExtentFile : public virtual basq::IBase {
 public:
  // Later reads of grains the extent does not hold use the provider; null
  // makes them zeros.
  virtual void setFallbackDataProvider(IVMDKDataProvider* provider) = 0;
  virtual int64_t getStartGrainIndex() const = 0;
  virtual int64_t getGrainSizeSectors() const = 0;
  virtual bool getCompressed() const = 0;
  // Also when the file does not exist yet.
  virtual basq::CURI getURI() const = 0;

  // 0 <= position <= extent size; anything else is refused and the position
  // stays.
  virtual void seek(int64_t position) = 0;
  virtual int64_t getPosition() const = 0;
  // Exactly count bytes or CIOError unexpectedEndOfData before any is read.
  virtual void read(void* data, int count) = 0;
  // Needs read-write access; bytes reach the file at the latest at
  // flushChanges or when the extent file is released.
  virtual void write(const void* data, int count) = 0;
  virtual void flushChanges() = 0;

  virtual basq::P<CVMDKDataPreparer> createDataPreparer() = 0;
  // One whole grain at the position, which must be a grain boundary inside
  // the extent; the position ends behind that grain.
  virtual void writePreparedGrainData(const basq::TBuffer<unsigned char>& data) = 0;
  virtual void readPreparedGrainData(basq::TBuffer<unsigned char>& out) = 0;
  // Copies a grain the extent does not hold from the provider. Returns 0
  // without provider, the grain size when it was held, else the bytes stored.
  virtual int64_t makeGrainIndependentOfParent(int64_t extentGrainIndex) = 0;
  // About the grain at the position, which does not move.
  virtual bool isGrainWritten() = 0;
  virtual bool isGrainWrittenAndIndependentOfParent() = 0;
  virtual basq::P<CVMDKSpaceInfo> gatherSpaceInfo() = 0;
};

}  // namespace diskform
