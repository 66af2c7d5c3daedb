#pragma once
// The 512-byte header of a hosted sparse extent file, in its standard and its
// encrypted form, the 512-byte metadata markers of compressed extents, and
// two small stream helpers every writer of the format uses.
//
// All offsets and sizes are 512-byte sectors, integers little-endian. Load
// checks only the magic number and (with flag 0x1) the line-end bytes; what
// the values mean is judged by whoever opens the extent.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"

namespace diskform {

constexpr uint32_t kVMDKSparseMagic = 0x564D444B;           // "KDMV"
constexpr uint32_t kVMDKSparseEncryptedMagic = 0x05644B45;
constexpr int64_t kVMDKSectorSize = 512;
// A grain table entry of 1 (no grain can start in the header's sector 1)
// marks a zeroed grain: it reads as zeros, whatever a parent holds, and
// has no slot. Other writers make it; we read it and replace it on write.
constexpr int64_t kVMDKZeroedGrainEntry = 1;

// Header flags.
constexpr uint32_t kVMDKFlagValidNewLineTest = 0x1;
constexpr uint32_t kVMDKFlagRedundantGrainTable = 0x2;
constexpr uint32_t kVMDKFlagCompressed = 0x10000;
constexpr uint32_t kVMDKFlagMarkers = 0x20000;

enum VMDKMarkerID : uint32_t {
  markerEndOfStream = 0,
  markerGrainTable = 1,
  markerGrainDirectory = 2,
  markerFooter = 3,
  markerSlotSizeTable = 0x18349001,
  markerSlotSizeDirectory = 0x18349002,
};

class CVMDKSparseExtentHeader : public basq::CBase {
 public:
  // Every number 0, both forms' flags off, no key hash, 433 zero pad bytes.
  CVMDKSparseExtentHeader();
  CVMDKSparseExtentHeader(const CVMDKSparseExtentHeader&) = default;
  CVMDKSparseExtentHeader& operator=(const CVMDKSparseExtentHeader&) = default;
  CVMDKSparseExtentHeader(CVMDKSparseExtentHeader&&) = default;
  CVMDKSparseExtentHeader& operator=(CVMDKSparseExtentHeader&&) = default;

  // Reads 512 bytes at the stream's position. On a bad magic number or bad
  // line-end bytes it throws CIOError badData and the header is half filled.
  void load(basq::CDataInStream& in);
  // Writes 512 bytes at the stream's position; a loaded header is stored
  // back as read, except for the line-end bytes, which are always valid.
  void store(basq::CDataOutStream& out) const;

  uint32_t getVersion() const { return m_version; }
  void setVersion(uint32_t v) { m_version = v; }
  uint32_t getFlags() const { return m_flags; }
  void setFlags(uint32_t v) { m_flags = v; }
  uint64_t getCapacitySectors() const { return m_capacitySectors; }
  void setCapacitySectors(uint64_t v) { m_capacitySectors = v; }
  uint64_t getGrainSizeSectors() const { return m_grainSizeSectors; }
  void setGrainSizeSectors(uint64_t v) { m_grainSizeSectors = v; }
  uint64_t getDescriptorOffsetSectors() const { return m_descriptorOffsetSectors; }
  void setDescriptorOffsetSectors(uint64_t v) { m_descriptorOffsetSectors = v; }
  uint64_t getDescriptorSizeSectors() const { return m_descriptorSizeSectors; }
  void setDescriptorSizeSectors(uint64_t v) { m_descriptorSizeSectors = v; }
  uint32_t getGrainTableEntryCount() const { return m_grainTableEntryCount; }
  void setGrainTableEntryCount(uint32_t v) { m_grainTableEntryCount = v; }
  uint64_t getRedundantGrainDirectoryOffsetSectors() const { return m_rgdOffsetSectors; }
  void setRedundantGrainDirectoryOffsetSectors(uint64_t v) { m_rgdOffsetSectors = v; }
  uint64_t getGrainDirectoryOffsetSectors() const { return m_gdOffsetSectors; }
  void setGrainDirectoryOffsetSectors(uint64_t v) { m_gdOffsetSectors = v; }
  uint64_t getOverheadSectors() const { return m_overheadSectors; }
  void setOverheadSectors(uint64_t v) { m_overheadSectors = v; }
  bool getUncleanShutdown() const { return m_uncleanShutdown != 0; }
  void setUncleanShutdown(bool v) { m_uncleanShutdown = v ? 1 : 0; }
  uint16_t getCompressAlgorithm() const { return m_compressAlgorithm; }
  void setCompressAlgorithm(uint16_t v) { m_compressAlgorithm = v; }

  bool getEncryptionExtensionEnabled() const { return m_encryptionExtensionEnabled; }
  void setEncryptionExtensionEnabled(bool v) { m_encryptionExtensionEnabled = v; }
  uint16_t getEncryptionAlgorithm() const { return m_encryptionAlgorithm; }
  void setEncryptionAlgorthm(uint16_t v) { m_encryptionAlgorithm = v; }
  uint16_t getEncryptionKeyHashAlgorithm() const { return m_keyHashAlgorithm; }
  void setEncryptionKeyHashAlgorthm(uint16_t v) { m_keyHashAlgorithm = v; }
  const basq::TBuffer<unsigned char>& getEncryptionKeyHash() const { return m_keyHash; }
  // At most 427 bytes fit beside the other fields.
  void setEncryptionKeyHash(const basq::TBuffer<unsigned char>& v);

  static constexpr int kMaxKeyHashLength = 427;

 private:
  uint32_t m_version = 0;
  uint32_t m_flags = 0;
  uint64_t m_capacitySectors = 0;
  uint64_t m_grainSizeSectors = 0;
  uint64_t m_descriptorOffsetSectors = 0;
  uint64_t m_descriptorSizeSectors = 0;
  uint32_t m_grainTableEntryCount = 0;
  uint64_t m_rgdOffsetSectors = 0;
  uint64_t m_gdOffsetSectors = 0;
  uint64_t m_overheadSectors = 0;
  uint8_t m_uncleanShutdown = 0;
  uint16_t m_compressAlgorithm = 0;
  basq::TBuffer<unsigned char> m_pad;
  bool m_encryptionExtensionEnabled = false;
  uint16_t m_encryptionAlgorithm = 0;
  uint16_t m_keyHashAlgorithm = 0;
  basq::TBuffer<unsigned char> m_keyHash;
};

// Whether 512 bytes are a metadata marker of the type: size 0, the type, and
// bytes 16..511 all zero. `value`, when given, is set to 0 first and to the
// marker's value when the answer is true.
bool isVMDKMarker(const void* sector, VMDKMarkerID type, int64_t* value = nullptr);

// Writes a 512-byte marker; `zeroBuffer` holds at least 496 zero bytes.
void writeVMDKMarker(basq::CDataOutStream& out, VMDKMarkerID type, int64_t value,
                     const basq::TBuffer<unsigned char>& zeroBuffer);

// Writes `count` bytes from the start of the (non-empty) zero buffer, in
// pieces of at most its used size; nothing for a count of 0 or less.
void vmdkWritePadding(basq::IOutStream& out, int count, const basq::TBuffer<unsigned char>& zeroBuffer);

// The stream's position in sectors; an internal error when it is not a whole
// number of sectors (a writer whose layout drifted).
int64_t getStreamPositionVMDKSectors(basq::IStreamBase& stream);

}  // namespace diskform
