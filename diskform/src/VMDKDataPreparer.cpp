/*
 * Turns a grain into the form it has in the extent file and back. Without compression the data
 * passes through as it is; with it, a grain becomes a record of a 12-byte head, the compressed
 * bytes and zeros up to a sector boundary. Both directions return whichever buffer holds the
 * result, so callers must go on with the returned pointer and not assume it is aux.
 */
#include "diskform/VMDKDataPreparer.h"

#include <cstring>

#include "basq/Error.h"
#include "diskform/VMDKCompressor.h"

namespace diskform {

CVMDKDataPreparer::CVMDKDataPreparer(int64_t grainSizeSectors, bool compress, int compressionLevel)
    : m_grainSizeSectors(grainSizeSectors),
      m_grainSizeBytes(grainSizeSectors * 512),
      m_worstCaseGrainSizeSectors(grainSizeSectors) {
  if (!compress) return;
  m_compressor = new CVMDKCompressor(compressionLevel);
  m_compressedSizeBound = int64_t(m_compressor->getCompressedSizeUpperBound(int(m_grainSizeBytes)));
  // Rounds the bound plus the 12-byte head up to whole sectors: a bound of 66036 gives (66036 +
  // 523) / 512 = 129, and 66036 + 12 is exactly 129 sectors.
  m_worstCaseGrainSizeSectors = (m_compressedSizeBound + 523) / 512;
}

basq::TBuffer<unsigned char>* CVMDKDataPreparer::prepareGrainData(basq::TBuffer<unsigned char>* source,
                                                                          int64_t grainIndex,
                                                                          basq::TBuffer<unsigned char>* aux) {
  static const char* kOp = "CVMDKDataPreparer::prepareGrainData";
  if (!source) throw basq::CInvalidArgError(kOp, "pSourceBuffer must not be NULL");
  if (!aux) throw basq::CInvalidArgError(kOp, "pAuxBuffer must not be NULL");
  return prepareGrainBytes(source->getData(), source->getUsed(), grainIndex, *aux) ? aux : source;
}

// Returns false when the source can be used as it is, leaving aux alone, and true when aux holds
// the record. A source larger than a grain is refused in both modes.
bool CVMDKDataPreparer::prepareGrainBytes(const unsigned char* source, size_t n, int64_t grainIndex,
                                          basq::TBuffer<unsigned char>& aux) {
  if (int64_t(n) > m_grainSizeBytes)
    throw basq::CInvalidArgError("CVMDKDataPreparer::prepareGrainData",
                                 "source buffer is bigger than grain size (" + basq::toString(uint64_t(n)) + ").");
  if (!m_compressor) return false;
  // A record always inflates to a whole grain: other readers (qemu-img)
  // refuse a shorter one, so the zeros a short grain stands for are
  // compressed with it.
  if (int64_t(n) < m_grainSizeBytes) {
    m_padded.setUsed(0);
    m_padded.append(source, n);
    m_padded.setUsed(size_t(m_grainSizeBytes));
    source = m_padded.getData();
    n = m_padded.getUsed();
  }
  // Sized for the worst case first, because the compressor writes straight into aux behind the
  // head; the real length is set at the end.
  aux.setUsed(size_t(int32_t(m_worstCaseGrainSizeSectors * 512)));
  unsigned char* out = aux.getData();
  const int compressed =
      m_compressor->compressSingleStep(source, int(n), out + kRecordHeadSize, int(m_compressedSizeBound));
  // The head names the grain by its first sector, not its index: grain 3 of 128 sectors is stored
  // as 384.
  const uint64_t lba = uint64_t(m_grainSizeSectors * grainIndex);
  const uint32_t size = uint32_t(compressed);
  std::memcpy(out, &lba, 8);
  std::memcpy(out + 8, &size, 4);
  // With 1000 compressed bytes t is 1012, so 12 zero bytes bring the record to 1024.
  int32_t t = compressed + kRecordHeadSize;
  if (const int32_t r = t % 512) {
    std::memset(out + t, 0, size_t(512 - r));
    t += 512 - r;
  }
  aux.setUsed(size_t(t));
  return true;
}

basq::TBuffer<unsigned char>* CVMDKDataPreparer::unprepareGrainData(basq::TBuffer<unsigned char>* prepared,
                                                                            basq::TBuffer<unsigned char>* aux) {
  if (!m_compressor) return prepared;
  if (!prepared || !aux) throw basq::CInvalidArgError("CVMDKDataPreparer::unprepareGrainData", "null buffer");
  if (prepared->getUsed() < size_t(kRecordHeadSize))
    throw basq::CIOError(basq::CIOError::badData, "Compressed VMDK grain record is too short.");
  aux->setUsed(size_t(m_grainSizeBytes));
  const int d = m_compressor->decompressSingleStep(prepared->getData() + kRecordHeadSize,
                                                   int(prepared->getUsed()) - kRecordHeadSize, aux->getData(),
                                                   int(m_grainSizeBytes));
  // aux may still hold bytes of an earlier grain, so whatever a short record does not fill is
  // cleared.
  if (d < m_grainSizeBytes) std::memset(aux->getData() + d, 0, size_t(m_grainSizeBytes - d));
  aux->setUsed(size_t(m_grainSizeBytes));
  return aux;
}

// Lets a record move to another grain index without compressing again, since the index shows only
// in the first 8 bytes. Uncompressed data carries no index and needs no patch.
void CVMDKDataPreparer::patchGrainIndexInPreparedGrainData(basq::TBuffer<unsigned char>& prepared,
                                                           int64_t grainIndex) const {
  if (!m_compressor) return;
  if (prepared.getUsed() < 8) throw basq::CInvalidArgError("CVMDKDataPreparer::patchGrainIndexInPreparedGrainData",
                                                           "prepared data too short");
  const uint64_t lba = uint64_t(m_grainSizeSectors * grainIndex);
  std::memcpy(prepared.getData(), &lba, 8);
}

}  // namespace diskform
