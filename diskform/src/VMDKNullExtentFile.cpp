/*
 * Takes the place of an extent that has no data of its own. Reads come from the fallback provider
 * at the matching position of the whole disk, or are zeros if there is none, and the writing
 * methods throw. Plain and prepared reads share one position, counted in bytes from the start of
 * the extent, and move it forward only after they succeed.
 */
#include "diskform/VMDKNullExtentFile.h"

#include <cstring>

#include "basq/Error.h"

namespace diskform {

using basq::String;
using basq::toString;

CVMDKNullExtentFile::CVMDKNullExtentFile(const basq::CURI& uri, int64_t startGrainIndex, int64_t grainSizeSectors,
                                         int64_t extentSizeSectors, int64_t bytesPerSector, bool compressed,
                                         int compressionLevel, IVMDKDataProvider* fallbackDataProvider)
    : m_uri(uri),
      m_startGrainIndex(startGrainIndex),
      m_grainSizeSectors(grainSizeSectors),
      m_extentSizeSectors(extentSizeSectors),
      m_bytesPerSector(bytesPerSector),
      m_compressed(compressed),
      m_compressionLevel(compressionLevel),
      m_grainSizeBytes(bytesPerSector * grainSizeSectors),
      m_extentSizeBytes(bytesPerSector * extentSizeSectors),
      m_fallbackDataProvider(fallbackDataProvider) {
  // Ensures a grain size of at least one byte, which the later divisions by it need.
  if (grainSizeSectors < 1 || extentSizeSectors < 0 || bytesPerSector < 1)
    throw basq::CInvalidArgError("CVMDKNullExtentFile::CVMDKNullExtentFile", "Invalid extent geometry", uriProps());
}

basq::CProps CVMDKNullExtentFile::uriProps() const { return basq::CProps{{"uri", m_uri.toString(true)}}; }

void CVMDKNullExtentFile::seek(int64_t position) {
  // The end of the extent is a valid position, though a read of one or more bytes from there
  // fails.
  if (position < 0 || position > m_extentSizeBytes)
    throw basq::CInvalidArgError("CVMDKNullExtentFile::seek", "Invalid position: " + toString(position), uriProps());
  m_position = position;
}

void CVMDKNullExtentFile::read(void* data, int count) {
  if (count <= 0) return;
  // A read is all or nothing: it is not shortened at the end, and the position stays put on
  // failure.
  if (m_position + count > m_extentSizeBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_position));
    p.set("bytesToRead", toString(count));
    throw basq::CIOError(basq::CIOError::unexpectedEndOfData,
                         "Unexpected end of data reading from VMDK null extent file.", p);
  }
  // The provider counts from the start of the disk. With start grain 16, 65536-byte grains and
  // position 512, it is asked for offset 1049088.
  if (m_fallbackDataProvider)
    m_fallbackDataProvider->getData(m_startGrainIndex * m_grainSizeBytes + m_position, data, count);
  else
    std::memset(data, 0, size_t(count));
  m_position += count;
}

void CVMDKNullExtentFile::write(const void*, int) {
  throw basq::CError("Internal error: write method called on VMDK null extent file.", String(), -1, uriProps());
}

void CVMDKNullExtentFile::writePreparedGrainData(const basq::TBuffer<unsigned char>&) {
  throw basq::CError("Internal error: writePreparedGrainData method called on VMDK null extent file.", String(), -1,
                     uriProps());
}

int64_t CVMDKNullExtentFile::makeGrainIndependentOfParent(int64_t) {
  throw basq::CError("Internal error: makeGrainIndependentOfParent method called on VMDK null extent file.", String(),
                     -1, uriProps());
}

basq::P<CVMDKDataPreparer> CVMDKNullExtentFile::createDataPreparer() {
  return new CVMDKDataPreparer(m_grainSizeSectors, m_compressed, m_compressionLevel);
}

// Delivers one whole grain in the form the data preparer produces, compressed if the extent is.
void CVMDKNullExtentFile::readPreparedGrainData(basq::TBuffer<unsigned char>& out) {
  const int64_t g = m_grainSizeBytes;
  // A full grain must remain, so a shorter tail of the extent cannot be read this way.
  if (m_position + g > m_extentSizeBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_position));
    p.set("grainSize", toString(g));
    p.set("extentSize", toString(m_extentSizeBytes));
    throw basq::CIOError(basq::CIOError::writeError, "Prepared grain read exceeds VMDK extent size.", p);
  }
  if (m_position % g != 0) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_position));
    p.set("grainSize", toString(g));
    throw basq::CIOError(basq::CIOError::notAligned,
                         "Prepared grain read in VMDK extent file can only be done on a grain boundary.", p);
  }
  // Index of the grain within the whole disk, as a prepared grain carries that index and not the
  // one within the extent.
  const int64_t k = m_startGrainIndex + m_position / g;
  if (m_fallbackDataProvider) {
    m_fallbackDataProvider->getPreparedGrainData(g * k, out, int(g), m_compressed);
  } else {
    if (!m_dataPreparer) m_dataPreparer = createDataPreparer();
    // All zero grains differ only in their index, so one is prepared with index 0 on first use and
    // kept.
    if (!m_preparedZeroGrain) {
      basq::P<basq::TBuffer<unsigned char>> zeros = new basq::TBuffer<unsigned char>(static_cast<size_t>(g));
      basq::TBuffer<unsigned char> aux;
      m_preparedZeroGrain = new basq::TBuffer<unsigned char>(*m_dataPreparer->prepareGrainData(zeros, 0, &aux));
    }
    // The index is patched in the caller's buffer, leaving the kept grain as a template for the
    // next read.
    out = *m_preparedZeroGrain;
    m_dataPreparer->patchGrainIndexInPreparedGrainData(out, k);
  }
  m_position += g;
}

// Asks about the grain that contains the current position, without moving it. The division rounds
// down to the grain's start, so position 70000 with 65536-byte grains means grain 1 of the extent.
bool CVMDKNullExtentFile::isGrainWritten() {
  if (!m_fallbackDataProvider) return false;
  return m_fallbackDataProvider->isGrainWritten((m_position / m_grainSizeBytes + m_startGrainIndex) *
                                                m_grainSizeBytes);
}

}  // namespace diskform
