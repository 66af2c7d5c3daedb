/*
 * Opens a disk or volume device by its path and sends it control requests that fill an output
 * buffer. Constructing the handle object opens the device; its request method then passes through
 * the free function, which returns a system error code. That code can be handed to the throwing
 * helper, which raises it as an errno value.
 */
#include "DeviceAccess.h"

#include <cerrno>
#include <map>

#include "basq/Error.h"

namespace slicer {

namespace {
// With a trailing backslash a volume name means the volume's root folder;
// the device itself is named without it.
basq::String deviceName(const basq::String& path) {
  // Stopping at four characters keeps a bare "\\.\" prefix whole, while "\\.\C:\" becomes
  // "\\.\C:".
  basq::String name = path;
  while (name.size() > 4 && name.last() == u'\\') name.resize(name.size() - 1);
  return name;
}

constexpr uint32_t kShareAll = basq::CWindowsFileHandle::kShareRead | basq::CWindowsFileHandle::kShareWrite |
                               basq::CWindowsFileHandle::kShareDelete;
}  // namespace

// m_path keeps the caller's spelling, trailing backslash included; only the opened name is
// trimmed.
CDeviceHandle::CDeviceHandle(const basq::String& devicePath, uint32_t desiredAccess)
    : m_path(devicePath),
      m_handle(new basq::CWindowsFileHandle(deviceName(devicePath), desiredAccess, kShareAll,
                                            basq::CWindowsFileHandle::kOpenExisting,
                                            basq::CWindowsFileHandle::kFlagNoBuffering)) {}

// Failure is not thrown: the code is left in *error, which is written on success too.
bool CDeviceHandle::deviceIoControl(uint32_t code, void* out, uint32_t outSize, uint32_t* returned,
                                    uint32_t* error) {
  *error = slicer::deviceIoControl(*m_handle, code, out, outSize, returned);
  return *error == win::kErrorSuccess;
}

uint32_t deviceIoControl(basq::CWindowsFileHandle& handle, uint32_t code, void* out, uint32_t outSize,
                         uint32_t* returned) {
  return win::deviceIoControl(handle.getPath().toString().toUTF8(), code, out, outSize, returned);
}

void throwDeviceError(uint32_t error, const basq::CProps& props) {
  // System errors carry errno values here.
  static const std::map<uint32_t, int> kErrno = {
      {win::kErrorInvalidFunction, ENOTTY},
      {win::kErrorFileNotFound, ENOENT},
      {win::kErrorReadFault, EIO},
      {win::kErrorInsufficientBuffer, ENOBUFS},
      {win::kErrorMoreData, EOVERFLOW},
  };
  auto it = kErrno.find(error);
  // A code outside the map is raised as EIO.
  basq::throwSysError(it != kErrno.end() ? it->second : EIO, basq::String(), props);
}

}  // namespace slicer
