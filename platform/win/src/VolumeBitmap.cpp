/*
 * Works out which clusters of a volume inside a host file are in use, one bit per cluster with the
 * lowest bit first. readVolumeBitmap opens a read-only window on the volume's byte range,
 * recognises the file system from its first sectors and passes control to one reader. FAT and
 * exFAT are decoded here through the window, NTFS goes through libntfs-3g with device callbacks
 * that end in the same window, and libext2fs opens the host file itself at the offset. A reader
 * that fails returns false with a text in error and may have filled part of out, so out counts
 * only after true.
 */
#include "win/VolumeBitmap.h"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
}
// The library's headers define these as macros.
#undef min
#undef max

namespace win {

namespace {

// Builds the value byte by byte, so neither the pointer's alignment nor the host's byte order
// matters: the bytes 34 12 give 0x1234.
template <class T>
T le(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Owns one read-only descriptor and maps positions counted from the volume's start to the host
// file. Not copyable, since two owners would close the same descriptor.
class CWindow {
 public:
  CWindow(const std::string& path, int64_t offset, int64_t length)
      : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), m_offset(offset), m_length(length) {}
  ~CWindow() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;
  bool isOpen() const { return m_fd >= 0; }
  int64_t length() const { return m_length; }
  int64_t offset() const { return m_offset; }
  // Exactly n bytes at pos inside the window, or false.
  bool readAt(int64_t pos, void* out, size_t n) const {
    if (pos < 0 || pos + static_cast<int64_t>(n) > m_length) return false;
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(m_fd, static_cast<char*>(out) + done, n - done, static_cast<off_t>(m_offset + pos + done));
      // pread may deliver less than asked, so the loop goes on from what is done. An interrupted
      // call is repeated; the end of the file counts as failure, because callers need the full n
      // bytes.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // Unlike readAt this clips at the window's end and may return fewer bytes, with 0 past the end
  // as a file read would. The NTFS callbacks build on that.
  ssize_t readSome(int64_t pos, void* out, size_t n) const {
    if (pos < 0 || pos >= m_length) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), m_length - pos));
    return ::pread(m_fd, out, n, static_cast<off_t>(m_offset + pos));
  }

 private:
  int m_fd;
  int64_t m_offset, m_length;
};

// Bit 10, for example, is mask 0x04 of byte 1. The vector must already be large enough.
void setBit(std::vector<uint8_t>& bits, int64_t i) { bits[static_cast<size_t>(i >> 3)] |= uint8_t(1u << (i & 7)); }

