#include "DeviceAccess.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <zlib.h>

#include <cerrno>

#include "AlignedRead.h"
#include "DeviceTable.h"
#include "HostFileStream.h"
#include "basq/Error.h"

namespace slicer {

namespace {

constexpr uint32_t kStyleMBR = 0, kStyleGPT = 1, kStyleRaw = 2;
constexpr uint32_t kLayoutHeader = 48;
constexpr uint32_t kLayoutEntry = 144;

struct CLayoutEntry {
  uint32_t style = kStyleMBR;
  uint64_t startBytes = 0, lengthBytes = 0;
  uint8_t mbrType = 0;
  bool boot = false;
  uint8_t gptType[16] = {}, gptID[16] = {};
  uint64_t attributes = 0;
  char16_t name[36] = {};
};

struct CLayout {
  uint32_t style = kStyleRaw;
  uint32_t signature = 0;
  uint8_t diskID[16] = {};
  std::vector<CLayoutEntry> entries;
};

void readAt(basq::IIOStream& s, int sectorSize, uint64_t byteOffset, basq::TBuffer<unsigned char>& out, size_t n) {
  s.seek(static_cast<int64_t>(byteOffset));
  out.setUsed(static_cast<size_t>(roundUpTo(static_cast<int64_t>(n), sectorSize)));
  s.read(out.getData(), static_cast<int64_t>(out.getUsed()));
}

bool readGPTLayout(basq::IIOStream& s, int B, uint64_t diskBlocks, CLayout& layout) {
  basq::TBuffer<unsigned char> hdr;
  auto headerOK = [&](uint64_t lba) {
    if (lba >= diskBlocks) return false;
    readAt(s, B, lba * B, hdr, static_cast<size_t>(B));
    if (std::memcmp(hdr.getData(), "EFI PART", 8) != 0) return false;
    const uint32_t size = loadLE32(hdr.getData() + 12);
    if (size < 92 || size > static_cast<uint32_t>(B)) return false;
    basq::TBuffer<unsigned char> copy(hdr.getData(), size);
    std::memset(copy.getData() + 16, 0, 4);
    return crc32(0L, copy.getData(), size) == loadLE32(hdr.getData() + 16);
  };
  if (!headerOK(1) && !headerOK(diskBlocks - 1)) return false;
  const unsigned char* h = hdr.getData();
  const uint64_t arrayLBA = loadLE64(h + 72);
  const uint32_t count = loadLE32(h + 80), size = loadLE32(h + 84);
  if (size < 128 || uint64_t(count) * size > (32u << 20)) return false;
  layout.style = kStyleGPT;
  std::memcpy(layout.diskID, h + 56, 16);
  basq::TBuffer<unsigned char> array;
  readAt(s, B, arrayLBA * B, array, size_t(count) * size);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = array.getData() + size_t(i) * size;
    static const uint8_t kZero[16] = {};
    if (std::memcmp(e, kZero, 16) == 0) continue;
    CLayoutEntry entry;
    entry.style = kStyleGPT;
    const uint64_t first = loadLE64(e + 32), last = loadLE64(e + 40);
    entry.startBytes = first * B;
    entry.lengthBytes = (last - first + 1) * B;
    std::memcpy(entry.gptType, e, 16);
    std::memcpy(entry.gptID, e + 16, 16);
    entry.attributes = loadLE64(e + 48);
    for (int c = 0; c < 36; ++c) entry.name[c] = loadLE16(e + 56 + 2 * c);
    layout.entries.push_back(entry);
  }
  return true;
}

CLayoutEntry mbrEntry(const unsigned char* e, uint64_t baseBlock, int B) {
  CLayoutEntry entry;
  entry.mbrType = e[4];
  entry.boot = e[0] == 0x80;
  if (entry.mbrType) {
    entry.startBytes = (baseBlock + loadLE32(e + 8)) * uint64_t(B);
    entry.lengthBytes = uint64_t(loadLE32(e + 12)) * B;
  }
  return entry;
}

// The layout Windows reports: four slots of the MBR, then four slots for
// each link sector of the extended partition (the logical partition, the
// link to the next sector, two empty slots).
CLayout readLayout(basq::IIOStream& s, int B, uint64_t diskBlocks) {
  CLayout layout;
  basq::TBuffer<unsigned char> sector;
  readAt(s, B, 0, sector, static_cast<size_t>(B));
  const unsigned char* mbr = sector.getData();
  if (loadLE16(mbr + 510) != 0xAA55) return layout;
  for (int i = 0; i < 4; ++i)
    if (mbr[446 + 16 * i + 4] == 0xEE) {
      // A protective entry makes it a GPT disk even when neither header
      // can be read; its partitions are then unknown.
      CLayout gpt;
      if (!readGPTLayout(s, B, diskBlocks, gpt)) {
        gpt = CLayout();
        gpt.style = kStyleGPT;
      }
      return gpt;
    }
  layout.style = kStyleMBR;
  layout.signature = loadLE32(mbr + 440);
  uint64_t extendedStart = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* e = mbr + 446 + 16 * i;
    layout.entries.push_back(mbrEntry(e, 0, B));
    if ((e[4] == 0x05 || e[4] == 0x0F) && !extendedStart) extendedStart = loadLE32(e + 8);
  }
  uint64_t link = extendedStart;
  for (int guard = 0; link && guard < 128; ++guard) {
    basq::TBuffer<unsigned char> ebr;
    readAt(s, B, link * B, ebr, static_cast<size_t>(B));
    const unsigned char* x = ebr.getData();
    if (loadLE16(x + 510) != 0xAA55) break;
    layout.entries.push_back(mbrEntry(x + 446, link, B));
    CLayoutEntry next = mbrEntry(x + 462, extendedStart, B);
    layout.entries.push_back(next);
    layout.entries.push_back(CLayoutEntry());
    layout.entries.push_back(CLayoutEntry());
    link = next.mbrType ? next.startBytes / B : 0;
  }
  return layout;
}

}  // namespace

