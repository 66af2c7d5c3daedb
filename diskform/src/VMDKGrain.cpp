#include "diskform/VMDKGrain.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

using basq::String;
using basq::toString;

namespace {
constexpr int64_t kHead = CVMDKDataPreparer::kRecordHeadSize;

[[noreturn]] void internalError(const String& message, const basq::CProps& props = basq::CProps()) {
  throw basq::CError(message, String(), -1, props);
}
}  // namespace

CVMDKGrain::CVMDKGrain(basq::IIOStream* stream, basq::IIOStream::Access access, int64_t grainSizeSectors,
                       IVMDKGrainAllocator* allocator, bool compressed, int compressionLevel,
                       IVMDKDataProvider* fallbackDataProvider, reliq::ICipher* cipher,
                       const basq::TCryptBuffer<unsigned char>& encryptionKey,
                       const basq::TBuffer<unsigned char>& encryptionIV)
    : m_stream(stream),
      m_access(access),
      m_allocator(allocator),
      m_grainSizeSectors(grainSizeSectors),
      m_grainSizeBytes(grainSizeSectors * kVMDKSectorSize),
      m_compressed(compressed),
      m_compressionLevel(compressionLevel),
      m_fallbackDataProvider(fallbackDataProvider),
      m_dataPreparer(new CVMDKDataPreparer(grainSizeSectors, compressed, compressionLevel)),
      m_cipher(cipher),
      m_encryptionKey(encryptionKey),
      m_encryptionIV(encryptionIV) {
  if (!stream || !allocator) throw basq::CInvalidArgError("CVMDKGrain::CVMDKGrain", "null argument");
  m_worstCaseSlotSectors = m_dataPreparer->getWorstCaseGrainSizeSectors();
  if (m_cipher) {
    m_cipherBlockSize = m_cipher->getBlockSize();
    const int64_t h = m_compressed ? kHead : 0;
    const int64_t encrypted = roundToCipherBlocks(m_worstCaseSlotSectors * kVMDKSectorSize - h);
    m_worstCaseSlotSectors = (h + encrypted + kVMDKSectorSize - 1) / kVMDKSectorSize;
  }
  m_parentPreparedData.reserve(size_t(m_worstCaseSlotSectors * kVMDKSectorSize));
}

CVMDKGrain::~CVMDKGrain() {
  try {
    close();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKGrain");
  }
}

int64_t CVMDKGrain::roundToCipherBlocks(int64_t n) const {
  if (m_cipherBlockSize <= 1) return n;
  return (n + m_cipherBlockSize - 1) / m_cipherBlockSize * m_cipherBlockSize;
}

basq::CProps CVMDKGrain::uriProps() const { return basq::CProps{{"uri", m_stream->getURI().toString(true)}}; }

basq::CProps CVMDKGrain::preparedProps(std::optional<int64_t> preparedSize) const {
  basq::CProps p = uriProps();
  p.set("posInGrain", toString(m_posInGrain));
  p.set("diskGrainIndex", toString(m_diskGrainIndex));
  p.set("extentGrainIndex", toString(m_extentGrainIndex));
  if (preparedSize) p.set("preparedDataSize", toString(*preparedSize));
  return p;
}

void CVMDKGrain::makeGrainEncryptIV(basq::TBuffer<unsigned char>& out, const basq::TBuffer<unsigned char>& baseIV,
                                    int64_t grainIndex) {
  out = baseIV;
  const uint64_t g = uint64_t(grainIndex);
  for (size_t i = 0; i < out.getUsed(); ++i) out[i] ^= static_cast<unsigned char>(g >> (8 * (i % 8)));
}

basq::P<CVMDKDataPreparer> CVMDKGrain::createDataPreparer() const {
  return new CVMDKDataPreparer(m_grainSizeSectors, m_compressed, m_compressionLevel);
}