// ---- FAT12/16/32: a cluster is used when its FAT entry is not 0.
bool readFAT(const CWindow& w, const unsigned char* boot, CVolumeBitmap& out, std::string& error) {
  const uint32_t bps = le<uint16_t>(boot + 11), spc = boot[13], reserved = le<uint16_t>(boot + 14), fats = boot[16];
  const uint32_t rootEntries = le<uint16_t>(boot + 17);
  // The 16-bit total and FAT size are used when not 0; otherwise the 32-bit fields hold the value.
  const uint32_t total = le<uint16_t>(boot + 19) ? le<uint16_t>(boot + 19) : le<uint32_t>(boot + 32);
  const uint32_t fatSize = le<uint16_t>(boot + 22) ? le<uint16_t>(boot + 22) : le<uint32_t>(boot + 36);
  // Zero sizes would divide by zero below, and the last test lets only powers of two through as
  // sector size.
  if (!bps || !spc || !fats || !fatSize || (bps & (bps - 1))) return error = "not a FAT boot sector", false;
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. With no
  // root entries, as on FAT32, this is 0.
  const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bps - 1) / bps;
  const uint64_t meta = reserved + uint64_t{fats} * fatSize + rootSectors;
  if (meta >= total) return error = "FAT layout larger than the volume", false;
  const uint64_t count = (total - meta) / spc;
  // The cluster count alone decides the FAT's entry width: 4084 clusters mean 12 bits, 4085 mean
  // 16, and 65525 mean 32.
  const int kind = count < 4085 ? 12 : count < 65525 ? 16 : 32;
  const uint64_t fatBytes = uint64_t{fatSize} * bps;
  // A damaged boot sector may claim more than the volume holds.
  if ((uint64_t{reserved} + fatSize) * bps > static_cast<uint64_t>(w.length()) ||
      uint64_t{total} * bps > static_cast<uint64_t>(w.length()))
    return error = "FAT layout larger than the volume", false;
  std::vector<unsigned char> fat(static_cast<size_t>(fatBytes));
  if (!w.readAt(static_cast<int64_t>(reserved) * bps, fat.data(), fat.size())) return error = "cannot read the FAT", false;
  out.clusterCount = static_cast<int64_t>(count);
  out.clusterBytes = int64_t{bps} * spc;
  out.bits.assign(static_cast<size_t>((count + 7) / 8), 0);
  for (uint64_t i = 0; i < count; ++i) {
    // The first two FAT entries belong to no cluster, so bit 0 of the result stands for cluster 2.
    const uint64_t n = i + 2;
    uint32_t entry = 0;
    if (kind == 12) {
      // FAT12 packs two entries into three bytes. Cluster 2 starts at byte 3 and takes the low 12
      // bits of the pair; cluster 3 starts at byte 4 and takes the high 12.
      const uint64_t at = n + n / 2;
      if (at + 1 >= fat.size()) break;
      uint16_t pair = le<uint16_t>(&fat[at]);
      entry = n & 1 ? pair >> 4 : pair & 0xFFF;
    } else if (kind == 16) {
      if (n * 2 + 1 >= fat.size()) break;
      entry = le<uint16_t>(&fat[n * 2]);
    } else {
      if (n * 4 + 3 >= fat.size()) break;
      // The top four bits of a FAT32 entry are reserved and must not make a free cluster look
      // used.
      entry = le<uint32_t>(&fat[n * 4]) & 0x0FFFFFFF;
    }
    if (entry) setBit(out.bits, static_cast<int64_t>(i));
  }
  return true;
}

// ---- exFAT: the allocation bitmap named in the root directory.
bool readExFAT(const CWindow& w, const unsigned char* boot, CVolumeBitmap& out, std::string& error) {
  const uint32_t fatOffset = le<uint32_t>(boot + 80), heapOffset = le<uint32_t>(boot + 88);
  const uint32_t count = le<uint32_t>(boot + 92), rootCluster = le<uint32_t>(boot + 96);
  const unsigned sectorShift = boot[108], clusterShift = boot[109];
  // Sectors of 512 to 4096 bytes and clusters of at most 32 MB are let through, which also bounds
  // the shifts and the directory buffer below.
  if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return error = "bad exFAT shifts", false;
  const int64_t sector = int64_t{1} << sectorShift, cluster = sector << clusterShift;
  if (count == 0 || int64_t{heapOffset} * sector + int64_t{count} * cluster > w.length() ||
      int64_t{fatOffset} * sector + (int64_t{count} + 2) * 4 > w.length())
    return error = "exFAT layout larger than the volume", false;
  auto clusterAt = [&](uint32_t c) { return int64_t{heapOffset} * sector + int64_t{c - 2} * cluster; };
  // A failed read gives the same value as an end-of-chain mark. It lies outside the cluster range,
  // so the loops that follow a chain stop on it.
  auto nextCluster = [&](uint32_t c) -> uint32_t {
    unsigned char e[4];
    if (!w.readAt(int64_t{fatOffset} * sector + int64_t{c} * 4, e, 4)) return 0xFFFFFFFF;
    return le<uint32_t>(e);
  };
  // Walk the root directory's chain for the bitmap entry (type 0x81).
  uint32_t c = rootCluster;
  std::vector<unsigned char> dir(static_cast<size_t>(cluster));
  // The guard ends a chain that runs in a circle, after 4096 clusters at most.
  for (int guard = 0; c >= 2 && c < count + 2 && guard < 4096; ++guard) {
    if (!w.readAt(clusterAt(c), dir.data(), dir.size())) return error = "cannot read the exFAT root", false;
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
      // Type 0 marks the end of the directory, so no bitmap entry can follow.
      if (dir[at] == 0) return error = "no exFAT allocation bitmap", false;
      if (dir[at] == 0x81 && (dir[at + 1] & 1) == 0) {
        const uint32_t first = le<uint32_t>(&dir[at + 20]);
        const uint64_t bytes = le<uint64_t>(&dir[at + 24]);
        // One bit per cluster, rounded up to bytes: 10 clusters need at least 2 bytes.
        if (bytes < (uint64_t{count} + 7) / 8 || first < 2) return error = "short exFAT bitmap", false;
        out.clusterCount = count;
        out.clusterBytes = cluster;
        out.bits.assign((size_t{count} + 7) / 8, 0);
        // The bitmap is contiguous or chained; read it cluster by cluster.
        uint32_t bc = first;
        size_t done = 0;
        while (done < out.bits.size()) {
          if (bc < 2 || bc >= count + 2) return error = "broken exFAT bitmap chain", false;
          size_t n = std::min(out.bits.size() - done, static_cast<size_t>(cluster));
          if (!w.readAt(clusterAt(bc), out.bits.data() + done, n)) return error = "cannot read the exFAT bitmap", false;
          done += n;
          const uint32_t next = (dir[at + 1] & 2) ? bc + 1 : nextCluster(bc);  // NoFatChain: contiguous
          bc = next;
        }
        // Bits beyond the last cluster are cleared, so whoever counts set bits does not count
        // them: with 10 clusters the last byte keeps mask 0x03.
        if (count % 8) out.bits.back() &= static_cast<uint8_t>((1u << (count % 8)) - 1);
        return true;
      }
    }
    c = nextCluster(c);
  }
  return error = "no exFAT allocation bitmap", false;
}

