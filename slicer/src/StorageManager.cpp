#include "slicer/StorageManager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DeviceAccess.h"
#include "basq/SafeGlobalSlot.h"

namespace slicer {

basq::P<CStorageManager> CStorageManager::createInstance() { return basq::P<CStorageManager>(new CStorageManager); }

basq::P<CStorageManager> CStorageManager::get() {
  static basq::CSafeGlobalSlot g_pInstanceSlot;
  auto* holder = g_pInstanceSlot.use<basq::P<CStorageManager>>(
      []() -> void* { return new basq::P<CStorageManager>(createInstance()); },
      [](void* p) { delete static_cast<basq::P<CStorageManager>*>(p); });
  return *holder;
}

void CStorageManager::reloadPartitionTable(const basq::String& devicePath) {
  CDeviceHandle handle(devicePath,
                       basq::CWindowsFileHandle::kGenericRead | basq::CWindowsFileHandle::kGenericWrite);
  // An image file has no partition table cached by the system; a block
  // device is asked to read its table again.
  struct stat st;
  if (::fstat(handle.getHandle().getFD(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
  const int rc = ::ioctl(handle.getHandle().getFD(), BLKRRPART);
  const int err = errno;
  if (rc != 0) basq::throwSysError(err, "BLKRRPART", {{"action", "CStorageManager::reloadPartitionTable"}, {"path", devicePath}});
}

}  // namespace slicer