CDeviceHandle::CDeviceHandle(const basq::String& devicePath, int access) : m_path(devicePath) {
  const CDeviceTableView table = CDeviceTableView::load();
  std::string hostPath;
  const basq::String lower = devicePath.Lower();
  const basq::String diskPrefix = "\\\\.\\physicaldrive";
  if (lower.startsWith(diskPrefix)) {
    const int number = basq::parseInt(lower.substr(diskPrefix.size()), true);
    const CDeviceTableView::Disk* disk = table.findDisk(number);
    if (!disk || lower.size() == diskPrefix.size()) throwDeviceError(kErrorFileNotFound, {{"path", devicePath}});
    m_diskNumber = number;
    m_sectorSize = disk->sectorSize;
    hostPath = disk->path;
  } else {
    const CDeviceTableView::Volume* volume = table.findVolume(devicePath.toUTF8());
    if (!volume) throwDeviceError(kErrorFileNotFound, {{"path", devicePath}});
    m_isVolume = true;
    if (volume->disk >= 0) {
      const CDeviceTableView::Disk* disk = table.findDisk(volume->disk);
      if (!disk) throwDeviceError(kErrorFileNotFound, {{"path", devicePath}});
      m_diskNumber = volume->disk;
      m_sectorSize = disk->sectorSize;
      hostPath = disk->path;
      m_volumeOffset = volume->offset;
      m_volumeLength = volume->length;
    } else if (!volume->image.empty()) {
      hostPath = volume->image;
    } else {
      throwDeviceError(kErrorInvalidFunction, {{"path", devicePath}});
    }
  }
  m_stream = basq::P<basq::IIOStream>(new CHostFileStream(hostPath, access, m_sectorSize));
  if (m_isVolume && m_volumeLength < 0) m_volumeLength = m_stream->getLength() - m_volumeOffset;
  if (m_isVolume && m_diskNumber >= 0) {
    const CDeviceTableView::Volume* volume = table.findVolume(devicePath.toUTF8());
    for (const auto& st : volume->extents) m_stretches.push_back({uint32_t(st.disk), st.offset, st.length});
    if (m_stretches.empty()) m_stretches.push_back({uint32_t(m_diskNumber), m_volumeOffset, m_volumeLength});
  }
}

bool CDeviceHandle::deviceIoControl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned,
                                    uint32_t* error) {
  *returned = 0;
  auto* bytes = static_cast<unsigned char*>(out);
  switch (code) {
    case kIoctlDiskGetDriveGeometryEx:
      return driveGeometryEx(bytes, outSize, returned, error);
    case kIoctlDiskGetDriveLayoutEx:
      return driveLayoutEx(bytes, outSize, returned, error);
    case kIoctlVolumeGetVolumeDiskExtents:
      return volumeDiskExtents(bytes, outSize, returned, error);
    default:
      *error = kErrorInvalidFunction;
      return false;
  }
}

