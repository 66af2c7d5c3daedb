#pragma once
// The Windows disk and volume requests that this library makes, served
// from the machine's device table (devices.ini under the machine root) and
// the bytes of the disk images or block devices it lists.
//
// Device paths: "\\.\PhysicalDriveN" for disk N; a volume by its name
// ("\\?\Volume{...}\", trailing backslash optional).

#include <cstdint>
#include <string>
#include <vector>

#include "basq/Stream.h"
#include "basq/String.h"

namespace slicer {

// Windows error codes these requests report.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorMoreData = 234;

constexpr uint32_t kIoctlDiskGetDriveGeometryEx = 0x700A0;
constexpr uint32_t kIoctlDiskGetDriveLayoutEx = 0x70050;
constexpr uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x560000;

// An open device: a disk of the table, or a volume on one.
class CDeviceHandle : public basq::CBase {
 public:
  // Throws a system error naming the path when the device is unknown or
  // its backing file cannot be opened.
  CDeviceHandle(const basq::String& devicePath, int access);

  const basq::String& getPath() const { return m_path; }
  bool isDisk() const { return m_diskNumber >= 0 && !m_isVolume; }
  int getDiskNumber() const { return m_diskNumber; }
  int getSectorSize() const { return m_sectorSize; }
  // The device's bytes, aligned to its sector size.
  basq::IIOStream& getStream() { return *m_stream; }

  // As Windows' DeviceIoControl without input: fills `out` with the
  // request's structure; on failure returns false with `error` set.
  bool deviceIoControl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned, uint32_t* error);

 private:
  bool driveGeometryEx(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error);
  bool driveLayoutEx(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error);
  bool volumeDiskExtents(unsigned char* out, uint32_t outSize, uint32_t* returned, uint32_t* error);

  basq::String m_path;
  int m_diskNumber = -1;
  bool m_isVolume = false;
  int64_t m_volumeOffset = 0;
  int64_t m_volumeLength = -1;
  struct Stretch {
    uint32_t disk;
    int64_t offset, length;
  };
  std::vector<Stretch> m_stretches;
  int m_sectorSize = 512;
  basq::P<basq::IIOStream> m_stream;
};

class CDiskGeometry;
// The geometry of an open disk (the drive-geometry request).
basq::P<CDiskGeometry> readGeometryFromHandle(CDeviceHandle& handle);

// The disk's bytes as a stream (read access 1, read and write 3).
basq::P<basq::IIOStream> openDiskStream(const basq::String& devicePath, int access);

// Throws the system error of a failed request with the given properties.
[[noreturn]] void throwDeviceError(uint32_t error, const basq::CProps& props);

}  // namespace slicer
