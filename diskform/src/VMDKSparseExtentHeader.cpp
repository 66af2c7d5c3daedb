/*
 * Reads and writes the 512-byte header of a sparse extent, and provides helpers for marker
 * sectors, zero padding and sector positions. The header has two forms, told apart by the magic
 * number: both share the first 79 bytes, after which the encrypted form adds algorithm numbers and
 * a key hash. What remains of the sector is kept as pad bytes, so that load followed by store
 * preserves it. Writing markers or padding needs a buffer of zeros from the caller.
 */
#include "diskform/VMDKSparseExtentHeader.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"

namespace diskform {

namespace {
// The pad fills the sector after the common part: 512 - 79 = 433.
constexpr int kStandardPadSize = 433;
constexpr int kCommonPartSize = 79;
// Holds line feeds and a carriage return, which a text-mode transfer would convert. A changed
// sequence therefore reveals a file damaged that way.
const unsigned char kLineEndCheck[4] = {0x0A, 0x20, 0x0D, 0x0A};

// Assembling single bytes works at any alignment and on any host byte order.
inline uint32_t readLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLE64(const unsigned char* p) { return uint64_t(readLE32(p)) | uint64_t(readLE32(p + 4)) << 32; }
}  // namespace

CVMDKSparseExtentHeader::CVMDKSparseExtentHeader() { m_pad.setUsed(kStandardPadSize); }

void CVMDKSparseExtentHeader::setEncryptionKeyHash(const basq::TBuffer<unsigned char>& v) {
  if (v.getUsed() > size_t(kMaxKeyHashLength))
    throw basq::CInvalidArgError("CVMDKSparseExtentHeader::setEncryptionKeyHash",
                                 "Key hash too long: " + basq::toString(uint64_t(v.getUsed())));
  m_keyHash = v;
}

// The fields are read in file order without seeking, so each must be consumed even if its value is
// not wanted. Members are overwritten as reading goes on, so a header whose load has thrown must
// not be used.
void CVMDKSparseExtentHeader::load(basq::CDataInStream& in) {
  const uint32_t magic = in.readUInt32();
  if (magic != kVMDKSparseMagic && magic != kVMDKSparseEncryptedMagic)
    throw basq::CIOError(basq::CIOError::badData, "Invalid magic number in VMDK sparse header",
                         basq::CProps{{"num", basq::toString(uint64_t(magic))}});
  m_encryptionExtensionEnabled = magic == kVMDKSparseEncryptedMagic;
  m_version = in.readUInt32();
  m_flags = in.readUInt32();
  m_capacitySectors = in.readUInt64();
  m_grainSizeSectors = in.readUInt64();
  m_descriptorOffsetSectors = in.readUInt64();
  m_descriptorSizeSectors = in.readUInt64();
  m_grainTableEntryCount = in.readUInt32();
  m_rgdOffsetSectors = in.readUInt64();
  // Without the flag the offset in the file has no meaning. Setting it to 0 keeps users of the
  // header from following it.
  if (!(m_flags & kVMDKFlagRedundantGrainTable)) m_rgdOffsetSectors = 0;
  m_gdOffsetSectors = in.readUInt64();
  m_overheadSectors = in.readUInt64();
  m_uncleanShutdown = in.readUInt8();
  unsigned char check[4];
  in.read(check, 4);
  // Files that do not set the flag may hold anything in these four bytes. store writes the
  // expected sequence in either case.
  if ((m_flags & kVMDKFlagValidNewLineTest) && std::memcmp(check, kLineEndCheck, 4) != 0)
    throw basq::CIOError(basq::CIOError::badData,
                         "VMDK image is corrupted (probably by having been transferred in FTP ASCII mode).");
  m_compressAlgorithm = in.readUInt16();
  if (!m_encryptionExtensionEnabled) {
    m_pad.setUsed(kStandardPadSize);
    in.read(m_pad.getData(), kStandardPadSize);
    return;
  }
  m_encryptionAlgorithm = in.readUInt16();
  m_keyHashAlgorithm = in.readUInt16();
  const uint16_t keyHashLength = in.readUInt16();
  // The field could claim more than the sector holds; such a header is
  // damaged, and reading on would take bytes of whatever follows.
  if (keyHashLength > kMaxKeyHashLength)
    throw basq::CIOError(basq::CIOError::badData, "Invalid key hash length in VMDK sparse header",
                         basq::CProps{{"length", basq::toString(int64_t(keyHashLength))}});
  m_keyHash.setUsed(keyHashLength);
  in.read(m_keyHash.getData(), keyHashLength);
  // Hash and pad together always take kMaxKeyHashLength bytes, so a shorter hash leaves a longer
  // pad and the total read stays the same.
  m_pad.setUsed(size_t(kMaxKeyHashLength - keyHashLength));
  in.read(m_pad.getData(), int64_t(m_pad.getUsed()));
}

// Builds the sector in memory and writes it in one piece. The fields are packed without alignment
// gaps, for example a 64-bit value at offset 12, hence the explicit offsets and memcpy. They must
// match the reading order in load.
void CVMDKSparseExtentHeader::store(basq::CDataOutStream& out) const {
  unsigned char b[512];
  std::memset(b, 0, sizeof b);
  auto put16 = [&](int at, uint16_t v) { std::memcpy(b + at, &v, 2); };
  auto put32 = [&](int at, uint32_t v) { std::memcpy(b + at, &v, 4); };
  auto put64 = [&](int at, uint64_t v) { std::memcpy(b + at, &v, 8); };
  put32(0, m_encryptionExtensionEnabled ? kVMDKSparseEncryptedMagic : kVMDKSparseMagic);
  put32(4, m_version);
  put32(8, m_flags);
  put64(12, m_capacitySectors);
  put64(20, m_grainSizeSectors);
  put64(28, m_descriptorOffsetSectors);
  put64(36, m_descriptorSizeSectors);
  put32(44, m_grainTableEntryCount);
  put64(48, m_rgdOffsetSectors);
  put64(56, m_gdOffsetSectors);
  put64(64, m_overheadSectors);
  b[72] = m_uncleanShutdown;
  std::memcpy(b + 73, kLineEndCheck, 4);
  put16(77, m_compressAlgorithm);
  int at = kCommonPartSize;
  int padSize = kStandardPadSize;
  if (m_encryptionExtensionEnabled) {
    const int keyHashLength = int(std::min<size_t>(m_keyHash.getUsed(), kMaxKeyHashLength));
    put16(79, m_encryptionAlgorithm);
    put16(81, m_keyHashAlgorithm);
    put16(83, uint16_t(keyHashLength));
    if (keyHashLength) std::memcpy(b + 85, m_keyHash.getData(), size_t(keyHashLength));
    // The pad starts right behind the hash: with a 32-byte hash it begins at offset 117.
    at = 85 + keyHashLength;
    padSize = kMaxKeyHashLength - keyHashLength;
  }
  // Pad bytes the header never read (another form, a shorter hash) are zeros.
  const size_t fromPad = std::min<size_t>(size_t(padSize), m_pad.getUsed());
  if (fromPad) std::memcpy(b + at, m_pad.getData(), fromPad);
  out.write(b, sizeof b);
}

// A sector counts as a marker only if its size field at offset 8 is 0, the type at offset 12
// matches and everything from offset 16 on is zero. The value comes from the first 8 bytes; on a
// mismatch it is set to 0.
bool isVMDKMarker(const void* sector, VMDKMarkerID type, int64_t* value) {
  if (value) *value = 0;
  const auto* p = static_cast<const unsigned char*>(sector);
  if (readLE32(p + 8) != 0 || readLE32(p + 12) != uint32_t(type)) return false;
  for (int i = 16; i < 512; ++i)
    if (p[i]) return false;
  if (value) *value = int64_t(readLE64(p));
  return true;
}

void writeVMDKMarker(basq::CDataOutStream& out, VMDKMarkerID type, int64_t value,
                     const basq::TBuffer<unsigned char>& zeroBuffer) {
  // The marker's fields take 8 + 4 + 4 bytes, and 496 zeros complete the sector of 512.
  if (zeroBuffer.getUsed() < 496)
    throw basq::CError("Internal error: zero buffer too small for a VMDK marker");
  out.writeUInt64(uint64_t(value));
  out.writeUInt32(0);
  out.writeUInt32(uint32_t(type));
  out.write(zeroBuffer.getData(), 496);
}

void vmdkWritePadding(basq::IOutStream& out, int count, const basq::TBuffer<unsigned char>& zeroBuffer) {
  if (count <= 0) return;
  // An empty buffer would make n 0 in each pass, and the loop below would never end.
  if (zeroBuffer.isEmpty()) throw basq::CError("Internal error: empty pad buffer in diskform::vmdkWritePadding");
  while (count > 0) {
    // The padding may be longer than the buffer, which is then written repeatedly: 1000 bytes from
    // a 512-byte buffer go out as 512 and 488.
    const int n = int(std::min<size_t>(size_t(count), zeroBuffer.getUsed()));
    out.write(zeroBuffer.getData(), n);
    count -= n;
  }
}

// Position 1536 gives sector 3. A position inside a sector throws rather than being rounded, since
// a rounded number would point at the wrong data.
int64_t getStreamPositionVMDKSectors(basq::IStreamBase& stream) {
  const int64_t pos = stream.getPosition();
  if (pos % kVMDKSectorSize == 0) return pos / kVMDKSectorSize;
  throw basq::CError(
      "Internal error in diskform::getStreamPositionVMDKSectors. Stream position should be a multiple of 512 but it "
      "is not.",
      basq::String(), -1,
      basq::CProps{{"uri", stream.getURI().toString(true)}, {"position", basq::toString(pos)}});
}

}  // namespace diskform
