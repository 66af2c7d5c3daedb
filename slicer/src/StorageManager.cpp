/*
 * Hands out one shared storage manager, created through a global slot, and makes Windows re-read a
 * disk's partition table.
 */
#include "slicer/StorageManager.h"



#include "DeviceAccess.h"
#include "basq/DiskStream.h"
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
  // The handle is opened for writing as well as reading and stays open until the reload call has
  // returned.
  CDeviceHandle handle(devicePath,
                       basq::CWindowsFileHandle::kGenericRead | basq::CWindowsFileHandle::kGenericWrite);
  basq::winReloadDiskPartitionTable(&handle.getHandle(), devicePath);
}

}  // namespace slicer
