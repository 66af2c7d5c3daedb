#include "strx/SimplePartitionTable.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "slicer/GPTHeader.h"
#include "slicer/MBRPartitionTableWriter.h"
#include "slicer/Partition.h"
#include "slicer/PartitionTable.h"

namespace strx {

using basq::String;
using basq::toString;
using Bytes = basq::TBuffer<unsigned char>;

namespace {

// Fixed values of the simple disk layout: the MBR rules, the GUID namespaces that make a
// disk's IDs the same for the same text, and the GPT's 128 entries of 128 bytes behind a 92-byte header.
constexpr uint32_t kMinSectorSize = 512;
constexpr int64_t kMinGapBytes = 0x100000;
constexpr int64_t kMBRLimitBytes = int64_t{1} << 41;
constexpr const char* kDiskGUIDNamespace = "591acc0e-3074-4158-8ed5-3277de9ad5f7";
constexpr const char* kPartitionGUIDNamespace = "69edda34-3c42-4e30-919f-f0cb8bb7d39d";
constexpr const char* kBasicDataPartitionType = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr uint8_t kProtectiveMBRType = 0xEE;
constexpr size_t kEntryArrayBytes = 16384;
constexpr uint32_t kEntryCount = 128;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kGPTHeaderSize = 92;

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void append(Bytes& to, const unsigned char* data, size_t n) {
  size_t at = to.getUsed();
  to.setUsed(at + n);
  if (n) std::memcpy(to.getData() + at, data, n);
}
void padTo(Bytes& to, size_t n) {
  if (to.getUsed() < n) to.setUsed(n);
}

String sizesForMessage(int64_t n, int64_t maxMBR, uint32_t b, uint32_t align, uint32_t anchor) {
  return "(partitionSize: " + toString(n) + " sectors, maxMBRDiskSize: " + toString(maxMBR) +
         " sectors, sectorSize: " + toString(b) + " bytes, align: " + toString(align) +
         " bytes, alignAnchorOffset: " + toString(anchor) + " bytes)";
}

// The GPT header's 92 bytes (CRC filled in).
Bytes gptHeader(uint64_t myLBA, uint64_t alternateLBA, uint64_t firstUsable, uint64_t lastUsable,
                const basq::CUniqueID& diskGUID, uint64_t entriesLBA, uint32_t entriesCRC) {
  Bytes h(kGPTHeaderSize);
  unsigned char* p = h.getData();
  std::memcpy(p, "EFI PART", 8);
  put32(p + 8, 0x10000);
  put32(p + 12, kGPTHeaderSize);
  put64(p + 24, myLBA);
  put64(p + 32, alternateLBA);
  put64(p + 40, firstUsable);
  put64(p + 48, lastUsable);
  diskGUID.getBytesLittleEndian(p + 56);
  put64(p + 72, entriesLBA);
  put32(p + 80, kEntryCount);
  put32(p + 84, kEntrySize);
  put32(p + 88, entriesCRC);
  put32(p + 16, slicer::CGPTHeader::calcHeaderCRC(h));
  return h;
}

}  // namespace

uint32_t CSimplePartitionTable::deriveDiskIDFromString(const String& text) {
  std::string utf8 = text.toUTF8();
  Bytes digest = reliq::CDigestType_MD5().digestOf(utf8.data(), utf8.size());
  uint32_t id = 0;
  for (int w = 0; w < 4; ++w) {
    const unsigned char* p = digest.getData() + 4 * w;
    id ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return id;
}

basq::CUniqueID CSimplePartitionTable::deriveGUIDFromString(const basq::CUniqueID& ns, const String& text) {
  Bytes data = basq::CUniqueID::namespaceAndNameToHashableData(ns, text);
  Bytes digest = reliq::CDigestType_SHA1().digestOf(data.getData(), data.getUsed());
  return basq::CUniqueID::fromNameBasedHash(digest.getData(), digest.getUsed(), basq::CUniqueID::hashSHA1);
}

basq::CUniqueID CSimplePartitionTable::deriveDiskIDGUIDFromString(const String& text) {
  return deriveGUIDFromString(basq::CUniqueID::fromString(kDiskGUIDNamespace), text);
}

basq::CUniqueID CSimplePartitionTable::derivePartitionIDGUIDFromString(const String& text) {
  return deriveGUIDFromString(basq::CUniqueID::fromString(kPartitionGUIDNamespace), text);
}

CSimplePartitionTable::CSimplePartitionTable(const String& idText, int64_t sizeBytes, uint32_t sectorSize,
                                             const String& fileSystem, uint32_t alignBytes,
                                             uint32_t alignAnchorOffsetBytes)
    : m_beginData(new Bytes()), m_endData(new Bytes()) {
  const uint32_t b = sectorSize;
  if (b < kMinSectorSize) throw basq::CError("Unsupported sector size for simple partition table: " + toString(b));
  const uint32_t align = alignBytes == 1 ? b : alignBytes;
  const uint32_t anchor = alignAnchorOffsetBytes;
  const String where = "CSimplePartitionTable constructor";
  if (align == 0 || align % b != 0)
    throw basq::CInvalidArgError(where, "alignBytes must be a multiple of the sector size (alignBytes: " +
                                            toString(align) + ", sectorSize: " + toString(b) + ")");
  if (anchor % b != 0)
    throw basq::CInvalidArgError(where,
                                 "alignAnchorOffsetBytes must be a multiple of the sector size (alignAnchorOffsetBytes: " +
                                     toString(anchor) + ", sectorSize: " + toString(b) + ")");
  if (anchor >= align)
    throw basq::CInvalidArgError(where, "alignAnchorOffsetBytes must be smaller than alignBytes (alignAnchorOffsetBytes: " +
                                            toString(anchor) + ", alignBytes: " + toString(align) + ")");
  if (sizeBytes < 0) throw basq::CInvalidArgError(where, "sizeBytes must not be negative");

  const int64_t alignSectors = align / b;
  const int64_t anchorSectors = anchor / b;
  const int64_t maxMBRSectors = kMBRLimitBytes / b;
  const int64_t n = (sizeBytes + b - 1) / b;
  m_partitionSizeBytes = n * b;

  basq::P<slicer::CMBRPartitionTable> table(new slicer::CMBRPartitionTable(deriveDiskIDFromString(idText)));

  auto anchorError = [&]() {
    return basq::CError("INTERNAL ERROR: Cannot determine simple partition table anchor pos. " +
                        sizesForMessage(n, maxMBRSectors, b, align, anchor));
  };
  int64_t gap = kMinGapBytes;
  while (gap < align) gap *= 2;
  auto posFor = [&](int64_t g) {
    int64_t pos = g / b;
    pos -= pos % alignSectors;
    if (pos < anchorSectors + 1) throw anchorError();
    return pos;
  };
  int64_t pos = posFor(gap);

  const bool gpt = n >= maxMBRSectors;
  int64_t p = 0;
  if (!gpt) {
    while (pos + std::max<int64_t>(0, n - anchorSectors) > maxMBRSectors) {
      gap /= 2;
      pos = posFor(gap);
    }
    p = pos - anchorSectors;
    table->add(new slicer::CMBRPartition(static_cast<uint64_t>(p), static_cast<uint64_t>(n), b,
                                        slicer::CMBRPartition::getMBRTypeFromFileSystemString(fileSystem), false,
                                        String(), String(), String(), String(), String()));
  } else {
    table->add(new slicer::CMBRPartition(1, static_cast<uint64_t>(maxMBRSectors - 1), b, kProtectiveMBRType, false,
                                        String(), String(), String(), String(), String()));
  }

  // The MBR sector.
  {
    basq::P<basq::CBufferStream> out(new basq::CBufferStream(m_beginData.get()));
    slicer::CMBRPartitionTableWriter writer;
    writer.setOutputStream(out.get());
    writer.setMBRPartitionTable(table.get());
    writer.write();
    const int64_t firstSector = gpt ? 1 : p;
    const int64_t room = int64_t{b} * firstSector;
    const int64_t written = static_cast<int64_t>(m_beginData->getUsed());
    if (written > room) {
      String message = "Internal error: partition table for image backup volume ended up bigger than expected (actual size: " +
                       toString(written) + " bytes, expected max size: " + toString(room) + ")";
      basq::logError(message);
      throw basq::CError(message);
    }
    padTo(*m_beginData, static_cast<size_t>(gpt ? int64_t{b} : room));
  }
  if (!gpt) return;

  const int64_t e = static_cast<int64_t>((kEntryArrayBytes + b - 1) / b);
  p = pos - anchorSectors;
  while (p < e + 2) p += alignSectors;

  Bytes entries(kEntryArrayBytes);
  basq::CUniqueID::fromString(kBasicDataPartitionType).getBytesLittleEndian(entries.getData());
  derivePartitionIDGUIDFromString(idText).getBytesLittleEndian(entries.getData() + 16);
  put64(entries.getData() + 32, static_cast<uint64_t>(p));
  put64(entries.getData() + 40, static_cast<uint64_t>(p + n - 1));
  const uint32_t entriesCRC = slicer::CGPTHeader::calcEntryArrayCRC(entries);
  const basq::CUniqueID diskGUID = deriveDiskIDGUIDFromString(idText);
  const uint64_t backupLBA = static_cast<uint64_t>(p + n + e);

  Bytes primary = gptHeader(1, backupLBA, static_cast<uint64_t>(e + 2), static_cast<uint64_t>(p + n - 1), diskGUID, 2,
                            entriesCRC);
  append(*m_beginData, primary.getData(), primary.getUsed());
  padTo(*m_beginData, 2 * size_t{b});
  append(*m_beginData, entries.getData(), entries.getUsed());
  padTo(*m_beginData, static_cast<size_t>((2 + e) * b));
  padTo(*m_beginData, static_cast<size_t>(p * b));

  append(*m_endData, entries.getData(), entries.getUsed());
  padTo(*m_endData, static_cast<size_t>(e * b));
  Bytes backup = gptHeader(backupLBA, 1, static_cast<uint64_t>(e + 2), static_cast<uint64_t>(p + n - 1), diskGUID,
                           static_cast<uint64_t>(p + n), entriesCRC);
  append(*m_endData, backup.getData(), backup.getUsed());
  padTo(*m_endData, static_cast<size_t>((e + 1) * b));
}

}  // namespace strx