// ---- ext2/3/4 through libext2fs.
bool readExt(const std::string& path, int64_t offset, CVolumeBitmap& out, std::string& error) {
  ext2_filsys fs = nullptr;
  const std::string options = "offset=" + std::to_string(offset);
  // Opened without the read-write flag. The 64-bit flag lets the library use its newer bitmaps,
  // which the test by blk64_t below goes with.
  errcode_t rc = ext2fs_open2(path.c_str(), options.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
  if (rc) return error = std::string("ext2fs_open2: ") + error_message(rc), false;
  // Closes the file system on each return from here on.
  struct Closer {
    ext2_filsys fs;
    ~Closer() { ext2fs_close(fs); }
  } closer{fs};
  if (fs->blocksize == 0) return error = "block size 0", false;
  rc = ext2fs_read_block_bitmap(fs);
  if (rc) return error = std::string("ext2fs_read_block_bitmap: ") + error_message(rc), false;
  const blk64_t blocks = ext2fs_blocks_count(fs->super);
  out.clusterCount = static_cast<int64_t>(blocks);
  out.clusterBytes = fs->blocksize;
  out.bits.assign(static_cast<size_t>((blocks + 7) / 8), 0);
  const blk64_t first = fs->super->s_first_data_block;
  // Blocks before the first data block are outside the library's bitmap, so they are taken as used
  // without asking; with 1 KB blocks that is block 0.
  for (blk64_t b = 0; b < blocks; ++b)
    if (b < first || ext2fs_test_block_bitmap2(fs->block_map, b)) setBit(out.bits, static_cast<int64_t>(b));
  return true;
}

// ---- NTFS through libntfs-3g, over a window of the host file.
struct CNtfsWindow {
  // Borrowed: the window and this state belong to readNTFS and its caller and must outlive the
  // mounted volume.
  const CWindow* window;
  int64_t pos = 0;
};
CNtfsWindow* ntfsWindow(struct ntfs_device* dev) { return static_cast<CNtfsWindow*>(dev->d_private); }
int ntfsOpen(struct ntfs_device* dev, int) {
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}
int ntfsClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
s64 ntfsSeek(struct ntfs_device* dev, s64 offset, int whence) {
  CNtfsWindow* w = ntfsWindow(dev);
  // Any whence other than SEEK_SET and SEEK_CUR counts from the volume's end. The position may go
  // past it, where reads then give 0.
  s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w->pos : w->window->length();
  if (base + offset < 0) return errno = EINVAL, -1;
  return w->pos = base + offset;
}
s64 ntfsPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  ssize_t r = ntfsWindow(dev)->window->readSome(offset, buf, static_cast<size_t>(count));
  return r;
}
s64 ntfsRead(struct ntfs_device* dev, void* buf, s64 count) {
  CNtfsWindow* w = ntfsWindow(dev);
  s64 r = ntfsPread(dev, buf, count, w->pos);
  if (r > 0) w->pos += r;
  return r;
}
// Both write calls refuse, so the library cannot change the volume even if it tries.
s64 ntfsWrite(struct ntfs_device*, const void*, s64) { return errno = EROFS, -1; }
s64 ntfsPwrite(struct ntfs_device*, const void*, s64, s64) { return errno = EROFS, -1; }
int ntfsSync(struct ntfs_device*) { return 0; }
int ntfsStat(struct ntfs_device* dev, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG;
  st->st_size = ntfsWindow(dev)->window->length();
  return 0;
}
int ntfsIoctl(struct ntfs_device*, unsigned long, void*) { return errno = ENOTTY, -1; }

