#include "slicer/PartitionTable.h"

#include "AlignedRead.h"
#include "basq/Error.h"
#include "slicer/GPTHeader.h"
#include "slicer/GPTPartitionTableEntry.h"
#include "slicer/Partition.h"

namespace slicer {

namespace {
// GPT reserves at least this much for the entry array.
constexpr uint64_t kMinEntryArrayBytes = 16384;
// Larger arrays come only from damaged headers; refuse them before
// allocating (Windows itself hands out at most 1 MiB of layout).
constexpr uint64_t kMaxEntryArrayBytes = 32u << 20;

bool anyNonZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i]) return true;
  return false;
}
}  // namespace

basq::String formatMBRDiskSignature(uint32_t signature) { return basq::toHexString(signature); }

CPartitionTable::CPartitionTable(Type type) : m_type(type), m_extents(new ExtentArray) {}

void CPartitionTable::add(CDiskExtent* extent) { m_extents->push_back(basq::P<CDiskExtent>(extent)); }

basq::P<basq::ITEnum<basq::P<CDiskExtent>>> CPartitionTable::getDiskExtents() const { return m_extents->getEnum(); }

CMBRPartitionTable::CMBRPartitionTable(uint32_t signature) : CPartitionTable(MBR), m_signature(signature) {}

basq::String CMBRPartitionTable::getDiskSignatureString() const { return formatMBRDiskSignature(m_signature); }

CGPTPartitionTable::CGPTPartitionTable(basq::CUniqueID diskID) : CPartitionTable(GPT), m_diskID(diskID) {}

basq::String CGPTPartitionTable::getDiskSignatureString() const { return m_diskID.toString(); }

namespace {

void refuseLargeArray(const CGPTHeader& header, uint64_t arrayBytes) {
  if (arrayBytes > kMaxEntryArrayBytes)
    throw basq::CError("The GPT partition entry array is too large. Refusing to load partition information.",
                       basq::String(), -1,
                       basq::CProps{{"entryCount", basq::toString(uint64_t(header.getEntryCount()))},
                                    {"entrySize", basq::toString(uint64_t(header.getEntrySize()))}});
}

// The header's entry array, whole blocks of it, read in one read; false when
// its CRC-32 over entry count x entry size bytes is not the one the header
// states.
bool readEntryArray(basq::IInStream& stream, uint64_t B, const CGPTHeader& header, basq::TBuffer<unsigned char>& array) {
  const uint64_t arrayBytes = uint64_t(header.getEntryCount()) * header.getEntrySize();
  const uint64_t A = (arrayBytes + B - 1) / B;
  refuseLargeArray(header, A * B);
  array.setAllocAlignBytes(bufferAlignment(getStreamAlignInfo(stream).bufferAlign));
  array.setUsed(static_cast<size_t>(A * B));
  stream.seek(static_cast<int64_t>(header.getEntryArrayStartLBA() * B));
  stream.read(array.getData(), static_cast<int64_t>(A * B));
  basq::TBuffer<unsigned char> stated(array.getData(), static_cast<size_t>(arrayBytes));
  return CGPTHeader::calcEntryArrayCRC(stated) == header.getEntryArrayCRC();
}

}  // namespace

void CGPTPartitionTable::readFromDiskStream(basq::IInStream& stream, int32_t blockSize, uint64_t diskLength,
                                            bool readDiskID, bool readEntries, bool addMetadataExtents) {
  const uint64_t B = static_cast<uint64_t>(blockSize);
  // A header counts only with its entry array when the entries are read: a
  // damaged primary array sends the read to the backup, as a damaged
  // primary header does.
  basq::P<CGPTHeader> header;
  basq::TBuffer<unsigned char> array;
  bool headerFound = false;
  for (const uint64_t lba : {uint64_t(1), diskLength - 1}) {
    basq::P<CGPTHeader> candidate = basq::makeP<CGPTHeader>();
    stream.seek(static_cast<int64_t>(lba * B));
    candidate->load(stream);
    if (!candidate->isOK()) continue;
    headerFound = true;
    if (readEntries && !readEntryArray(stream, B, *candidate, array)) continue;
    header = candidate;
    break;
  }
  if (!headerFound)
    throw basq::CError("GPT header AND GPT backup header seem to be corrupted. Refusing to load partition information.");
  if (!header)
    throw basq::CError(
        "GPT partition entry array AND GPT backup partition entry array seem to be corrupted. Refusing to load "
        "partition information.");
  if (readDiskID) m_diskID = header->getDiskID();

  const uint64_t arrayBytes = uint64_t(header->getEntryCount()) * header->getEntrySize();
  const uint64_t A = (arrayBytes + B - 1) / B;

  if (addMetadataExtents) {
    uint64_t R = A;
    if (A * B < kMinEntryArrayBytes) R = (B + kMinEntryArrayBytes - 1) / B;
    add(basq::makeP<CDiskExtent>(0, R + 2, B, CDiskExtent::Meta));
    add(basq::makeP<CDiskExtent>(diskLength - R - 1, R + 1, B, CDiskExtent::Meta));
  }

  if (!readEntries) return;
  basq::CBufferStream entries(&array);
  const int32_t count = static_cast<int32_t>(header->getEntryCount());
  for (int32_t i = 0; i < count; ++i) {
    CGPTPartitionTableEntry entry;
    entry.load(entries, static_cast<int32_t>(header->getEntrySize()));
    const auto& raw = entry.getRaw();
    if (entry.getFirstLBA() == 0 || !anyNonZero(raw.uniqueGUID, 16) || !anyNonZero(raw.typeGUID, 16)) continue;
    add(basq::makeP<CGPTPartition>(entry.getFirstLBA(), entry.getLastLBA() - entry.getFirstLBA() + 1, B,
                                   entry.getPartitionType(), entry.getName(), entry.getAttributeFlags(),
                                   basq::String(), basq::String(), basq::String(), basq::String(), basq::String()));
  }
}

}  // namespace slicer
