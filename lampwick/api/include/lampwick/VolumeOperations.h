#pragma once
// The facade's operations on the machine's drives, devices and volumes,
// on outside programs and on the in-app service channel. Each runs in the
// facade's operation frame.

#include <memory>
#include <string>
#include <vector>

#include "lampwick/Api.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StorageRecords.h"

namespace hgwy {
class LongTask;
}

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
// The channel's check (its result a VorInetCheckResult), its menu and the
// trigger of one entry; without the channel the menu is empty and both
// tasks answer "continue".
std::shared_ptr<hgwy::LongTask> BeginVorInetCheck(Api& api, int64_t uiProcessId);
std::vector<Model::VorInetMenuItem> GetVorInetMenuItems(Api& api);
std::shared_ptr<hgwy::LongTask> BeginTriggerVorInetMenuItem(Api& api, Model::VorInetMenuItemId id);

}  // namespace LampwickLib::Api
