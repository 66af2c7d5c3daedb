#pragma once
// Disks and volumes as streams, over the machine root's device table: a
// disk is its image file or block device; a volume is its own image, or its
// byte range on its disk. Positions are relative to the volume's start and
// writes never pass its end.

#include <utility>
#include <vector>

#include "basq/FileStream.h"
#include "basq/Volume.h"

namespace basq {

class CDiskStream : public CWindowsFileStream {
 public:
  // diskPath: "\\.\PhysicalDriveN". access 1 reads, 3 reads and writes.
  // unbuffered: a hint for the host (kept for the callers).
  CDiskStream(const String& diskPath, IIOStream::Access access, bool unbuffered = false);
};

class CVolumeStream : public CWindowsFileStream {
 public:
  // info may be null (it is then looked up). tailAreaSize: bytes at the end
  // of the volume that belong to it beyond its file system (-1: none known);
  // kept for the callers. forceDismount: the volume may be in use (no locks
  // to break on this machine).
  CVolumeStream(const CVolumePointer& volume, IIOStream::Access access, P<COnDemandVolumeInfo> info = nullptr,
                int64_t tailAreaSize = -1, bool forceDismount = false);
  P<COnDemandVolumeInfo> getVolumeInfo() const { return m_info; }
  int64_t getTailAreaSize() const { return m_tailAreaSize; }

  // A read that touches a sector the device table lists as bad fails as a
  // damaged disk's read does (problem badSectors), reading nothing. A read
  // after the volume or its disk left the device table fails as a read of
  // a detached device does (problem deviceLost).
  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;

 private:
  void checkBadSectors(int64_t count);
  void checkStillAttached() const;
  std::vector<std::pair<int64_t, int64_t>> m_badSectors;  // first sector, count
  int64_t m_sectorBytes = 512;
  CVolumeStream(P<COnDemandVolumeInfo> info, IIOStream::Access access, int64_t tailAreaSize);
  static P<COnDemandVolumeInfo> resolve(const CVolumePointer& volume, P<COnDemandVolumeInfo> info);
  P<COnDemandVolumeInfo> m_info;
  int64_t m_tailAreaSize;
};

// Makes the system read the disk's partition table again: on this machine,
// a block device is asked to (BLKRRPART); an image file has nothing to
// reload. Failures throw the system error.
void winReloadDiskPartitionTable(CWindowsFileHandle* disk, const String& diskPath);

}  // namespace basq
