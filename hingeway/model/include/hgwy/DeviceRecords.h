#pragma once
// The machine the core runs on and the devices it can back up from or
// write to. Sizes and spaces are bytes.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// Three numbers joined by full stops, as the core writes it.
#define ZIZA_OS_INFO_FIELDS(F) F(get, std::string, osVersion, OsVersion)

class OsInfo {
  ZIZA_RECORD(OsInfo, ZIZA_OS_INFO_FIELDS)
};

// A drive root as the user sees it.
#define ZIZA_STORAGE_DRIVE_FIELDS(F)                                  \
  F(get, std::string, rootPath, RootPath)                            \
  F(get, std::string, label, Label)                                  \
  F(get, std::int64_t, totalSpace, TotalSpace)                       \
  F(get, std::int64_t, freeSpace, FreeSpace)                         \
  F(get, StorageDriveType, driveType, DriveType)                     \
  F(is, bool, isOsDrive, IsOsDrive)                                  \
  F(is, bool, isLockedWithBitLocker, IsLockedWithBitLocker)

class StorageDrive {
  ZIZA_RECORD(StorageDrive, ZIZA_STORAGE_DRIVE_FIELDS)
};

// A physical disk; image restore mappings name it by storageDeviceId.
#define ZIZA_STORAGE_DEVICE_FIELDS(F)                       \
  F(get, std::string, storageDeviceId, StorageDeviceId)     \
  F(get, std::string, logicalDeviceName, LogicalDeviceName) \
  F(get, std::string, label, Label)                         \
  F(get, std::string, serialNumber, SerialNumber)           \
  F(get, std::int64_t, size, Size)                          \
  F(get, StorageDeviceHealth, health, Health)               \
  F(is, bool, isOsDevice, IsOsDevice)

class StorageDevice {
  ZIZA_RECORD(StorageDevice, ZIZA_STORAGE_DEVICE_FIELDS)
};

// A volume; image restore mappings name it by storageVolumeId. The two
// "is...Volume" classes are the core's.
#define ZIZA_STORAGE_VOLUME_FIELDS(F)                                  \
  F(get, std::string, storageVolumeId, StorageVolumeId)                \
  F(get, std::string, rootPath, RootPath)                              \
  F(get, std::string, label, Label)                                    \
  F(get, std::string, serialNumber, SerialNumber)                      \
  F(get, std::string, fileSystem, FileSystem)                          \
  F(get, std::int64_t, totalSpace, TotalSpace)                         \
  F(get, std::int64_t, freeSpace, FreeSpace)                           \
  F(is, bool, isSpecialSystemVolume, IsSpecialSystemVolume)            \
  F(is, bool, isOsVolume, IsOsVolume)                                  \
  F(is, bool, isLockedWithBitLocker, IsLockedWithBitLocker)            \
  F(is, bool, checkAndRepairSupported, CheckAndRepairSupported)

class StorageVolume {
  ZIZA_RECORD(StorageVolume, ZIZA_STORAGE_VOLUME_FIELDS)
};

// A volume an image backup can take; userFriendliestPath is its best
// mount point.
#define ZIZA_IMAGE_SOURCE_VOLUME_FIELDS(F)                        \
  F(get, std::string, volumeId, VolumeId)                         \
  F(get, std::string, label, Label)                               \
  F(get, std::string, description, Description)                   \
  F(get, std::string, userFriendliestPath, UserFriendliestPath)   \
  F(get, std::int64_t, totalSpace, TotalSpace)                    \
  F(get, std::int64_t, freeSpace, FreeSpace)                      \
  F(get, std::int64_t, rawSize, RawSize)                          \
  F(is, bool, isLockedWithBitLocker, IsLockedWithBitLocker)

class ImageSourceVolume {
  ZIZA_RECORD(ImageSourceVolume, ZIZA_IMAGE_SOURCE_VOLUME_FIELDS)
};

// An optical burner for rescue media, selected by burnDeviceId.
#define ZIZA_BURN_DEVICE_FIELDS(F)                \
  F(get, std::string, burnDeviceId, BurnDeviceId) \
  F(get, std::string, name, Name)

class BurnDevice {
  ZIZA_RECORD(BurnDevice, ZIZA_BURN_DEVICE_FIELDS)
};

using StorageDriveList = SharedList<StorageDrive>;
using StorageDeviceList = SharedList<StorageDevice>;
using StorageVolumeList = SharedList<StorageVolume>;
using ImageSourceVolumeList = SharedList<ImageSourceVolume>;
using BurnDeviceList = SharedList<BurnDevice>;

}  // namespace Ziza
