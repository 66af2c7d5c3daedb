#include "slicer/FileSystemHeader.h"

#include <cstring>

#include "AlignedRead.h"
#include "basq/Error.h"

namespace slicer {

namespace {
void readHeaderBytes(basq::IInStream& stream, uint8_t* raw, size_t n) {
  basq::TBuffer<unsigned char> data;
  readAlignedInto(stream, data, static_cast<int64_t>(n));
  std::memcpy(raw, data.getData(), n);
}

const char kFATInvalid[] = "Error reading FAT filesystem header. Invalid data.";
const char kExFATInvalid[] = "Error reading exFAT filesystem header. Invalid data.";

// Shifts beyond these give sizes that an int cannot hold.
constexpr unsigned kMaxShift = 30;

// Reserved sectors, FATs and the root folder's sectors (FAT12 and FAT16).
uint64_t firstDataSectorOf(const uint8_t* b) {
  const uint64_t bps = loadLE16(b + 11);
  const uint16_t small = loadLE16(b + 22);
  const uint64_t fatSize = small ? small : loadLE32(b + 36);
  const uint64_t rootSectors = (uint64_t(loadLE16(b + 17)) * 32 + bps - 1) / bps;
  return loadLE16(b + 14) + uint64_t(b[16]) * fatSize + rootSectors;
}
}  // namespace

// exFAT

CExFATHeader::CExFATHeader() { std::memset(m_raw.bytes, 0, sizeof(m_raw.bytes)); }

void CExFATHeader::load(basq::IInStream& stream) {
  readHeaderBytes(stream, m_raw.bytes, sizeof(m_raw.bytes));
  const uint8_t* b = m_raw.bytes;
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0)
    throw basq::CError("Error reading exFAT filesystem header. Invalid filesystem id.");
  const uint64_t volumeLength = loadLE64(b + 72);
  const uint32_t fatOffset = loadLE32(b + 80);
  const uint32_t heapOffset = loadLE32(b + 88);
  const uint32_t clusterCount = loadLE32(b + 92);
  const unsigned sectorShift = b[108];
  const unsigned clusterShift = b[109];
  const uint32_t fatLength = loadLE32(b + 84);
  const bool shiftsFit = sectorShift <= kMaxShift && clusterShift <= kMaxShift && sectorShift + clusterShift <= kMaxShift;
  if (!shiftsFit || fatOffset >= volumeLength || heapOffset >= volumeLength || (1u << sectorShift) < 512 ||
      uint64_t(fatOffset) + fatLength > volumeLength ||
      uint64_t(heapOffset) + uint64_t(clusterCount) * (uint64_t(1) << clusterShift) > volumeLength ||
      (uint64_t(heapOffset) << sectorShift) > uint64_t(INT32_MAX))
    throw basq::CError(kExFATInvalid);
}

int CExFATHeader::getClusterSizeSectors() const { return 1 << (m_raw.bytes[109] & 31); }
int CExFATHeader::getSectorSizeBytes() const { return 1 << (m_raw.bytes[108] & 31); }
int CExFATHeader::getClusterSizeBytes() const {
  return static_cast<int>(int64_t(getSectorSizeBytes()) * getClusterSizeSectors());
}
int64_t CExFATHeader::getTotalClusterCount() const { return loadLE32(m_raw.bytes + 92); }
int CExFATHeader::getFirstClusterOffsetBytes() const {
  return static_cast<int>(int64_t(loadLE32(m_raw.bytes + 88)) * getSectorSizeBytes());
}

// FAT

CFATHeader::CFATHeader() { std::memset(m_raw.bytes, 0, sizeof(m_raw.bytes)); }

bool CFATHeader::isFAT32() const { return loadLE16(m_raw.bytes + 22) == 0; }

void CFATHeader::load(basq::IInStream& stream) {
  readHeaderBytes(stream, m_raw.bytes, sizeof(m_raw.bytes));
  const uint8_t* b = m_raw.bytes;
  const uint16_t bytesPerSector = loadLE16(b + 11);
  bool ok = bytesPerSector != 0 && bytesPerSector % 512 == 0 && b[13] != 0 && b[16] != 0 &&
            getNumberOfSectors() != 0 && getSectorsPerFAT() != 0;
  // On FAT12 and FAT16 these bytes belong to the volume label.
  if (ok && isFAT32()) ok = loadLE32(b + 44) >= 2 && loadLE16(b + 48) >= 1;
  // The reserved sectors, the FATs and the root folder lie inside the
  // volume, and the data area starts at an offset an int holds.
  if (ok) {
    const uint64_t firstDataSector = firstDataSectorOf(b);
    ok = firstDataSector <= static_cast<uint32_t>(getNumberOfSectors()) &&
         firstDataSector * bytesPerSector <= uint64_t(INT32_MAX);
  }
  if (!ok) throw basq::CError(kFATInvalid);
}

int CFATHeader::getSectorSizeBytes() const { return loadLE16(m_raw.bytes + 11); }
int CFATHeader::getClusterSizeBytes() const { return getSectorSizeBytes() * m_raw.bytes[13]; }

int CFATHeader::getNumberOfSectors() const {
  const uint16_t small = loadLE16(m_raw.bytes + 19);
  return small ? small : static_cast<int>(loadLE32(m_raw.bytes + 32));
}

int CFATHeader::getSectorsPerFAT() const {
  const uint16_t small = loadLE16(m_raw.bytes + 22);
  return small ? small : static_cast<int>(loadLE32(m_raw.bytes + 36));
}

int CFATHeader::getFirstClusterOffsetBytes() const {
  const int64_t bps = getSectorSizeBytes();
  if (bps == 0) throw basq::CError("Error: CFATHeader::getFirstClusterOffset called on header with bytesPerSector=0");
  return static_cast<int>(int64_t(firstDataSectorOf(m_raw.bytes)) * bps);
}

int64_t CFATHeader::getTotalClusterCount() const {
  const int sectorsPerCluster = m_raw.bytes[13];
  if (sectorsPerCluster == 0) throw basq::CError(kFATInvalid);
  const int64_t firstDataSector = getFirstClusterOffsetBytes() / getSectorSizeBytes();
  const int64_t totalSectors = static_cast<uint32_t>(getNumberOfSectors());
  return (totalSectors - firstDataSector) / sectorsPerCluster;
}

}  // namespace slicer