void CVMDKGrain::open(int64_t extentGrainIndex, int64_t diskGrainIndex, int64_t startSector,
                      int64_t slotSizeSectors) {
  close();
  const bool zeroed = startSector == kVMDKZeroedGrainEntry;
  if (zeroed) startSector = 0;
  if (startSector < 1) {
    slotSizeSectors = 0;
  } else if (!m_compressed && slotSizeSectors < m_grainSizeSectors) {
    throw basq::CInvalidArgError(
        "CVMDKGrain::open", "Slot size for allocated uncompressed grain is smaller than the grain size (slot size: " +
                                toString(slotSizeSectors) + " sectors, grain size: " + toString(m_grainSizeSectors) +
                                " sectors");
  } else if (m_compressed && slotSizeSectors < 1) {
    throw basq::CInvalidArgError("CVMDKGrain::open", "Invalid slot size for allocated compressed grain: " +
                                                         toString(slotSizeSectors) + " sectors");
  }
  m_extentGrainIndex = extentGrainIndex;
  m_diskGrainIndex = diskGrainIndex;
  m_grainStartSector = startSector < 1 ? 0 : startSector;
  m_zeroed = zeroed;
  m_slotSizeSectors = slotSizeSectors;
  m_posInGrain = 0;
}

void CVMDKGrain::close() {
  flushChangesToStream();
  m_grainStartSector = m_slotSizeSectors = m_extentGrainIndex = m_diskGrainIndex = -1;
  m_zeroed = false;
  m_grainData.clear();
  m_preparedData.clear();
  m_posInGrain = 0;
  m_dirty = false;
}

void CVMDKGrain::seek(int64_t position) {
  if (position < 0 || position >= m_grainSizeBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(position));
    p.set("grainSize", toString(m_grainSizeBytes));
    throw basq::CInvalidArgError("CVMDKGrain::seek", "Invalid seek position in VMDK grain: " + toString(position), p);
  }
  m_posInGrain = position;
}

void CVMDKGrain::read(void* data, int32_t count) {
  if (count == 0) return;
  if (count < 0)
    throw basq::CInvalidArgError("CVMDKGrain::read", "Invalid number of bytes to read: " + toString(count), uriProps());
  if (m_posInGrain + count > m_grainSizeBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_posInGrain));
    p.set("bytesToRead", toString(count));
    throw basq::CIOError(basq::CIOError::unexpectedEndOfData,
                         "Unexpected end of data trying to read " + toString(count) + " bytes from VMDK grain.", p);
  }
  if (m_grainData.isEmpty() && m_grainStartSector == 0) {
    if (IVMDKDataProvider* provider = fallback())
      provider->getData(m_diskGrainIndex * m_grainSizeBytes + m_posInGrain, data, count);
    else
      std::memset(data, 0, size_t(count));
  } else {
    if (m_grainData.isEmpty()) readGrainData();
    std::memcpy(data, m_grainData.getData() + m_posInGrain, size_t(count));
  }
  m_posInGrain += count;
}

void CVMDKGrain::write(const void* data, int32_t count) {
  if (count == 0) return;
  if (count < 0)
    throw basq::CInvalidArgError("CVMDKGrain::write", "Invalid number of bytes to write: " + toString(count),
                                 uriProps());
  if (m_posInGrain + count > m_grainSizeBytes)
    throw basq::CIOError(basq::CIOError::writeError,
                         "Cannot write " + toString(count) + " bytes to grain. Grain size exceeded.", uriProps());
  if (m_access != basq::IIOStream::accessReadWrite)
    internalError("Internal error: CVMDKGrain::write was called, but the grain was not opened for writing.");
  if (count == m_grainSizeBytes) {
    m_grainData.setUsed(size_t(m_grainSizeBytes));
    m_preparedData.clear();
  } else if (m_grainData.isEmpty()) {
    readGrainData();
  }
  std::memcpy(m_grainData.getData() + m_posInGrain, data, size_t(count));
  m_posInGrain += count;
  m_dirty = true;
}

