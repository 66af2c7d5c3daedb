#pragma once
// The facade's operations on the machine's drives, devices and volumes,
// and on outside programs. Each runs in the facade's operation frame.

#include <string>
#include <vector>

#include "lampwick/Api.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StorageRecords.h"

namespace LampwickLib::Api {

std::vector<Model::StorageDrive> ListDrives(Api& api);
std::vector<Model::StorageDevice> ListStorageDevices(Api& api);
std::vector<Model::StorageVolume> ListStorageDeviceVolumes(Api& api, const std::string& deviceId);
std::vector<Model::ImageSourceVolume> ListImageSourceVolumes(Api& api);
bool IsVolumeLockedWithBitLocker(Api& api, const std::string& rootPath);
// Administrator operations, forwarded with the request's JSON.
void MountVolume(Api& api, const std::string& volumeId, const Model::MountVolumeRequest& request);
void UnmountVolume(Api& api, const Model::UnmountVolumeRequest& request);
std::vector<Model::BurnDevice> ListBurnDevices(Api& api);
Model::BurnDeviceStatus GetBurnDeviceStatus(Api& api, const std::string& burnDeviceId);
void OpenPartitionManager(Api& api);
Model::OsInfo GetOsInfo(Api& api);
// http and https only.
void OpenWebBrowser(Api& api, const std::string& url);

}  // namespace LampwickLib::Api
