/*
 * Answers Windows device control requests for disks and volumes out of host files and block
 * devices, filling the caller's buffer in the byte layout Windows uses. A device path is first
 * resolved through the device table to a disk or to a volume with its extents, and the request
 * code then picks the handler. Disk requests read the size or the partition tables from the host
 * file; volume requests report extents or the cluster bitmap. Results are Windows error codes, and
 * the returned byte count stays 0 on errors, except for a bitmap that was cut short.
 */
#include "win/DiskControl.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/VolumeBitmap.h"

namespace win {

namespace {

constexpr uint32_t kStyleMBR = 0, kStyleGPT = 1, kStyleRaw = 2;
// Sizes of the 64-bit DRIVE_LAYOUT_INFORMATION_EX header and of one PARTITION_INFORMATION_EX; the
// entries follow the header without gaps.
constexpr uint32_t kLayoutHeader = 48, kLayoutEntry = 144;
// Larger GPT entry arrays come from damaged headers only.
constexpr uint64_t kMaxEntryArrayBytes = 32u << 20;

// Copying avoids unaligned access, since fields sit at arbitrary byte offsets. Values keep the
// host's byte order, so reading on-disk structures relies on a little-endian host.
template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// The reflected CRC-32 that GPT uses for its header and entry array. The static initializer fills
// the table once, on the first call.
uint32_t crc32(const unsigned char* data, size_t n) {
  static uint32_t table[256];
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class CHostFile {
 public:
  explicit CHostFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~CHostFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CHostFile(const CHostFile&) = delete;
  CHostFile& operator=(const CHostFile&) = delete;
  bool isOpen() const { return m_fd >= 0; }
  int64_t size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return -1;
    // fstat reports no useful size for a block device, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      return ::ioctl(m_fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<int64_t>(bytes) : -1;
    }
    return st.st_size;
  }
  // Exactly n bytes at offset, or false.
  bool readAt(uint64_t offset, std::vector<unsigned char>& out, size_t n) const {
    out.assign(n, 0);
    size_t done = 0;
    while (done < n) {
      // pread may deliver less than asked, hence the loop. A result of 0 means the end of the
      // file, so a range reaching past it fails as a whole.
      const ssize_t r = ::pread(m_fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int m_fd;
};

// A default entry is an empty MBR slot, which readLayout uses as filler. The GPT fields matter
// only when style is kStyleGPT.
struct CLayoutEntry {
  uint32_t style = kStyleMBR;
  uint64_t startBytes = 0, lengthBytes = 0;
  uint8_t mbrType = 0;
  bool boot = false;
  unsigned char gptType[16] = {}, gptID[16] = {};
  uint64_t attributes = 0;
  unsigned char name[72] = {};
};

// The default, raw and without entries, is what readLayout returns when the first sector is
// unreadable or lacks its 0xAA55 mark.
struct CLayout {
  uint32_t style = kStyleRaw;
  uint32_t signature = 0;
  unsigned char diskID[16] = {};
  std::vector<CLayoutEntry> entries;
};

bool gptHeaderAt(const CHostFile& f, uint64_t B, uint64_t lba, std::vector<unsigned char>& hdr) {
  if (!f.readAt(lba * B, hdr, static_cast<size_t>(B))) return false;
  if (std::memcmp(hdr.data(), "EFI PART", 8) != 0) return false;
  const uint32_t size = load<uint32_t>(hdr.data() + 12);
  // 92 bytes reach just past the array checksum at offset 88, the last field used here; the upper
  // bound keeps the copy inside the block that was read.
  if (size < 92 || size > B) return false;
  std::vector<unsigned char> copy(hdr.begin(), hdr.begin() + size);
  // The header's checksum is computed with its own field zeroed. Only the copy is changed, so the
  // stated value can still be read from hdr.
  std::memset(copy.data() + 16, 0, 4);
  return crc32(copy.data(), size) == load<uint32_t>(hdr.data() + 16);
}

// A sound header at the block whose entry array matches the CRC-32 it
// states.
bool gptAt(const CHostFile& f, uint64_t B, uint64_t lba, std::vector<unsigned char>& hdr,
           std::vector<unsigned char>& array) {
  if (!gptHeaderAt(f, B, lba, hdr)) return false;
  const uint64_t arrayLBA = load<uint64_t>(hdr.data() + 72);
  const uint32_t count = load<uint32_t>(hdr.data() + 80), size = load<uint32_t>(hdr.data() + 84);
  // An entry needs 128 bytes because the name runs from offset 56 to 127. The product is taken in
  // 64 bits so a huge count cannot wrap past the limit; the usual 128 entries of 128 bytes make
  // 16384.
  if (size < 128 || uint64_t(count) * size > kMaxEntryArrayBytes) return false;
  if (!f.readAt(arrayLBA * B, array, size_t(count) * size)) return false;
  return crc32(array.data(), array.size()) == load<uint32_t>(hdr.data() + 88);
}

void readGPT(const CHostFile& f, uint64_t B, uint64_t blocks, CLayout& layout) {
  layout.style = kStyleGPT;
  // Both are overwritten by each gptAt call, so after the fallback to the last block they hold the
  // backup copy, and everything below reads whichever copy passed.
  std::vector<unsigned char> hdr, array;
  // A protective entry makes it a GPT disk even when neither copy can be
  // read; its partitions are then unknown. A damaged primary array counts
  // as a damaged primary, as Windows takes it.
  if (!gptAt(f, B, 1, hdr, array) && !gptAt(f, B, blocks - 1, hdr, array)) return;
  std::memcpy(layout.diskID, hdr.data() + 56, 16);
  const uint32_t count = load<uint32_t>(hdr.data() + 80), size = load<uint32_t>(hdr.data() + 84);
  static const unsigned char kZero[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = array.data() + size_t(i) * size;
    // An all-zero type marks an unused slot. Skipping it means the partitions are later numbered
    // without gaps.
    if (std::memcmp(e, kZero, 16) == 0) continue;
    CLayoutEntry entry;
    entry.style = kStyleGPT;
    const uint64_t first = load<uint64_t>(e + 32), last = load<uint64_t>(e + 40);
    entry.startBytes = first * B;
    // The last block is inclusive: blocks 2048 to 4095 at 512 bytes give a start and a length of
    // 1048576 each.
    entry.lengthBytes = (last - first + 1) * B;
    std::memcpy(entry.gptType, e, 16);
    std::memcpy(entry.gptID, e + 16, 16);
    entry.attributes = load<uint64_t>(e + 48);
    std::memcpy(entry.name, e + 56, 72);
    layout.entries.push_back(entry);
  }
}

// Start blocks in a partition entry are relative, so the caller passes the block they count from.
// Type 0 leaves start and length at zero.
CLayoutEntry mbrEntry(const unsigned char* e, uint64_t baseBlock, uint64_t B) {
  CLayoutEntry entry;
  entry.mbrType = e[4];
  entry.boot = e[0] == 0x80;
  if (entry.mbrType) {
    entry.startBytes = (baseBlock + load<uint32_t>(e + 8)) * B;
    entry.lengthBytes = uint64_t(load<uint32_t>(e + 12)) * B;
  }
  return entry;
}

CLayout readLayout(const CHostFile& f, uint64_t B, uint64_t blocks) {
  CLayout layout;
  std::vector<unsigned char> sector;
  if (!f.readAt(0, sector, static_cast<size_t>(B)) || load<uint16_t>(sector.data() + 510) != 0xAA55) return layout;
  const unsigned char* mbr = sector.data();
  for (int i = 0; i < 4; ++i)
    if (mbr[446 + 16 * i + 4] == 0xEE) {
      readGPT(f, B, blocks, layout);
      return layout;
    }
  layout.style = kStyleMBR;
  layout.signature = load<uint32_t>(mbr + 440);
  uint64_t extendedStart = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* e = mbr + 446 + 16 * i;
    layout.entries.push_back(mbrEntry(e, 0, B));
    // Only the first extended partition opens the chain, and its start stays the base for the
    // links that follow.
    if ((e[4] == 0x05 || e[4] == 0x0F) && !extendedStart) extendedStart = load<uint32_t>(e + 8);
  }
  uint64_t link = extendedStart;
  // A chain that loops back on itself ends after this many links.
  for (int guard = 0; link && guard < 1024; ++guard) {
    std::vector<unsigned char> ebr;
    if (!f.readAt(link * B, ebr, static_cast<size_t>(B)) || load<uint16_t>(ebr.data() + 510) != 0xAA55) break;
    // The first slot counts from this table's own block, the second from the start of the extended
    // partition. With that start at 2048, a second slot of 10000 puts the next table at block
    // 12048, where a first slot of 63 means block 12111.
    layout.entries.push_back(mbrEntry(ebr.data() + 446, link, B));
    const CLayoutEntry next = mbrEntry(ebr.data() + 462, extendedStart, B);
    layout.entries.push_back(next);
    // Two blanks bring each linked table to four entries like the main one, so an MBR layout holds
    // a multiple of four.
    layout.entries.push_back(CLayoutEntry());
    layout.entries.push_back(CLayoutEntry());
    link = next.mbrType ? next.startBytes / B : 0;
  }
  return layout;
}

struct CStretch {
  uint32_t disk;
  int64_t offset, length;
};

// What a device path names: a disk, or a volume with its stretches.
struct CDevice {
  // After a successful resolve exactly one of the two pointers is set. They come from the device
  // table, which callers hold for as long as they use them.
  const CDiskRecord* disk = nullptr;
  const CVolumeRecord* volume = nullptr;
  std::vector<CStretch> stretches;
};

// The disk prefix matches in any letter case and must be followed by digits alone; any other path
// is looked up, in its given spelling, as a volume.
uint32_t resolve(const CDeviceTable& table, const std::string& devicePath, CDevice& device) {
  const std::string lower = lowerASCII(devicePath);
  const std::string diskPrefix = "\\\\.\\physicaldrive";
  if (lower.rfind(diskPrefix, 0) == 0) {
    const std::string digits = lower.substr(diskPrefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return kErrorFileNotFound;
    device.disk = table.findDisk(std::stoi(digits));
    return device.disk ? kErrorSuccess : kErrorFileNotFound;
  }
  device.volume = table.findVolumeByID(devicePath);
  if (!device.volume) return kErrorFileNotFound;
  const CIniFile ini = CIniFile::load(machineRootFile("devices.ini"));
  for (const std::string& text : ini.getAll("volume." + device.volume->key, "extent")) {
    long long disk = -1, offset = 0, length = 0;
    // "0, 1048576, 524288000" becomes one stretch on disk 0. A line that does not parse or names a
    // negative disk is skipped.
    if (std::sscanf(text.c_str(), "%lld , %lld , %lld", &disk, &offset, &length) == 3 && disk >= 0)
      device.stretches.push_back({static_cast<uint32_t>(disk), offset, length});
  }
  // Without usable extent lines the volume's own disk and offset make a single stretch. A negative
  // length means up to the end of the disk, so the host file's size is needed.
  if (device.stretches.empty() && device.volume->disk >= 0) {
    int64_t length = device.volume->length;
    if (length < 0) {
      const CDiskRecord* disk = table.findDisk(device.volume->disk);
      if (!disk) return kErrorFileNotFound;
      CHostFile f(disk->path);
      length = f.isOpen() ? f.size() - device.volume->offset : 0;
    }
    device.stretches.push_back({static_cast<uint32_t>(device.volume->disk), device.volume->offset, length});
  }
  return kErrorSuccess;
}

uint32_t driveGeometry(const CDiskRecord& disk, unsigned char* out, uint32_t outSize, uint32_t* returned) {
  if (outSize < 32) return kErrorInsufficientBuffer;
  CHostFile f(disk.path);
  if (!f.isOpen()) return kErrorFileNotFound;
  const int64_t size = f.size();
  const uint32_t bps = static_cast<uint32_t>(disk.sectorSize > 0 ? disk.sectorSize : 512);
  const uint32_t heads = 255, sectorsPerTrack = 63, fixedMedia = 12;
  std::memset(out, 0, 32);
  // At 512 bytes a sector a cylinder is 8225280 bytes, so a 10 GiB disk reports 1305 whole
  // cylinders. The exact size stored at offset 24 includes the remainder.
  store<int64_t>(out, size / (int64_t(heads) * sectorsPerTrack * bps));
  store<uint32_t>(out + 8, fixedMedia);
  store<uint32_t>(out + 12, heads);
  store<uint32_t>(out + 16, sectorsPerTrack);
  store<uint32_t>(out + 20, bps);
  store<int64_t>(out + 24, size);
  *returned = 32;
  return kErrorSuccess;
}

uint32_t driveLayout(const CDiskRecord& disk, unsigned char* out, uint32_t outSize, uint32_t* returned) {
  CHostFile f(disk.path);
  if (!f.isOpen()) return kErrorFileNotFound;
  const uint64_t B = static_cast<uint64_t>(disk.sectorSize > 0 ? disk.sectorSize : 512);
  const CLayout layout = readLayout(f, B, static_cast<uint64_t>(f.size()) / B);
  const uint64_t needed = kLayoutHeader + uint64_t(layout.entries.size()) * kLayoutEntry;
  // Nothing is written to a buffer that is too small. Four MBR entries need 48 + 4 * 144 = 624
  // bytes.
  if (needed > outSize) return kErrorInsufficientBuffer;
  std::memset(out, 0, static_cast<size_t>(needed));
  store<uint32_t>(out, layout.style);
  store<uint32_t>(out + 4, static_cast<uint32_t>(layout.entries.size()));
  // The MBR signature and the GPT disk ID share offset 8, so the style at offset 0 tells a reader
  // which one is there.
  if (layout.style == kStyleMBR) store<uint32_t>(out + 8, layout.signature);
  if (layout.style == kStyleGPT) std::memcpy(out + 8, layout.diskID, 16);
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const CLayoutEntry& e = layout.entries[i];
    unsigned char* p = out + kLayoutHeader + i * kLayoutEntry;
    store<uint32_t>(p, e.style);
    store<uint64_t>(p + 8, e.startBytes);
    store<uint64_t>(p + 16, e.lengthBytes);
    // Numbers start at 1 and follow the position in the list, so empty MBR slots use up numbers
    // too.
    store<uint32_t>(p + 24, static_cast<uint32_t>(i + 1));
    if (e.style == kStyleMBR) {
      p[32] = e.mbrType;
      p[33] = e.boot ? 1 : 0;
      p[34] = e.mbrType ? 1 : 0;
      store<uint32_t>(p + 36, static_cast<uint32_t>(e.startBytes / B));
    } else {
      std::memcpy(p + 32, e.gptType, 16);
      std::memcpy(p + 48, e.gptID, 16);
      store<uint64_t>(p + 64, e.attributes);
      std::memcpy(p + 72, e.name, 72);
    }
  }
  *returned = static_cast<uint32_t>(needed);
  return kErrorSuccess;
}

uint32_t volumeExtents(const CDevice& device, unsigned char* out, uint32_t outSize, uint32_t* returned) {
  if (device.stretches.empty()) return kErrorInvalidFunction;
  if (outSize < 8) return kErrorInsufficientBuffer;
  const uint32_t count = static_cast<uint32_t>(device.stretches.size());
  std::memset(out, 0, outSize);
  // The count goes out before the room check, so a caller with a short buffer gets kErrorMoreData
  // and still learns how much to allocate: two extents need 8 + 2 * 24 = 56 bytes.
  store<uint32_t>(out, count);
  const uint64_t needed = 8 + 24 * uint64_t(count);
  if (outSize < needed) return kErrorMoreData;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char* e = out + 8 + 24 * size_t(i);
    store<uint32_t>(e, device.stretches[i].disk);
    store<int64_t>(e + 8, device.stretches[i].offset);
    store<int64_t>(e + 16, device.stretches[i].length);
  }
  *returned = static_cast<uint32_t>(needed);
  return kErrorSuccess;
}

}  // namespace

uint32_t deviceIoControl(const std::string& devicePath, uint32_t code, void* out, uint32_t outSize,
                         uint32_t* returned) {
  *returned = 0;
  const auto table = CDeviceTable::current();
  CDevice device;
  // Resolving comes before the code is looked at, so an unknown path is reported as not found even
  // for an unsupported request.
  if (const uint32_t err = resolve(*table, devicePath, device)) return err;
  auto* bytes = static_cast<unsigned char*>(out);
  switch (code) {
    case kIoctlDiskGetDriveGeometryEx:
      return device.disk ? driveGeometry(*device.disk, bytes, outSize, returned) : kErrorInvalidFunction;
    case kIoctlDiskGetDriveLayoutEx:
      return device.disk ? driveLayout(*device.disk, bytes, outSize, returned) : kErrorInvalidFunction;
    case kIoctlVolumeGetVolumeDiskExtents:
      return device.volume ? volumeExtents(device, bytes, outSize, returned) : kErrorInvalidFunction;
    default:
      return kErrorInvalidFunction;
  }
}

namespace {

// Whether a host block device is mounted writable on this machine.
bool hostMountedWritable(const std::string& path) {
  struct stat st {};
  // An image in a regular file ends here with false; only block devices are looked up among the
  // mounts.
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  FILE* f = std::fopen("/proc/self/mountinfo", "r");
  if (!f) return false;
  char line[4096];
  bool writable = false;
  // The third field of a mountinfo line is major:minor, such as "8:1", and the sixth holds the
  // mount's options. A device can be mounted more than once, so a read-only match does not end the
  // search.
  const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  while (!writable && std::fgets(line, sizeof line, f)) {
    char id[64], options[1024];
    if (std::sscanf(line, "%*s %*s %63s %*s %*s %1023s", id, options) == 2 && dev == id)
      writable = std::string(options).rfind("rw", 0) == 0;
  }
  std::fclose(f);
  return writable;
}

uint32_t volumeBitmap(const CDeviceTable& table, const CDevice& device, const void* in, uint32_t inSize,
                      unsigned char* out, uint32_t outSize, uint32_t* returned) {
  const CVolumeRecord& v = *device.volume;
  std::string host;
  int64_t offset = 0, length = -1;
  // An image is read from its start to its end. Otherwise the volume must be one stretch of one
  // disk, because readVolumeBitmap takes a single contiguous range.
  if (!v.image.empty()) {
    host = v.image;
  } else if (device.stretches.size() == 1) {
    const CDiskRecord* disk = table.findDisk(static_cast<int>(device.stretches[0].disk));
    if (!disk) return kErrorFileNotFound;
    host = disk->path;
    offset = device.stretches[0].offset;
    length = device.stretches[0].length;
  } else {
    return kErrorInvalidFunction;
  }
  // A volume that is mounted, writable and no snapshot is refused, as its bitmap could change
  // during the read.
  const bool live = !v.mountPoints.empty() && !v.readOnly && !v.snapshot;
  if (live || hostMountedWritable(host)) return kErrorInvalidFunction;
  if (!in || inSize < 8) return kErrorInvalidParameter;
  // 16 bytes of header and at least 8 of bitmap, so a successful or partial answer has room to
  // make progress.
  if (outSize < 24) return kErrorInsufficientBuffer;
  if (length < 0) {
    CHostFile f(host);
    if (!f.isOpen()) return kErrorFileNotFound;
    length = f.size() - offset;
  }
  CVolumeBitmap bitmap;
  std::string error;
  if (!readVolumeBitmap(host, offset, length, bitmap, error)) return kErrorInvalidFunction;
  int64_t start = load<int64_t>(static_cast<const unsigned char*>(in));
  if (start < 0 || start >= bitmap.clusterCount) return kErrorInvalidParameter;
  // Rounding down to a multiple of 8 lets the copy begin on a whole bitmap byte; the start
  // actually used is returned to the caller.
  start &= ~int64_t{7};
  const int64_t clusters = bitmap.clusterCount - start;
  // With 100 clusters and a start of 13, the answer begins at 8 and covers 92 clusters, or 12
  // bytes. A 24-byte buffer holds 8 of them, so kErrorMoreData comes back and the caller can go on
  // from cluster 72.
  const uint64_t wantBytes = static_cast<uint64_t>((clusters + 7) / 8);
  const uint64_t room = outSize - 16;
  const uint64_t n = std::min(wantBytes, room);
  store<int64_t>(out, start);
  store<int64_t>(out + 8, clusters);
  std::memcpy(out + 16, bitmap.bits.data() + start / 8, static_cast<size_t>(n));
  *returned = static_cast<uint32_t>(16 + n);
  return n < wantBytes ? kErrorMoreData : kErrorSuccess;
}

}  // namespace

uint32_t deviceIoControl(const std::string& devicePath, uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, uint32_t* returned) {
  // Only these two codes are handled here; the others go to the overload without input, which
  // ignores in.
  if (code != kFsctlGetVolumeBitmap && code != kFsctlGetRetrievalPointers)
    return deviceIoControl(devicePath, code, out, outSize, returned);
  *returned = 0;
  const auto table = CDeviceTable::current();
  CDevice device;
  if (const uint32_t err = resolve(*table, devicePath, device)) return err;
  // A retrieval pointers request is turned down only after the path resolved, so an unknown path
  // still gives its own error.
  if (!device.volume || code == kFsctlGetRetrievalPointers) return kErrorInvalidFunction;
  return volumeBitmap(*table, device, in, inSize, static_cast<unsigned char*>(out), outSize, returned);
}

}  // namespace win
