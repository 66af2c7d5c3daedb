#pragma once
// The used-cluster map of a volume, read from its own file system's
// allocation structures in its bytes: NTFS's $Bitmap (through libntfs-3g),
// the block bitmaps of ext2/3/4 (through libext2fs), the FAT of FAT12/16/32
// and the allocation bitmap of exFAT. Clusters count as Windows counts them:
// for FAT and exFAT cluster 0 is the first cluster of the data area; for
// ext, blocks before the first data block are in use.

#include <cstdint>
#include <string>
#include <vector>

namespace win {

struct CVolumeBitmap {
  int64_t clusterCount = 0;
  int64_t clusterBytes = 0;
  std::vector<uint8_t> bits;  // bit i (LSB first) set: cluster i is in use
};

// The volume lies at [offset, offset + length) of the host file or device.
// False with a reason when no known file system is found or it cannot be
// read.
bool readVolumeBitmap(const std::string& hostPath, int64_t offset, int64_t length, CVolumeBitmap& out,
                      std::string& error);

}  // namespace win
