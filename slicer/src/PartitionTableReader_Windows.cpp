/*
 * Reads a disk's partition table through the Windows drive layout call and ties its entries to the
 * volumes lying on them. readFromDisk clears the former results, fetches geometry and layout,
 * builds an MBR or a GPT table with the extents that hold table data, and then turns the layout
 * entries into partitions, with names and labels from volumeStrings. Extended partitions pass
 * through addContainer. The tables are stored in the members at the very end, so an exception on
 * the way leaves m_default, m_mbr and m_gpt null.
 */
#include "slicer/PartitionTableReader_Windows.h"

#include <cstdlib>
#include <cstring>

#include "AlignedRead.h"
#include "DeviceAccess.h"
#include "VolumeInfo.h"
#include "basq/DiskStream.h"
#include "basq/Log.h"
#include "basq/Volume.h"
#include "slicer/Partition.h"

namespace slicer {

namespace {

constexpr uint32_t kStyleMBR = 0, kStyleGPT = 1;
// One layout call into 1 MiB (7,281 entries), no retry with more: no disk has that many partitions;
// the header and entry sizes are DRIVE_LAYOUT_INFORMATION_EX's and PARTITION_INFORMATION_EX's.
constexpr size_t kLayoutBufferBytes = 1 << 20;
constexpr size_t kLayoutHeader = 48, kLayoutEntry = 144;
const basq::String kAction = "CPartitionTableReader_Windows  readFromDisk";

[[noreturn]] void throwUnexpectedPartitionType() {
  throw basq::CError("Unexpected partition type", "slc", 2, basq::CProps{{"func", kAction}});
}

struct CVolumeStrings {
  basq::String displayName, fileSystem, label, serial;
};

// Finds a volume that has an extent inside the given block range and copies its strings. No such
// volume, or a CError while reading it, gives four empty strings, so an unreadable volume does not
// keep its partition out of the table.
CVolumeStrings volumeStrings(const CVolumeDiskExtents& extents, const basq::String& path, uint64_t start,
                             uint64_t length, uint64_t B) {
  CVolumeStrings s;
  const basq::CVolumePointer volume = extents.findVolumePointerFromDiskExtent(path, start, length, B);
  if (volume.isEmpty()) return s;
  try {
    const CVolumeInfo info = CVolumeInfo::read(volume);
    s.displayName = info.firstMountPoint;
    s.fileSystem = info.fileSystem;
    s.label = info.label;
    s.serial = info.serialNumber;
  } catch (const basq::CError& e) {
    basq::logError(e, "VolumeInfo could not be retrieved. will continue without it.", basq::String());
  }
  return s;
}

// Only the outermost extended partition is kept.
void addContainer(CMBRPartitionTable& table, const basq::P<CMBRPartition>& partition) {
  // Walks from the back because removeAt shifts the later elements down. With a container at 100
  // of length 1000 in the list, a new one at 300 of length 200 lies inside it and is dropped. In
  // the opposite order the small one is removed and the large one added. One with the same start
  // and length replaces the old one.
  auto& list = table.getDiskExtentArray();
  const uint64_t ns = partition->getStart(), nl = partition->getLength();
  for (size_t i = list.size(); i-- > 0;) {
    auto* element = dynamic_cast<CPartition*>(list[i].get());
    if (!element || !element->isContainerPartition()) continue;
    const uint64_t es = element->getStart(), el = element->getLength();
    if (nl < el && es <= ns && ns + nl <= es + el) return;
    if (nl >= el && ns <= es && es + el <= ns + nl) list.removeAt(i);
  }
  table.add(partition);
}

}  // namespace

basq::P<IPartitionTableReader> IPartitionTableReader::newPartitionTableReader(CVolumeDiskExtents* volumeDiskExtents) {
  return basq::P<IPartitionTableReader>(new CPartitionTableReader_Windows(volumeDiskExtents));
}

basq::P<CPartitionTable> readDefaultPartitionTable(const basq::String& devicePath) {
  // With no volumes registered, the lookup for each partition finds nothing and the volume strings
  // stay empty. The object is declared before the reader and so is destroyed after it.
  basq::P<CVolumeDiskExtents> none = new CVolumeDiskExtents();
  basq::P<IPartitionTableReader> reader = IPartitionTableReader::newPartitionTableReader(none.get());
  reader->readFromDisk(devicePath);
  return reader->getDefaultTable();
}

CPartitionTableReader_Windows::CPartitionTableReader_Windows(CVolumeDiskExtents* volumeDiskExtents)
    : m_volumeDiskExtents(volumeDiskExtents) {}

void CPartitionTableReader_Windows::init() {
  m_geometry = nullptr;
  m_default = nullptr;
  m_mbr = nullptr;
  m_gpt = nullptr;
}

void CPartitionTableReader_Windows::readFromDisk(const basq::String& devicePath) {
  init();
  CDeviceHandle handle(devicePath);
  m_geometry = CDiskGeometry::readFromHandle(handle.getHandle());
  const uint64_t B = m_geometry->getBlockSize();
  const uint64_t L = m_geometry->getLength();

  basq::TBuffer<unsigned char> layout;
  layout.setAllocAlignBytes(8);
  layout.setUsed(kLayoutBufferBytes);
  uint32_t returned = 0, error = 0;
  if (!handle.deviceIoControl(win::kIoctlDiskGetDriveLayoutEx, layout.getData(), uint32_t(kLayoutBufferBytes),
                              &returned, &error))
    throwDeviceError(
        error,
        {{"func", "DeviceIoControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX)"}, {"action", kAction}, {"path", devicePath}});
  const unsigned char* l = layout.getData();
  // The layout begins with the style and the entry count. The data at offset 8 depends on the
  // style: the disk GUID for GPT, the 32-bit signature for MBR.
  const uint32_t style = loadLE32(l);
  const uint32_t count = loadLE32(l + 4);

  basq::P<CPartitionTable> table;
  basq::P<CMBRPartitionTable> mbr;
  basq::P<CGPTPartitionTable> gpt;
  auto entry = [&](uint32_t i) { return l + kLayoutHeader + kLayoutEntry * i; };
  if (style == kStyleGPT) {
    gpt = basq::makeP<CGPTPartitionTable>(basq::CUniqueID::fromBytesLittleEndian(l + 8));
    table = gpt;
    basq::P<basq::IIOStream> disk(new basq::CDiskStream(devicePath, basq::IIOStream::accessRead, true));
    // The layout gives the disk's GUID and entries; the disk adds the table's own extents.
    gpt->readFromDiskStream(*disk, static_cast<int32_t>(B), L, CGPTPartitionTable::kSkipDiskID,
                            CGPTPartitionTable::kSkipEntries, CGPTPartitionTable::kAddMetadataExtents);
  } else if (style == kStyleMBR) {
    mbr = basq::makeP<CMBRPartitionTable>(loadLE32(l + 8));
    table = mbr;
    mbr->add(basq::makeP<CDiskExtent>(0, 1, B, CDiskExtent::Meta));
    // An extended partition starts with a sector that holds a partition table itself, so that one
    // block is marked as metadata. This pass covers nested containers too, although addContainer
    // later drops them as partitions. A byte offset of 1048576 with 512-byte blocks gives block
    // 2048.
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* e = entry(i);
      if (loadLE32(e) == kStyleMBR && (e[32] == 0x05 || e[32] == 0x0F))
        mbr->add(basq::makeP<CDiskExtent>(loadLE64(e + 8) / B, 1, B, CDiskExtent::Meta));
    }
  } else {
    return;  // an uninitialised disk has no table
  }

  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = entry(i);
    // The layout counts in bytes, the extents in blocks.
    const uint64_t start = loadLE64(e + 8) / B;
    const uint64_t length = loadLE64(e + 16) / B;
    const CVolumeStrings v = volumeStrings(*m_volumeDiskExtents, devicePath, start, length, B);
    const uint32_t entryStyle = loadLE32(e);
    if (entryStyle == kStyleMBR) {
      // An entry whose style differs from the layout's has no table to go into, and the whole read
      // fails.
      if (!mbr) throwUnexpectedPartitionType();
      const uint8_t type = e[32];
      // Type 0 marks an unused MBR slot.
      if (type == 0) continue;
      auto partition = basq::makeP<CMBRPartition>(start, length, B, type, e[33] == 1, v.displayName, v.fileSystem,
                                                  v.label, v.serial, basq::String());
      if (partition->isContainerPartition())
        addContainer(*mbr, partition);
      else
        mbr->add(partition);
    } else if (entryStyle == kStyleGPT) {
      if (!gpt) throwUnexpectedPartitionType();
      std::u16string name;
      // Stops at the first zero unit or after 35 units. The last one read sits at 72 + 68 = 140,
      // still inside the 144-byte entry.
      for (int c = 0; c < 35; ++c) {
        const char16_t unit = loadLE16(e + 72 + 2 * c);
        if (unit == 0) break;
        name += unit;
      }
      gpt->add(basq::makeP<CGPTPartition>(start, length, B, basq::CUniqueID::fromBytesLittleEndian(e + 32),
                                          basq::String(std::move(name)), loadLE64(e + 64), v.displayName, v.fileSystem,
                                          v.label, v.serial, basq::String()));
    } else {
      throwUnexpectedPartitionType();
    }
  }

  // What the table leaves uncovered of the first 63 blocks is listed as metadata. With the MBR in
  // block 0 and the first partition at 2048, one piece from block 1 with length 62 is added. The
  // pieces go in after the subtracting loop has ended, so the array does not change while it is
  // walked.
  const CDiskExtent startArea(0, 63, B, CDiskExtent::Meta);
  CDiskExtentSetDifference free(&startArea);
  for (const auto& extent : table->getDiskExtentArray()) free.subtract(extent);
  auto pieces = free.getExtents();
  basq::P<CDiskExtent> piece;
  while (pieces->next(piece)) table->add(piece);

  m_default = table;
  m_gpt = gpt;
  m_mbr = mbr;
}

}  // namespace slicer
