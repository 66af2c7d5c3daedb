/*
 * Parses a disk's partition tables straight from its sectors instead of taking a ready-made layout
 * from the system. readFromDisk opens the device and fetches its geometry, then readFromStream
 * decodes the first block as an MBR and goes on to the GPT when a protective entry turns up. The
 * results stay in m_mbr and m_gpt until the next read. getDefaultTable prefers the GPT and falls
 * back to the MBR, which is null if the boot signature was not found.
 */
#include "slicer/PartitionTableReader_Own.h"

#include <cstring>

#include "AlignedRead.h"
#include "DeviceAccess.h"
#include "basq/DiskStream.h"
#include "slicer/Partition.h"

namespace slicer {

void CPartitionTableReader_Own::readFromDisk(const basq::String& devicePath) {
  basq::P<basq::IIOStream> stream(new basq::CDiskStream(devicePath, basq::IIOStream::accessRead, true));
  basq::P<CDiskGeometry> geometry = CDiskGeometry::readFromDisk(devicePath);
  readFromStream(*stream, *geometry);
}

basq::P<CPartitionTable> CPartitionTableReader_Own::getDefaultTable() {
  if (m_gpt) return m_gpt;
  return m_mbr;
}

void CPartitionTableReader_Own::readFromStream(basq::IInStream& stream, const CDiskGeometry& geometry) {
  m_geometry = basq::makeP<CDiskGeometry>(geometry);
  // A reader used again must not hand out the tables of the disk it read before.
  m_mbr = nullptr;
  m_gpt = nullptr;
  const uint64_t B = geometry.getBlockSize();
  // The signature is read from bytes 510 and 511 of a buffer of B bytes, so a smaller block would
  // put that read past its end.
  if (B < 512)
    throw basq::CInvalidArgError("CPartitionTableReader_Own::readFromStream", "block size below 512 bytes",
                                 basq::CProps{{"blockSize", basq::toString(B)}});

  const auto info = getStreamAlignInfo(stream);
  int64_t align = info.bufferAlign;
  if (align < 8) align = 8;
  basq::TBuffer<unsigned char> sector;
  sector.setAllocAlignBytes(bufferAlignment(align));
  sector.setUsed(static_cast<size_t>(B));
  stream.read(sector.getData(), static_cast<int64_t>(B));
  const unsigned char* s = sector.getData();
  if (loadLE16(s + 510) != 0xAA55) return;

  basq::P<CMBRPartitionTable> mbr = basq::makeP<CMBRPartitionTable>(loadLE32(s + 440));
  int taken = 0;
  bool protective = false;
  static const unsigned char kNoCHS[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    // The four 16-byte entries start at 446, so the last one covers 494 to 509 and ends right
    // before the signature.
    const unsigned char* e = s + 446 + 16 * i;
    const uint8_t type = e[4];
    const uint32_t first = loadLE32(e + 8);
    const uint32_t count = loadLE32(e + 12);
    if (type == 0 || count == 0 || std::memcmp(e + 1, kNoCHS, 3) == 0 || std::memcmp(e + 5, kNoCHS, 3) == 0)
      continue;
    mbr->add(basq::makeP<CMBRPartition>(first, count, B, type, e[0] == 0x80, basq::String(), basq::String(),
                                        basq::String(), basq::String(), basq::String()));
    ++taken;
    if (type == 0xEE) protective = true;
  }
  mbr->add(basq::makeP<CDiskExtent>(0, 1, B, CDiskExtent::Meta));

  // A lone 0xEE entry gives taken == 1 and just the GPT is kept. With a second entry beside it,
  // taken is 2 and the MBR is kept as well.
  if (protective) {
    basq::P<CGPTPartitionTable> gpt = basq::makeP<CGPTPartitionTable>(basq::CUniqueID());
    stream.seek(0);
    gpt->readFromDiskStream(stream, static_cast<int32_t>(B), geometry.getLength(), CGPTPartitionTable::kReadDiskID,
                            CGPTPartitionTable::kReadEntries, CGPTPartitionTable::kAddMetadataExtents);
    m_gpt = gpt;
    if (taken > 1) m_mbr = mbr;
  } else {
    m_mbr = mbr;
  }
}

}  // namespace slicer
