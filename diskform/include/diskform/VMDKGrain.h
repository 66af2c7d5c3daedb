#pragma once
// A sparse extent's window on one grain at a time. Opened on a grain with
// what the grain directory says about it (start sector, slot size), it reads
// and writes bytes inside the grain, keeps the grain's plain data in memory,
// and when flushed or closed prepares it (compression), encrypts it for an
// encrypted disk, and overwrites its slot or has the allocator place it in a
// new one. Grains this extent does not hold come from the fallback data
// provider (a parent disk) or read as zeros. One thread at a time.

#include <cstdint>
#include <optional>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "diskform/VMDKDataPreparer.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKGrainAllocator.h"
#include "reliq/Cipher.h"

namespace diskform {

class CVMDKGrain : public basq::CBase {
 public:
  // cipher: null for a disk without encryption; key and IV are then unused.
  CVMDKGrain(basq::IIOStream* stream /* kept */, basq::IIOStream::Access access, int64_t grainSizeSectors,
             IVMDKGrainAllocator* allocator /* kept */, bool compressed, int compressionLevel,
             IVMDKDataProvider* fallbackDataProvider /* kept */, reliq::ICipher* cipher /* kept */,
             const basq::TCryptBuffer<unsigned char>& encryptionKey, const basq::TBuffer<unsigned char>& encryptionIV);
  ~CVMDKGrain() override;
  CVMDKGrain(const CVMDKGrain&) = delete;
  CVMDKGrain& operator=(const CVMDKGrain&) = delete;

  // Closes (and so writes) the grain open before. startSector 0: the grain
  // is not allocated in this extent; kVMDKZeroedGrainEntry: it is a zeroed
  // grain, not allocated either but never read from the provider.
  void open(int64_t extentGrainIndex, int64_t diskGrainIndex, int64_t startSector, int64_t slotSizeSectors);
  void close();
  bool isOpen() const { return m_grainStartSector != -1; }

  // 0 <= position < grain size; the grain's end is no valid position.
  void seek(int64_t position);
  int64_t getPosition() const { return isOpen() ? m_posInGrain : 0; }
  int32_t getBytesLeft() const { return isOpen() ? int32_t(m_grainSizeBytes - m_posInGrain) : 0; }
  int64_t getGrainStartPositionSectors() const { return m_grainStartSector; }

  void read(void* data, int32_t count);
  // Nothing reaches the file before flushChangesToStream or close.
  void write(const void* data, int32_t count);
  void flushChangesToStream();

  // Whole grains in prepared form, at position 0; the position ends at the
  // grain's end.
  void readPreparedGrainData(basq::TBuffer<unsigned char>& out);
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data);
  // The stream or allocator may keep the slice instead of copying it.
  void writePreparedGrainDataKeepBuffer(const basq::TConstBufferSlice<unsigned char>& data);
  // Copies the provider's grain into this extent unless it is held here.
  // Pending changes are written first, never overwritten. Returns 0 without
  // provider, the grain size when held, else the prepared bytes stored.
  int64_t makeIndependentOfParent();

  bool isGrainWritten();
  bool isGrainWrittenAndIndependentOfParent() const { return m_dirty || m_zeroed || m_grainStartSector != 0; }
  void setFallbackDataProvider(IVMDKDataProvider* provider /* kept */) { m_fallbackDataProvider = provider; }
  basq::P<CVMDKDataPreparer> createDataPreparer() const;
  int64_t getWorstCaseSlotSectors() const { return m_worstCaseSlotSectors; }

  // The base IV with byte i XORed with byte (i mod 8) of the grain index
  // (little-endian).
  static void makeGrainEncryptIV(basq::TBuffer<unsigned char>& out, const basq::TBuffer<unsigned char>& baseIV,
                                 int64_t grainIndex);

 private:
  basq::CProps uriProps() const;
  // The grain's place, and the prepared data's size when there is one.
  basq::CProps preparedProps(std::optional<int64_t> preparedSize = std::nullopt) const;
  void readGrainData();
  void readUncompressedGrain(basq::TBuffer<unsigned char>& out);
  void readCompressedGrain(basq::TBuffer<unsigned char>& out);
  void writePrepared(const basq::TConstBufferSlice<unsigned char>& data, bool keep);
  void writePreparedGrainDataInternal(const basq::TConstBufferSlice<unsigned char>& data, bool keep);
  bool grainDataIsAllZero() const;
  int64_t roundToCipherBlocks(int64_t n) const;
  // Where an unallocated grain's data comes from: none for a zeroed grain.
  IVMDKDataProvider* fallback() const { return m_zeroed ? nullptr : m_fallbackDataProvider.get(); }

  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  basq::P<IVMDKGrainAllocator> m_allocator;
  int64_t m_grainStartSector = -1;  // -1 closed, 0 not allocated here, else its first sector
  bool m_zeroed = false;            // not allocated, and the table marks it zeroed
  int64_t m_slotSizeSectors = -1;
  int64_t m_extentGrainIndex = -1;
  int64_t m_diskGrainIndex = -1;
  int64_t m_grainSizeSectors;
  int64_t m_grainSizeBytes;
  bool m_compressed;
  int m_compressionLevel;
  basq::P<IVMDKDataProvider> m_fallbackDataProvider;
  basq::TBuffer<unsigned char> m_grainData;  // plain data; empty when not loaded
  bool m_dirty = false;
  int64_t m_posInGrain = 0;
  basq::P<CVMDKDataPreparer> m_dataPreparer;
  int64_t m_worstCaseSlotSectors;
  basq::TBuffer<unsigned char> m_preparedData;  // empty when not loaded
  basq::TBuffer<unsigned char> m_zeroGrainData;
  basq::TBuffer<unsigned char> m_preparedZeroGrainData;
  basq::TBuffer<unsigned char> m_parentPreparedData;
  basq::P<reliq::ICipher> m_cipher;
  int32_t m_cipherBlockSize = 0;
  basq::TCryptBuffer<unsigned char> m_encryptionKey;
  basq::TBuffer<unsigned char> m_encryptionIV;
  basq::TBuffer<unsigned char> m_cryptBuffer;
  basq::TBuffer<unsigned char> m_grainIV;
  basq::TBuffer<unsigned char> m_padBuffer;
};

}  // namespace diskform