void CVMDKGrain::readGrainData() {
  m_grainData.setUsed(size_t(m_grainSizeBytes));
  if (m_grainStartSector == 0) {
    if (IVMDKDataProvider* provider = fallback())
      provider->getData(m_diskGrainIndex * m_grainSizeBytes, m_grainData.getData(), int(m_grainSizeBytes));
    else
      std::memset(m_grainData.getData(), 0, size_t(m_grainSizeBytes));
    return;
  }
  try {
    m_stream->seek(m_grainStartSector * kVMDKSectorSize);
    if (!m_compressed) {
      readUncompressedGrain(m_grainData);
      return;
    }
    readCompressedGrain(m_preparedData);
    if (m_dataPreparer->unprepareGrainData(&m_preparedData, &m_grainData) != &m_grainData)
      internalError(
          "Internal error. VMDK data unprepare returned original buffer instead of aux buffer, even though "
          "compression is used.");
  } catch (...) {
    // Half-read data must not pass for the grain's content.
    m_grainData.clear();
    m_preparedData.clear();
    throw;
  }
}

void CVMDKGrain::readUncompressedGrain(basq::TBuffer<unsigned char>& out) {
  if (!m_cipher) {
    out.setUsed(size_t(m_grainSizeBytes));
    m_stream->read(out.getData(), m_grainSizeBytes);
    return;
  }
  m_cryptBuffer.setUsed(size_t(m_grainSizeBytes));
  m_stream->read(m_cryptBuffer.getData(), m_grainSizeBytes);
  makeGrainEncryptIV(m_grainIV, m_encryptionIV, m_diskGrainIndex);
  m_cipher->decryptBlocks(m_encryptionKey, m_cryptBuffer.getData(), int(m_grainSizeBytes), out, false,
                          m_grainIV.getData());
  if (int64_t(out.getUsed()) != m_grainSizeBytes) {
    basq::CProps p;
    p.set("decryptedSize", toString(uint64_t(out.getUsed())));
    p.set("uncompressedGrainSize", toString(m_grainSizeBytes));
    internalError(
        "Internal error: CVMDKGrain::readUncompressedGrain decrypted data size is not uncompressed grain size", p);
  }
}

void CVMDKGrain::readCompressedGrain(basq::TBuffer<unsigned char>& out) {
  basq::TBuffer<unsigned char>& landing = m_cipher ? m_cryptBuffer : out;
  landing.setUsed(512);
  m_stream->read(landing.getData(), 512);
  uint64_t lba;
  uint32_t size;
  std::memcpy(&lba, landing.getData(), 8);
  std::memcpy(&size, landing.getData() + 8, 4);
  if (int64_t(size) > 2 * m_grainSizeBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_grainStartSector * kVMDKSectorSize));
    p.set("lba", toString(lba));
    p.set("compressedGrainSize", toString(uint64_t(size)));
    throw basq::CIOError(basq::CIOError::badData,
                         "Error reading compressed data from VMDK. Invalid compressed grain size.", p);
  }
  const int64_t p = roundToCipherBlocks(int64_t(size));
  const int64_t total = (p + kHead + 511) / 512 * 512;
  landing.setUsed(size_t(total));
  if (total > 512) m_stream->read(landing.getData() + 512, total - 512);
  if (!m_cipher) return;
  makeGrainEncryptIV(m_grainIV, m_encryptionIV, m_diskGrainIndex);
  out.assign(m_cryptBuffer.getData(), size_t(kHead));
  m_cipher->decryptBlocks(m_encryptionKey, m_cryptBuffer.getData() + kHead, int(p), out, true, m_grainIV.getData());
  out.setUsed(size_t(kHead + size));
}

