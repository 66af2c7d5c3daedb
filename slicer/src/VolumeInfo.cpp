#include "VolumeInfo.h"

#include <algorithm>
#include <cstring>

#include "AlignedRead.h"
#include "DeviceAccess.h"
#include "win/MachineRoot.h"

namespace slicer {

namespace {

const win::CVolumeRecord& findOrThrow(const win::CDeviceTable& table, const CVolumeRef& volume) {
  const win::CVolumeRecord* v = table.findVolumeByID(volume.getVolumeName().toUTF8());
  if (!v) throwDeviceError(win::kErrorFileNotFound, {{"path", volume.getVolumeName()}});
  return *v;
}

// The volume's bytes: a window of its disk, or its own image.
basq::P<basq::IIOStream> openVolume(const win::CDeviceTable& table, const win::CVolumeRecord& v,
                                    const basq::String& name, int access) {
  if (v.disk >= 0 && !table.findDisk(v.disk)) throwDeviceError(win::kErrorFileNotFound, {{"path", name}});
  if (v.disk < 0 && v.image.empty()) throwDeviceError(win::kErrorInvalidFunction, {{"path", name}});
  uint32_t desired = basq::CWindowsFileHandle::kGenericRead;
  if (access & basq::IIOStream::accessWrite) desired |= basq::CWindowsFileHandle::kGenericWrite;
  CDeviceHandle handle(name, desired);
  auto* stream = v.disk >= 0
                     ? new basq::CWindowsFileStream(basq::P<basq::CWindowsFileHandle>(&handle.getHandle()), v.offset,
                                                    v.length)
                     : new basq::CWindowsFileStream(basq::P<basq::CWindowsFileHandle>(&handle.getHandle()));
  stream->setURI(basq::CURI(name));
  return basq::P<basq::IIOStream>(stream);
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
  const auto table = win::CDeviceTable::current();
  return openVolume(*table, findOrThrow(*table, volume), volume.getVolumeName(), access);
}

CVolumeInfo CVolumeInfo::fromPointer(const CVolumeRef& volume) {
  const auto table = win::CDeviceTable::current();
  const win::CVolumeRecord& v = findOrThrow(*table, volume);
  CVolumeInfo info;
  info.devicePath = basq::String(v.id);
  for (const std::string& m : v.mountPoints) info.mountPoints.push_back(basq::String(m));
  info.fileSystem = basq::String(v.fileSystem);
  info.label = basq::String(v.label);
  info.serialNumber = basq::String(v.serial);
  info.fixed = v.fixed;
  if (const win::CDiskRecord* disk = table->findDisk(v.disk)) info.logicalSectorBytes = disk->sectorSize;
  basq::P<basq::IIOStream> stream = openVolume(*table, v, volume.getVolumeName(), basq::IIOStream::accessRead);
  info.totalSpace = stream->getLength();
  completeFromBootSector(*stream, info);
  if (!info.clusterBytes) info.clusterBytes = v.clusterBytes;
  return info;
}

std::vector<CVolumeRef> CVolumeInfo::listVolumes() {
  std::vector<CVolumeRef> out;
  const auto table = win::CDeviceTable::current();
  for (const auto& v : table->volumes()) out.push_back(CVolumeRef(basq::String(v.id)));
  return out;
}

CVolumeRef CVolumeInfo::fromRoot(const basq::String& root) {
  const auto table = win::CDeviceTable::current();
  const win::CVolumeRecord* v = table->findVolumeByMountPoint(root.toUTF8());
  return v ? CVolumeRef(basq::String(v->id)) : CVolumeRef();
}

std::vector<basq::String> CVolumeInfo::driveRoots() {
  std::vector<std::string> roots;
  const auto table = win::CDeviceTable::current();
  for (const auto& v : table->volumes())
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
