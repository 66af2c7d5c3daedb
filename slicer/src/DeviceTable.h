#pragma once
// The machine's device table as this library reads it: $WINSIM_ROOT/
// devices.ini with [disk.N] (path=, sectorSize=) and [volume.NAME] (id=,
// disk=, offset=, length=, image=, mount=, filesystem=, label=, serial=,
// clusterBytes=, fixed=) sections. A volume that spans several stretches
// lists each as extent=DISK,OFFSET,LENGTH (repeatable) instead of
// disk=/offset=/length=; its first stretch holds its boot sector.

#include <cstdint>
#include <string>
#include <vector>

namespace slicer {

class CDeviceTableView {
 public:
  struct Disk {
    int number = -1;
    std::string path;
    int sectorSize = 512;
  };
  struct Volume {
    std::string id;
    int disk = -1;
    int64_t offset = 0;
    int64_t length = -1;
    std::string image;
    struct Stretch {
      int disk;
      int64_t offset, length;
    };
    std::vector<Stretch> extents;
    std::vector<std::string> mountPoints;
    std::string fileSystem, label, serial;
    int clusterBytes = 4096;
    bool fixed = true;
  };

  // The table of the current machine root; empty when there is none.
  static CDeviceTableView load();
  static CDeviceTableView fromText(const std::string& text);

  const Disk* findDisk(int number) const;
  // By volume name or mount point, ignoring ASCII case and a trailing "\".
  const Volume* findVolume(const std::string& idOrMount) const;
  const std::vector<Disk>& disks() const { return m_disks; }
  const std::vector<Volume>& volumes() const { return m_volumes; }

 private:
  std::vector<Disk> m_disks;
  std::vector<Volume> m_volumes;
};

}  // namespace slicer
