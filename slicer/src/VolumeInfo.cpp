/*
 * Collects a volume's properties from the base library and fills the gaps from the boot sector.
 * CVolumeInfo::read copies the reported values first, then completeFromBootSector recognises NTFS,
 * exFAT or FAT by the name in the sector. Text that was already reported is kept, while sizes
 * found in the sector replace the reported ones. For exFAT the label needs a further read of the
 * root directory.
 */
#include "VolumeInfo.h"

#include <algorithm>
#include <cstring>

#include "AlignedRead.h"
#include "basq/DiskStream.h"

namespace slicer {

namespace {

// Strips the padding at the end; a field of nothing but spaces and zeros gives an empty string.
basq::String trimmedText(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return basq::String(s);
}

// The label entry (type 0x83) of the exFAT root directory's first cluster.
basq::String exFATLabel(basq::IIOStream& stream, const unsigned char* boot, int sectorBytes, int clusterBytes) {
  const uint64_t heap = loadLE32(boot + 88);
  const uint64_t rootCluster = loadLE32(boot + 96);
  // exFAT clusters are at most 32 MiB; a larger one is a damaged boot sector.
  if (rootCluster < 2 || clusterBytes <= 0 || clusterBytes > (32 << 20)) return basq::String();
  basq::TBuffer<unsigned char> dir;
  try {
    // The heap offset counts sectors and cluster numbers start at 2. Heap 4096, root cluster 5,
    // 512-byte sectors and 32 KiB clusters give 2097152 + 3 * 32768 = 2195456.
    stream.seek(static_cast<int64_t>(heap * sectorBytes + (rootCluster - 2) * uint64_t(clusterBytes)));
    readAlignedInto(stream, dir, clusterBytes);
  } catch (const basq::CError&) {
    return basq::String();
  }
  for (size_t at = 0; at + 32 <= static_cast<size_t>(clusterBytes); at += 32) {
    const unsigned char* e = dir.getData() + at;
    // A zero type byte marks the end of the directory.
    if (e[0] == 0) break;
    if (e[0] != 0x83) continue;
    std::u16string label;
    // The entry's own character count is capped at 11, the most an exFAT label can have, which
    // keeps the reads inside the 32-byte entry.
    for (int i = 0; i < std::min<int>(e[1], 11); ++i) label += static_cast<char16_t>(loadLE16(e + 2 + 2 * i));
    return basq::String(std::move(label));
  }
  return basq::String();
}

// The file system's own values, where its boot sector gives them.
void completeFromBootSector(basq::IIOStream& stream, CVolumeInfo& info) {
  basq::TBuffer<unsigned char> sector;
  stream.seek(0);
  try {
    readAlignedInto(stream, sector, 512);
  } catch (const basq::CError&) {
    return;  // too short to hold a file system
  }
  const unsigned char* b = sector.getData();
  const uint16_t bps = loadLE16(b + 11);
  basq::String fs;
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0 && bps) {
    fs = "NTFS";
    // Cluster sizes beyond 64 KiB are stored as a negative power of two.
    const int spc = b[13] <= 0x80 ? b[13] : 1 << ((256 - b[13]) & 31);
    info.clusterBytes = bps * spc;
    info.logicalSectorBytes = bps;
    info.totalSpace = static_cast<int64_t>(loadLE64(b + 40)) * bps;
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + 72));
  } else if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
    fs = "exFAT";
    info.logicalSectorBytes = 1 << (b[108] & 15);
    // Both shifts are masked to at most 15, so the product cannot exceed 2^30 and fits an int.
    info.clusterBytes = info.logicalSectorBytes << (b[109] & 15);
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + 100));
    if (info.label.isEmpty()) info.label = exFATLabel(stream, b, info.logicalSectorBytes, info.clusterBytes);
  } else if (std::memcmp(b + 82, "FAT32   ", 8) == 0 || std::memcmp(b + 54, "FAT1", 4) == 0) {
    const bool fat32 = b[82] == 'F';
    fs = fat32 ? "FAT32" : "FAT";
    if (bps) info.logicalSectorBytes = bps;
    info.clusterBytes = bps * b[13];
    // FAT32 has a longer parameter block, so its label and serial number sit 28 bytes further on
    // than those of FAT12 and FAT16.
    if (info.label.isEmpty()) info.label = trimmedText(b + (fat32 ? 71 : 43), 11);
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + (fat32 ? 67 : 39)));
  }
  if (info.fileSystem.isEmpty()) info.fileSystem = fs;
}

}  // namespace

basq::P<basq::IIOStream> openVolumeStream(const basq::CVolumePointer& volume, int access) {
  return basq::P<basq::IIOStream>(new basq::CVolumeStream(volume, static_cast<basq::IIOStream::Access>(access)));
}

CVolumeInfo CVolumeInfo::read(const basq::CVolumePointer& volume) {
  const basq::P<basq::COnDemandVolumeInfo> base = basq::COnDemandVolumeInfo::fromPointer(volume);
  CVolumeInfo info;
  info.devicePath = base->getDevicePath();
  if (!base->getMountPoints().isEmpty()) info.firstMountPoint = base->getMountPoints()[0].toString();
  info.fileSystem = base->getFileSystemString();
  info.label = base->getLabel();
  info.serialNumber = base->getSerialNumber();
  info.clusterBytes = base->getClusterBytes();
  // A negative total space means that it is not known, and the volume's length stands in for it.
  info.totalSpace = base->getTotalSpace() >= 0 ? base->getTotalSpace() : base->getLength();
  // The boot sector is read just for volumes with a disk number or an image file behind them;
  // others keep the reported values.
  if (base->getDiskNumber() >= 0 || !base->getImagePath().empty()) {
    basq::CVolumeStream stream(volume, basq::IIOStream::accessRead, base);
    completeFromBootSector(stream, info);
  }
  return info;
}

}  // namespace slicer
