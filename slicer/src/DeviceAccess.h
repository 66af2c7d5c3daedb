#pragma once
// Disks and volumes opened the way Windows opens them, and the Windows disk
// requests made on them (served by the machine's device table).
//
// Device paths: "\\.\PhysicalDriveN" for disk N; a volume by its name
// ("\\?\Volume{...}\", trailing backslash optional).

#include <cstdint>

#include "basq/FileStream.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "win/DiskControl.h"

namespace slicer {

// An open device, read access only unless asked.
class CDeviceHandle {
 public:
  // Errors of opening are the file handle's.
  CDeviceHandle(const basq::String& devicePath, uint32_t desiredAccess = basq::CWindowsFileHandle::kGenericRead);

  const basq::String& getPath() const { return m_path; }
  basq::CWindowsFileHandle& getHandle() { return *m_handle; }

  // As DeviceIoControl without input: true with the structure in `out`, or
  // false with the Windows error code in `error`.
  bool deviceIoControl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned, uint32_t* error);

 private:
  basq::String m_path;
  basq::P<basq::CWindowsFileHandle> m_handle;
};

// DeviceIoControl without input on an open device: 0, or the Windows error code.
uint32_t deviceIoControl(basq::CWindowsFileHandle& handle, uint32_t code, void* out, uint32_t outSize,
                         uint32_t* returned);

// Throws the system error of a failed request with the given properties.
[[noreturn]] void throwDeviceError(uint32_t error, const basq::CProps& props);

}  // namespace slicer
