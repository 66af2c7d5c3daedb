#include "lampwick/VolumeOperations.h"

#include <cctype>

#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/UtilForCS.h"

namespace LampwickLib::Api {

std::vector<Model::StorageDrive> ListDrives(Api& api) {
  return api.Run("ListDrives", [&] { return Api::ListFromCore<Model::StorageDrive>(api.Core().listDrives()); });
}

std::vector<Model::StorageDevice> ListStorageDevices(Api& api) {
  return api.Run("ListStorageDevices",
                 [&] { return Api::ListFromCore<Model::StorageDevice>(api.Core().listStorageDevices()); });
}

std::vector<Model::StorageVolume> ListStorageDeviceVolumes(Api& api, const std::string& deviceId) {
  return api.Run("ListStorageDeviceVolumes", [&] {
    return Api::ListFromCore<Model::StorageVolume>(api.Core().listStorageDeviceVolumes(deviceId));
  });
}

namespace {

// The core writes "" for a text the volume lacks and -1 for a size it could
// not read; a client is told neither.
void nullForUnknown(Model::ImageSourceVolume& volume) {
  for (Model::Text* text : {&volume.Label, &volume.Description, &volume.UserFriendliestPath})
    if (text->has_value() && (*text)->empty()) text->reset();
  for (Model::OptInt64* size : {&volume.TotalSpace, &volume.FreeSpace, &volume.RawSize})
    if (size->has_value() && **size < 0) size->reset();
}

}  // namespace

std::vector<Model::ImageSourceVolume> ListImageSourceVolumes(Api& api) {
  return api.Run("ListImageSourceVolumes", [&] {
    auto volumes = Api::ListFromCore<Model::ImageSourceVolume>(api.Core().listImageSourceVolumes());
    for (Model::ImageSourceVolume& volume : volumes) nullForUnknown(volume);
    return volumes;
  });
}

bool IsVolumeLockedWithBitLocker(Api& api, const std::string& rootPath) {
  return api.Run("IsVolumeLockedWithBitLocker", [&] { return api.Core().isVolumeLockedWithBitLocker(rootPath); });
}

void MountVolume(Api& api, const std::string& volumeId, const Model::MountVolumeRequest& request) {
  api.RequireAdminRights([&] { return Util::ModelUtil::ModelToJson(request); });
  api.Run("MountVolume", [&] { api.Core().mountVolume(volumeId, request.MountPath.value_or(std::string())); });
}

void UnmountVolume(Api& api, const Model::UnmountVolumeRequest& request) {
  api.RequireAdminRights([&] { return Util::ModelUtil::ModelToJson(request); });
  api.Run("UnmountVolume", [&] { api.Core().unmountVolume(request.MountPath.value_or(std::string())); });
}

std::vector<Model::BurnDevice> ListBurnDevices(Api& api) {
  return api.Run("ListBurnDevices", [&] { return Api::ListFromCore<Model::BurnDevice>(api.Core().listBurnDevices()); });
}

Model::BurnDeviceStatus GetBurnDeviceStatus(Api& api, const std::string& burnDeviceId) {
  return api.Run("GetBurnDeviceStatus",
                 [&] { return Api::FromCore<Model::BurnDeviceStatus>(api.Core().getBurnDeviceStatus(burnDeviceId)); });
}

Model::OsInfo GetOsInfo(Api& api) {
  return api.Run("GetOsInfo", [] { return Api::FromCore<Model::OsInfo>(hgwy::UtilForCS::getOsInfo()); });
}

void OpenPartitionManager(Api& api) {
  api.Run("OpenPartitionManager", [&] { api.Core().openPartitionManager(); });
}

void OpenWebBrowser(Api& api, const std::string& url) {
  api.Run("OpenWebBrowser", [&] {
    // Anything else would open a local file or program: a refused request, not a failure.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme != "http" && scheme != "https") || url.size() <= scheme.size() + 3 ||
        url.compare(scheme.size(), 3, "://") != 0)
      throw ApiException::InvalidRequestData("url must be an http or https address.");
    api.Core().openWebBrowser(basq::String(std::string_view(url)));
  });
}

std::shared_ptr<hgwy::LongTask> BeginVorInetCheck(Api& api, int64_t uiProcessId) {
  return api.Run("BeginVorInetCheck", [&] { return api.Core().beginVorInetCheck(uiProcessId); });
}

std::vector<Model::VorInetMenuItem> GetVorInetMenuItems(Api& api) {
  return api.Run("GetVorInetMenuItems",
                 [&] { return Api::ListFromCore<Model::VorInetMenuItem>(api.Core().getVorInetMenuItems()); });
}

std::shared_ptr<hgwy::LongTask> BeginTriggerVorInetMenuItem(Api& api, Model::VorInetMenuItemId id) {
  return api.Run("BeginTriggerVorInetMenuItem", [&] {
    return api.Core().beginTriggerVorInetMenuItem(Api::EnumToCore<Ziza::VorInetMenuItemId>(id));
  });
}

}  // namespace LampwickLib::Api
