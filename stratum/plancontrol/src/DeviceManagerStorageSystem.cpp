/*
 * Passes volume removal listeners and removal queries on to the process-wide basq::CDeviceManager
 * and answers nothing else. The remaining storage, volume and disk methods end in notHere, which
 * throws a CNotImplementedError naming the method that was called. The class keeps no state of its
 * own in this code, so what happens to a registration is up to the device manager.
 */
#include "strx/DeviceManagerStorageSystem.h"

#include "basq/DeviceManager.h"
#include "basq/Error.h"

namespace strx {

// Nothing is recorded here: the listener pointer goes on as it came, without a check for null or
// for a second registration of the same pair.
void CDeviceManagerStorageSystem::registerVolumeRemovalListener(const basq::CVolumeID& volume,
                                                                basq::IVolumeRemovalListener* listener) {
  basq::CDeviceManager::get()->registerVolumeRemovalListener(volume, listener);
}

// Takes the volume as well as the listener, so a listener registered for two volumes is taken off
// with two calls, one for each volume.
void CDeviceManagerStorageSystem::unregisterVolumeRemovalListener(const basq::CVolumeID& volume,
                                                                  basq::IVolumeRemovalListener* listener) {
  basq::CDeviceManager::get()->unregisterVolumeRemovalListener(volume, listener);
}

// The device manager's answer comes back unchanged, and an exception from it reaches the caller
// too.
bool CDeviceManagerStorageSystem::queryVolumeRemove(const basq::CVolumeID& volume) {
  return basq::CDeviceManager::get()->queryVolumeRemove(volume);
}

namespace {
// [[noreturn]] lets the methods below that have a return type end without a return statement. A
// notHere that could return would leave them running off their end, which is undefined behaviour
// for a non-void function.
[[noreturn]] void notHere(const char* what) {
  // The prefix is made a basq::String first, since two plain char pointers cannot be added.
  // Passing "isVolumeAccessible" gives "CDeviceManagerStorageSystem::isVolumeAccessible", so what
  // has to be the bare method name.
  throw basq::CNotImplementedError(basq::String("CDeviceManagerStorageSystem::") + what);
}
}  // namespace

basq::P<CStorageSystemInfo> CDeviceManagerStorageSystem::getStorageSystemInfoFromVolumes(const basq::TArray<basq::CVolumePointer>&) { notHere("getStorageSystemInfoFromVolumes"); }
bool CDeviceManagerStorageSystem::tryAddVolumeInfoToStorageSystemInfo(CStorageSystemInfo*, const basq::CVolumeID&) { notHere("tryAddVolumeInfoToStorageSystemInfo"); }
// Throws instead of returning false, so a caller cannot take the lack of an implementation for a
// volume that is not accessible.
bool CDeviceManagerStorageSystem::isVolumeAccessible(const basq::CVolumePointer&) { notHere("isVolumeAccessible"); }
basq::CVolumeID CDeviceManagerStorageSystem::getVolumeIDFromMountPoint(const CWindowsPath&) { notHere("getVolumeIDFromMountPoint"); }
basq::CVolumeID CDeviceManagerStorageSystem::getVolumeIDFromPathOnVolume(const CWindowsPath&) { notHere("getVolumeIDFromPathOnVolume"); }
basq::CVolumeID CDeviceManagerStorageSystem::tryGetBetterVolumeID(const basq::CVolumeID&) { notHere("tryGetBetterVolumeID"); }
// The throw comes before any write to the reference parameters, so the caller's variables keep the
// values they had.
void CDeviceManagerStorageSystem::getVolumeSizeInfo(const basq::CVolumePointer&, int64_t&, int&, int&) { notHere("getVolumeSizeInfo"); }
int64_t CDeviceManagerStorageSystem::getVolumeFreeSpace(const basq::CVolumePointer&) { notHere("getVolumeFreeSpace"); }
void CDeviceManagerStorageSystem::getVolumeClusterInfo(const basq::CVolumePointer&, int64_t&, int64_t&, int64_t&, int64_t&) { notHere("getVolumeClusterInfo"); }
void CDeviceManagerStorageSystem::getVolumeMountPoints(const basq::CVolumePointer&, basq::TArray<CWindowsPath>&) { notHere("getVolumeMountPoints"); }
basq::String CDeviceManagerStorageSystem::getVolumeSerialNumber(const basq::CVolumePointer&) { notHere("getVolumeSerialNumber"); }
basq::String CDeviceManagerStorageSystem::getVolumeFileSystemString(const basq::CVolumePointer&) { notHere("getVolumeFileSystemString"); }
bool CDeviceManagerStorageSystem::isSimplePartitionVolume(const basq::CVolumePointer&) { notHere("isSimplePartitionVolume"); }
basq::P<basq::IInStream> CDeviceManagerStorageSystem::createVolumeInStream(const basq::CVolumePointer&, const basq::CVolumeID&, int64_t) { notHere("createVolumeInStream"); }
basq::P<IVolumeUsedMaskReader> CDeviceManagerStorageSystem::createVolumeUsedMaskReader(const basq::CVolumePointer&) { notHere("createVolumeUsedMaskReader"); }
basq::P<IVolumeBadClusterListReader> CDeviceManagerStorageSystem::createVolumeBadClusterListReader(const basq::CVolumePointer&) { notHere("createVolumeBadClusterListReader"); }
basq::P<basq::IOutStream> CDeviceManagerStorageSystem::createVolumeOutStream(const basq::CVolumePointer&, bool) { notHere("createVolumeOutStream"); }
void CDeviceManagerStorageSystem::getDiskPathsFromVolume(const basq::CVolumePointer&, basq::TArray<basq::String>&) { notHere("getDiskPathsFromVolume"); }
basq::P<slicer::CVolumeDiskExtents> CDeviceManagerStorageSystem::getVolumeDiskExtents(const basq::CVolumePointer&) { notHere("getVolumeDiskExtents"); }
void CDeviceManagerStorageSystem::getBootCodeOnlyVolumePointersOnDisks(const basq::TArray<basq::String>&, basq::TArray<basq::CVolumePointer>&) { notHere("getBootCodeOnlyVolumePointersOnDisks"); }
basq::P<basq::IInStream> CDeviceManagerStorageSystem::createDiskInStream(const basq::String&) { notHere("createDiskInStream"); }
basq::P<basq::IIOStream> CDeviceManagerStorageSystem::createDiskIOStream(const basq::String&, bool) { notHere("createDiskIOStream"); }
void CDeviceManagerStorageSystem::reloadPartitionTable(const basq::String&) { notHere("reloadPartitionTable"); }
basq::String CDeviceManagerStorageSystem::getDiskSignature(const basq::String&) { notHere("getDiskSignature"); }
basq::String CDeviceManagerStorageSystem::findDiskWithSignature(const basq::String&) { notHere("findDiskWithSignature"); }
void CDeviceManagerStorageSystem::getDiskMetaExtents(const basq::String&, basq::TArray<basq::P<slicer::CDiskExtent>>&) { notHere("getDiskMetaExtents"); }
void CDeviceManagerStorageSystem::getDiskSizeInfo(const basq::String&, int64_t&, int&) { notHere("getDiskSizeInfo"); }
// Callers get an exception here and not a null factory, so a test for null does not detect the
// lack of snapshot support.
basq::P<IVolumeSnapshotFactory> CDeviceManagerStorageSystem::createSnapshotFactory() { notHere("createSnapshotFactory"); }

}  // namespace strx
