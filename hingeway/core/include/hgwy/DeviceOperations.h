#pragma once
// The records of disks, volumes and image source volumes the core lists,
// and the judgement which volumes an image backup can take.

#include <memory>

#include "basq/Volume.h"
#include "hgwy/DeviceRecords.h"
#include "strx/StorageSystemInfo.h"

namespace hgwy {

// Throws a std::exception "Unknown HealthStatus value: N" for a health
// status outside 0..3. isOsDevice is left false.
std::shared_ptr<Ziza::StorageDevice> makeStorageDeviceRecord(const basq::COnDemandStorageInfo& device);
// Throws CError "Volume does not have a windows volume name: ROOT" for a
// volume without one.
std::shared_ptr<Ziza::StorageVolume> makeStorageVolumeRecord(const basq::COnDemandStorageVolumeInfo& volume);

// Local and either on a fixed medium and not boot code only, or on a
// removable medium that is mounted, not an optical disc and not internal.
bool checkIsPotentialImageBackupSourceVolume(const strx::CVolumeInfo& volume);
// "E: [Data]", or for an unmounted volume "Hidden system partition (on
// disk N)" in the user's language.
basq::String describeImageSourceVolume(const strx::CVolumeInfo& volume);

}  // namespace hgwy
