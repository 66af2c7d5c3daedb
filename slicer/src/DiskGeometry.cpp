#include "slicer/DiskGeometry.h"

#include <cstring>

#include "DeviceAccess.h"

namespace slicer {

basq::P<CDiskGeometry> CDiskGeometry::readFromDisk(const basq::String& devicePath) {
  CDeviceHandle handle(devicePath);
  return readFromHandle(handle.getHandle());
}

basq::P<CDiskGeometry> CDiskGeometry::readFromHandle(basq::CWindowsFileHandle& handle) {
  unsigned char out[120] = {};
  uint32_t returned = 0;
  const uint32_t error = deviceIoControl(handle, win::kIoctlDiskGetDriveGeometryEx, out, sizeof(out), &returned);
  if (error)
    throwDeviceError(error, {{"func", "DeviceIoControl(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX)"},
                             {"action", "CDiskGeometry::readFromHandle"}});
  uint32_t bytesPerSector;
  int64_t diskSize;
  std::memcpy(&bytesPerSector, out + 20, 4);
  std::memcpy(&diskSize, out + 24, 8);
  // A disk always reports a sector size; guard the division all the same.
  if (bytesPerSector == 0) bytesPerSector = 512;
  return basq::makeP<CDiskGeometry>(static_cast<uint64_t>(diskSize / int64_t(bytesPerSector)), bytesPerSector);
}

}  // namespace slicer
