#include "VolumeInfo.h"

#include <algorithm>
#include <cstring>

#include "AlignedRead.h"
#include "DeviceAccess.h"
#include "DeviceTable.h"
#include "HostFileStream.h"

namespace slicer {

namespace {

struct CVolumePlace {
  std::string hostPath;
  int64_t offset = 0, length = -1;
  int sectorSize = 512;
};

CVolumePlace placeOf(const CDeviceTableView& table, const CDeviceTableView::Volume& v, const basq::String& name) {
  CVolumePlace place;
  if (v.disk >= 0) {
    const CDeviceTableView::Disk* disk = table.findDisk(v.disk);
    if (!disk) throwDeviceError(kErrorFileNotFound, {{"path", name}});
    place.hostPath = disk->path;
    place.sectorSize = disk->sectorSize;
    place.offset = v.offset;
    place.length = v.length;
  } else if (!v.image.empty()) {
    place.hostPath = v.image;
  } else {
    throwDeviceError(kErrorInvalidFunction, {{"path", name}});
  }
  return place;
}

const CDeviceTableView::Volume& findOrThrow(const CDeviceTableView& table, const CVolumeRef& volume) {
  const CDeviceTableView::Volume* v = table.findVolume(volume.getVolumeName().toUTF8());
  if (!v) throwDeviceError(kErrorFileNotFound, {{"path", volume.getVolumeName()}});
  return *v;
}

basq::String trimmedText(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return basq::String(s);
}

// Fills what the table left out from the boot sector.
void completeFromBootSector(basq::IIOStream& stream, CVolumeInfo& info) {
  unsigned char b[512] = {};
  stream.seek(0);
  if (stream.readLax(b, sizeof(b)) != sizeof(b)) return;
  const uint16_t bps = loadLE16(b + 11);
  basq::String fs;
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    fs = "NTFS";
    if (bps && !info.clusterBytes) {
      const int spc = b[13] <= 0x80 ? b[13] : 1 << (256 - b[13]);
      info.clusterBytes = bps * spc;
    }
    if (bps) {
      info.logicalSectorBytes = bps;
      info.totalSpace = static_cast<int64_t>(loadLE64(b + 40)) * bps;
    }
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + 72));
  } else if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
    fs = "exFAT";
    info.logicalSectorBytes = 1 << (b[108] & 31);
    if (!info.clusterBytes) info.clusterBytes = info.logicalSectorBytes << (b[109] & 31);
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + 100));
  } else if (std::memcmp(b + 82, "FAT32   ", 8) == 0 || std::memcmp(b + 54, "FAT1", 4) == 0) {
    const bool fat32 = b[82] == 'F';
    fs = fat32 ? "FAT32" : "FAT";
    if (bps) info.logicalSectorBytes = bps;
    if (!info.clusterBytes) info.clusterBytes = bps * b[13];
    if (info.label.isEmpty()) info.label = trimmedText(b + (fat32 ? 71 : 43), 11);
    if (info.serialNumber.isEmpty()) info.serialNumber = basq::toHexString(loadLE32(b + (fat32 ? 67 : 39)));
  }
  if (info.fileSystem.isEmpty()) info.fileSystem = fs;
}

}  // namespace

basq::P<basq::IIOStream> openVolumeStream(const CVolumeRef& volume, int access) {
  const CDeviceTableView table = CDeviceTableView::load();
  const CVolumePlace place = placeOf(table, findOrThrow(table, volume), volume.getVolumeName());
  return basq::P<basq::IIOStream>(
      new CHostFileStream(place.hostPath, access, place.sectorSize, place.offset, place.length));
}

CVolumeInfo CVolumeInfo::fromPointer(const CVolumeRef& volume) {
  const CDeviceTableView table = CDeviceTableView::load();
  const CDeviceTableView::Volume& v = findOrThrow(table, volume);
  CVolumeInfo info;
  info.devicePath = basq::String(v.id);
  for (const std::string& m : v.mountPoints) info.mountPoints.push_back(basq::String(m));
  info.fileSystem = basq::String(v.fileSystem);
  info.label = basq::String(v.label);
  info.serialNumber = basq::String(v.serial);
  info.fixed = v.fixed;
  const CVolumePlace place = placeOf(table, v, volume.getVolumeName());
  info.logicalSectorBytes = place.sectorSize;
  CHostFileStream stream(place.hostPath, basq::IIOStream::accessRead, 1, place.offset, place.length);
  info.totalSpace = stream.getLength();
  completeFromBootSector(stream, info);
  if (!info.clusterBytes) info.clusterBytes = v.clusterBytes;
  return info;
}

std::vector<CVolumeRef> CVolumeInfo::listVolumes() {
  std::vector<CVolumeRef> out;
  const CDeviceTableView table = CDeviceTableView::load();
  for (const auto& v : table.volumes()) out.push_back(CVolumeRef(basq::String(v.id)));
  return out;
}

CVolumeRef CVolumeInfo::fromRoot(const basq::String& root) {
  const CDeviceTableView table = CDeviceTableView::load();
  const CDeviceTableView::Volume* v = table.findVolume(root.toUTF8());
  return v ? CVolumeRef(basq::String(v->id)) : CVolumeRef();
}

std::vector<basq::String> CVolumeInfo::driveRoots() {
  std::vector<std::string> roots;
  const CDeviceTableView table = CDeviceTableView::load();
  for (const auto& v : table.volumes())
    for (const std::string& m : v.mountPoints)
      if (m.size() >= 2 && m[1] == ':' && std::isalpha(static_cast<unsigned char>(m[0])))
        roots.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])))) + ":\\");
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<basq::String> out;
  for (const auto& r : roots) out.push_back(basq::String(r));
  return out;
}

}  // namespace slicer
