#pragma once
// Turns one grain's bytes into its prepared form and back. With compression
// on, the prepared form is a compressed grain record: uint64 LBA (grain index
// x grain size in sectors), uint32 length N of the zlib stream, the stream,
// zeros up to a whole sector. With compression off the raw bytes are the
// prepared form and nothing is copied. One thread at a time.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Compressor.h"

namespace diskform {

class CVMDKDataPreparer : public basq::CBase {
 public:
  static constexpr int kRecordHeadSize = 12;

  CVMDKDataPreparer(int64_t grainSizeSectors, bool compress, int compressionLevel);
  CVMDKDataPreparer(const CVMDKDataPreparer&) = default;
  CVMDKDataPreparer& operator=(const CVMDKDataPreparer&) = default;

  bool doesAnything() const { return !m_compressor.isNull(); }
  // The most sectors one prepared grain can take.
  int64_t getWorstCaseGrainSizeSectors() const { return m_worstCaseGrainSizeSectors; }
  int64_t getGrainSizeSectors() const { return m_grainSizeSectors; }

  // The source itself (compression off) or aux filled with the record. The
  // caller owns both and uses the result before preparing into aux again. A
  // source shorter than a grain stands for a grain ending in zeros. Plain
  // pointers: the buffers are often members of the caller, and a counted
  // pointer to one would free it.
  basq::TBuffer<unsigned char>* prepareGrainData(basq::TBuffer<unsigned char>* source, int64_t grainIndex,
                                                         basq::TBuffer<unsigned char>* aux);
  // The same over bytes the caller does not hand over as a buffer (a grain
  // inside a bigger block): true when aux now holds the record, false when
  // the bytes themselves are the prepared form.
  bool prepareGrainBytes(const unsigned char* source, size_t length, int64_t grainIndex,
                         basq::TBuffer<unsigned char>& aux);
  // The prepared buffer itself (compression off) or aux with the whole grain.
  basq::TBuffer<unsigned char>* unprepareGrainData(basq::TBuffer<unsigned char>* prepared,
                                                           basq::TBuffer<unsigned char>* aux);
  // Rewrites a record's LBA for another grain; nothing with compression off.
  void patchGrainIndexInPreparedGrainData(basq::TBuffer<unsigned char>& prepared, int64_t grainIndex) const;

 private:
  int64_t m_grainSizeSectors;
  int64_t m_grainSizeBytes;
  basq::P<basq::ISimpleCompressor> m_compressor;
  int64_t m_compressedSizeBound = -1;
  int64_t m_worstCaseGrainSizeSectors;
  basq::TBuffer<unsigned char> m_padded;  // a short grain with its zeros
};

}  // namespace diskform