bool readNTFS(const CWindow& w, CVolumeBitmap& out, std::string& error) {
  // The initialisers must stay in the order of the library's structure, since nothing names them
  // here.
  static struct ntfs_device_operations ops = {ntfsOpen,  ntfsClose,  ntfsSeek, ntfsRead,  ntfsWrite,
                                              ntfsPread, ntfsPwrite, ntfsSync, ntfsStat, ntfsIoctl};
  CNtfsWindow state{&w};
  char name[] = "strx-volume";
  struct ntfs_device* dev = ntfs_device_alloc(name, 0, &ops, &state);
  if (!dev) return error = "ntfs_device_alloc failed", false;
  // Until the mount succeeds the device is ours to free; afterwards ntfs_umount does it, and
  // freeing it here as well would do so twice.
  ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
  if (!vol) {
    error = std::string("ntfs_device_mount: ") + std::strerror(errno);
    ntfs_device_free(dev);
    return false;
  }
  bool ok = false;
  const int64_t clusters = vol->nr_clusters;
  out.clusterCount = clusters;
  out.clusterBytes = vol->cluster_size;
  out.bits.assign(static_cast<size_t>((clusters + 7) / 8), 0);
  if (vol->lcnbmp_na) {
    s64 got = ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(out.bits.size()), out.bits.data());
    ok = got == static_cast<s64>(out.bits.size());
    if (!ok) error = "cannot read $Bitmap";
  } else {
    error = "no $Bitmap";
  }
  if (ok && clusters % 8) out.bits.back() &= static_cast<uint8_t>((1u << (clusters % 8)) - 1);
  ntfs_umount(vol, FALSE);  // frees the device too
  return ok;
}

}  // namespace

bool readVolumeBitmap(const std::string& hostPath, int64_t offset, int64_t length, CVolumeBitmap& out,
                      std::string& error) {
  CWindow w(hostPath, offset, length);
  if (!w.isOpen()) return error = "cannot open " + hostPath + ": " + std::strerror(errno), false;
  unsigned char boot[512];
  if (!w.readAt(0, boot, sizeof boot)) return error = "cannot read the boot sector", false;
  // NTFS and exFAT go first because their boot sectors also have the jump and the 55 AA end that
  // the FAT test accepts. The ext superblock starts at byte 1024 with its magic 56 bytes in. FAT
  // comes last, as the loosest test.
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return readNTFS(w, out, error);
  if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) return readExFAT(w, boot, out, error);
  unsigned char super[2];
  if (w.readAt(1024 + 56, super, 2) && le<uint16_t>(super) == 0xEF53) return readExt(hostPath, offset, out, error);
  if (boot[510] == 0x55 && boot[511] == 0xAA && (boot[0] == 0xEB || boot[0] == 0xE9)) return readFAT(w, boot, out, error);
  return error = "no known file system", false;
}

}  // namespace win