bool CDeviceHandle::driveGeometryEx(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error) {
  if (!isDisk()) {
    *error = kErrorInvalidFunction;
    return false;
  }
  if (outSize < 32) {
    *error = kErrorInsufficientBuffer;
    return false;
  }
  std::memset(out, 0, outSize);
  const int64_t size = m_stream->getLength();
  const uint32_t heads = 255, sectorsPerTrack = 63;
  const int64_t cylinders = size / (int64_t(heads) * sectorsPerTrack * m_sectorSize);
  std::memcpy(out + 0, &cylinders, 8);
  const uint32_t fixedMedia = 12;
  std::memcpy(out + 8, &fixedMedia, 4);
  std::memcpy(out + 12, &heads, 4);
  std::memcpy(out + 16, &sectorsPerTrack, 4);
  const uint32_t bps = static_cast<uint32_t>(m_sectorSize);
  std::memcpy(out + 20, &bps, 4);
  std::memcpy(out + 24, &size, 8);
  *returned = 32;
  return true;
}

bool CDeviceHandle::driveLayoutEx(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error) {
  if (!isDisk()) {
    *error = kErrorInvalidFunction;
    return false;
  }
  const CLayout layout = readLayout(*m_stream, m_sectorSize, uint64_t(m_stream->getLength()) / m_sectorSize);
  const uint64_t needed = kLayoutHeader + uint64_t(layout.entries.size()) * kLayoutEntry;
  if (needed > outSize) {
    *error = kErrorInsufficientBuffer;
    return false;
  }
  std::memset(out, 0, static_cast<size_t>(needed));
  const uint32_t count = static_cast<uint32_t>(layout.entries.size());
  std::memcpy(out + 0, &layout.style, 4);
  std::memcpy(out + 4, &count, 4);
  if (layout.style == kStyleMBR) std::memcpy(out + 8, &layout.signature, 4);
  if (layout.style == kStyleGPT) std::memcpy(out + 8, layout.diskID, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const CLayoutEntry& e = layout.entries[i];
    unsigned char* p = out + kLayoutHeader + size_t(i) * kLayoutEntry;
    std::memcpy(p + 0, &e.style, 4);
    std::memcpy(p + 8, &e.startBytes, 8);
    std::memcpy(p + 16, &e.lengthBytes, 8);
    const uint32_t number = i + 1;
    std::memcpy(p + 24, &number, 4);
    if (e.style == kStyleMBR) {
      p[32] = e.mbrType;
      p[33] = e.boot ? 1 : 0;
      p[34] = e.mbrType ? 1 : 0;
      const uint32_t hidden = static_cast<uint32_t>(e.startBytes / m_sectorSize);
      std::memcpy(p + 36, &hidden, 4);
    } else {
      std::memcpy(p + 32, e.gptType, 16);
      std::memcpy(p + 48, e.gptID, 16);
      std::memcpy(p + 64, &e.attributes, 8);
      std::memcpy(p + 72, e.name, 72);
    }
  }
  *returned = static_cast<uint32_t>(needed);
  return true;
}

bool CDeviceHandle::volumeDiskExtents(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error) {
  if (!m_isVolume || m_diskNumber < 0) {
    *error = kErrorInvalidFunction;
    return false;
  }
  if (outSize < 8) {
    *error = kErrorInsufficientBuffer;
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(m_stretches.size());
  std::memset(out, 0, outSize);
  std::memcpy(out, &count, 4);
  const uint64_t needed = 8 + 24 * uint64_t(count);
  if (outSize < needed) {
    *error = kErrorMoreData;
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* e = out + 8 + 24 * size_t(i);
    std::memcpy(e, &m_stretches[i].disk, 4);
    std::memcpy(e + 8, &m_stretches[i].offset, 8);
    std::memcpy(e + 16, &m_stretches[i].length, 8);
  }
  *returned = static_cast<uint32_t>(needed);
  return true;
}

basq::P<basq::IIOStream> openDiskStream(const basq::String& devicePath, int access) {
  CDeviceHandle handle(devicePath, access);
  if (!handle.isDisk()) throwDeviceError(kErrorFileNotFound, {{"path", devicePath}});
  return basq::P<basq::IIOStream>(&handle.getStream());
}

void throwDeviceError(uint32_t error, const basq::CProps& props) {
  // System errors carry errno values here.
  static const std::map<uint32_t, int> kErrno = {
      {kErrorInvalidFunction, ENOTTY},
      {kErrorFileNotFound, ENOENT},
      {kErrorInsufficientBuffer, ENOBUFS},
      {kErrorMoreData, EOVERFLOW},
  };
  auto it = kErrno.find(error);
  basq::throwSysError(it != kErrno.end() ? it->second : EIO, basq::String(), props);
}

}  // namespace slicer