bool CVMDKGrain::grainDataIsAllZero() const {
  const unsigned char* p = m_grainData.getData();
  const size_t n = m_grainData.getUsed();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

void CVMDKGrain::flushChangesToStream() {
  if (!m_dirty) return;
  // An untouched grain stays unallocated only when it reads as zeros anyway;
  // over a parent, zeros must be stored or the parent's data would show.
  if (m_grainStartSector == 0 && !fallback() && grainDataIsAllZero()) {
    m_dirty = false;
    return;
  }
  basq::TBuffer<unsigned char>* prepared =
      m_dataPreparer->prepareGrainData(&m_grainData, m_diskGrainIndex, &m_preparedData);
  writePreparedGrainDataInternal(basq::TConstBufferSlice<unsigned char>(prepared->getData(), prepared->getUsed()),
                                 false);
  m_dirty = false;
}

void CVMDKGrain::writePreparedGrainData(const basq::TBuffer<unsigned char>& data) {
  writePrepared(basq::TConstBufferSlice<unsigned char>(data.getData(), data.getUsed()), false);
}

void CVMDKGrain::writePreparedGrainDataKeepBuffer(const basq::TConstBufferSlice<unsigned char>& data) {
  writePrepared(data, true);
}

void CVMDKGrain::writePrepared(const basq::TConstBufferSlice<unsigned char>& data, bool keep) {
  if (m_access != basq::IIOStream::accessReadWrite)
    internalError(
        "Internal error: CVMDKGrain::writePreparedGrainData was called, but the grain was not opened for writing.");
  if (m_posInGrain != 0)
    throw basq::CIOError(basq::CIOError::writeError,
                         "CVMDKGrain::writePreparedGrainData can only be called when the position in the grain is 0.",
                         preparedProps(int64_t(data.getLength())));
  if (data.getLength() == 0)
    throw basq::CIOError(basq::CIOError::writeError,
                         "CVMDKGrain::writePreparedGrainData called with zero-length prepared data.", preparedProps(0));
  m_grainData.clear();
  m_preparedData.clear();
  m_dirty = false;
  writePreparedGrainDataInternal(data, keep);
  m_posInGrain = m_grainSizeBytes;
}

void CVMDKGrain::writePreparedGrainDataInternal(const basq::TConstBufferSlice<unsigned char>& data, bool keep) {
  const unsigned char* bytes = data.getData();
  int64_t length = int64_t(data.getLength());
  if (m_cipher) {
    makeGrainEncryptIV(m_grainIV, m_encryptionIV, m_diskGrainIndex);
    if (m_compressed) {
      if (length < kHead) throw basq::CIOError(basq::CIOError::badData, "Compressed VMDK grain record is too short.");
      // Raw CBC over the compressed bytes only: a record is never a whole
      // number of cipher blocks, and the partial last block is zero-padded
      // into the record's own sector padding.
      uint32_t size;
      std::memcpy(&size, bytes + 8, 4);
      if (int64_t(size) > length - kHead)
        throw basq::CIOError(basq::CIOError::badData, "Compressed VMDK grain record is shorter than its data.");
      m_cryptBuffer.assign(bytes, size_t(kHead));
      m_cipher->encryptBlocks(m_encryptionKey, bytes + kHead, int(size), m_cryptBuffer, true, m_grainIV.getData());
    } else {
      const unsigned char* plain = bytes;
      if (length < m_grainSizeBytes) {
        m_padBuffer.setUsed(size_t(m_grainSizeBytes));
        std::memcpy(m_padBuffer.getData(), bytes, size_t(length));
        std::memset(m_padBuffer.getData() + length, 0, size_t(m_grainSizeBytes - length));
        plain = m_padBuffer.getData();
      }
      m_cipher->encryptBlocks(m_encryptionKey, plain, int(m_grainSizeBytes), m_cryptBuffer, false,
                              m_grainIV.getData());
      if (int64_t(m_cryptBuffer.getUsed()) != m_grainSizeBytes) {
        basq::CProps p;
        p.set("originalSize", toString(length));
        p.set("encryptedSize", toString(uint64_t(m_cryptBuffer.getUsed())));
        internalError("Internal error. Encrypted data in CVMDKGrain::writePreparedGrainDataInternal has an unexpected "
                      "size.",
                      p);
      }
    }
    bytes = m_cryptBuffer.getData();
    length = int64_t(m_cryptBuffer.getUsed());
    keep = false;
  }
  int64_t slot = m_grainSizeSectors;
  if (m_compressed) {
    const int64_t needed = (length + kVMDKSectorSize - 1) / kVMDKSectorSize;
    if (m_grainStartSector == 0) {
      slot = needed;
    } else if (needed <= m_slotSizeSectors) {
      slot = m_slotSizeSectors;
    } else {
      // Moved to a slot that any later rewrite fits; the old one is dead space.
      m_grainStartSector = 0;
      m_slotSizeSectors = 0;
      slot = m_worstCaseSlotSectors;
    }
  }
  if (m_grainStartSector == 0) {
    m_grainStartSector =
        keep ? m_allocator->allocNewGrainKeepBuffer(m_extentGrainIndex, data, int(slot))
             : m_allocator->allocNewGrain(m_extentGrainIndex, bytes, int(length), int(slot));
    m_slotSizeSectors = slot;
    m_zeroed = false;
  } else {
    m_stream->seek(m_grainStartSector * kVMDKSectorSize);
    if (keep)
      m_stream->writeKeepBuffer(data);
    else
      m_stream->write(bytes, length);
    // A short plain grain ends in zeros, as a new slot would; the old tail
    // must not show through.
    if (!m_compressed && length < m_grainSizeBytes) {
      m_padBuffer.setUsed(size_t(m_grainSizeBytes - length));
      std::memset(m_padBuffer.getData(), 0, m_padBuffer.getUsed());
      m_stream->write(m_padBuffer.getData(), int64_t(m_padBuffer.getUsed()));
    }
  }
  m_dirty = false;
}

void CVMDKGrain::readPreparedGrainData(basq::TBuffer<unsigned char>& out) {
  out.clear();
  if (m_posInGrain != 0)
    throw basq::CIOError(basq::CIOError::writeError,
                         "CVMDKGrain::tryReadPreparedGrainData can only be called when the position in the grain is "
                         "0.",
                         preparedProps());
  flushChangesToStream();
  if (m_grainStartSector == 0) {
    if (IVMDKDataProvider* provider = fallback()) {
      provider->getPreparedGrainData(m_diskGrainIndex * m_grainSizeBytes, out, int(m_grainSizeBytes),
                                                   m_compressed);
    } else {
      if (m_preparedZeroGrainData.isEmpty()) {
        m_zeroGrainData.setUsed(size_t(m_grainSizeBytes));
        basq::TBuffer<unsigned char> scratch;
        basq::TBuffer<unsigned char>* z = m_dataPreparer->prepareGrainData(&m_zeroGrainData, 0, &scratch);
        m_preparedZeroGrainData = *z;
      }
      out = m_preparedZeroGrainData;
      m_dataPreparer->patchGrainIndexInPreparedGrainData(out, m_diskGrainIndex);
    }
  } else {
    const basq::TBuffer<unsigned char>& loaded = m_compressed ? m_preparedData : m_grainData;
    if (!loaded.isEmpty()) {
      out = loaded;
    } else {
      m_stream->seek(m_grainStartSector * kVMDKSectorSize);
      if (m_compressed)
        readCompressedGrain(out);
      else
        readUncompressedGrain(out);
    }
  }
  m_posInGrain = m_grainSizeBytes;
}

int64_t CVMDKGrain::makeIndependentOfParent() {
  if (m_posInGrain != 0)
    throw basq::CIOError(basq::CIOError::writeError,
                         "CVMDKGrain::makeIndependentOfParent can only be called when the position in the grain is 0.",
                         preparedProps());
  if (m_access != basq::IIOStream::accessReadWrite)
    internalError(
        "Internal error: CVMDKGrain::makeIndependentOfParent was called, but the grain was not opened for writing.");
  if (!m_fallbackDataProvider) return 0;
  // Pending changes are this grain's content; the parent's must not replace
  // them.
  flushChangesToStream();
  // A zeroed grain is held here without a slot.
  if (m_grainStartSector != 0 || m_zeroed) {
    m_posInGrain = m_grainSizeBytes;
    return m_grainSizeBytes;
  }
  m_fallbackDataProvider->getPreparedGrainData(m_diskGrainIndex * m_grainSizeBytes, m_parentPreparedData,
                                               int(m_grainSizeBytes), m_compressed);
  writePreparedGrainData(m_parentPreparedData);
  return int64_t(m_parentPreparedData.getUsed());
}

bool CVMDKGrain::isGrainWritten() {
  if (m_dirty || m_zeroed || m_grainStartSector != 0) return true;
  return m_fallbackDataProvider ? m_fallbackDataProvider->isGrainWritten(m_grainSizeBytes * m_diskGrainIndex) : false;
}

}  // namespace diskform
