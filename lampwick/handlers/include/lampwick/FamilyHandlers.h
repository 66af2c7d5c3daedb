#pragma once
// The route families beside the plan families, each mounted under its
// name and "/**" by the root handler: devices and volumes, settings and
// status, URLs and storages, outside programs and confirmations, and the
// families that act on backup storages and the running service. Each holds
// the facade only (userConfirmation also what it asks of the root handler).

#include <functional>
#include <memory>

#include "lampwick/Api.h"
#include "lampwick/RouteUtil.h"

namespace Lampwick::Handlers {

using ApiPtr = std::shared_ptr<LampwickLib::Api::Api>;

#define LWK_FAMILY(Name)               \
  class Name : public FamilyHandler {  \
   public:                             \
    explicit Name(ApiPtr api);         \
  };

// "drives", "imageSourceVolumes", "storageDevices", "burnDevices", "storageVolumes", "bitLocker"
LWK_FAMILY(DrivesHandler)
LWK_FAMILY(ImageSourceVolumesHandler)
LWK_FAMILY(StorageDevicesHandler)
LWK_FAMILY(BurnDevicesHandler)
LWK_FAMILY(StorageVolumesHandler)
LWK_FAMILY(BitLockerHandler)
// "settings", "config", "stats", "serviceStatus", "messages", "log"
LWK_FAMILY(SettingsHandler)
LWK_FAMILY(ConfigHandler)
LWK_FAMILY(StatsHandler)
LWK_FAMILY(ServiceStatusHandler)
LWK_FAMILY(MessagesHandler)
LWK_FAMILY(LogHandler)
// "urls", "storageTypes", "oauth", "vorinet", "openApp", "util"
LWK_FAMILY(UrlsHandler)
LWK_FAMILY(StorageTypesHandler)
LWK_FAMILY(OauthHandler)
LWK_FAMILY(VorInetHandler)
LWK_FAMILY(OpenAppHandler)
LWK_FAMILY(UtilHandler)
// "restore", "backupStorage", "rescueSystem", "backupAndShutdown", "abortShutdown", "backupPause"
LWK_FAMILY(RestoreHandler)
LWK_FAMILY(BackupStorageHandler)
LWK_FAMILY(RescueSystemHandler)
LWK_FAMILY(BackupAndShutdownHandler)
LWK_FAMILY(AbortShutdownHandler)
LWK_FAMILY(BackupPauseHandler)
// "backupHandles", "fileSystemHandles"
LWK_FAMILY(BackupHandlesHandler)
LWK_FAMILY(FileSystemHandlesHandler)

#undef LWK_FAMILY

// "userConfirmation": a confirmation this process's tasks wait for is
// answered here; another one goes to the administrator helper once the
// root handler has reached it, else it is an invalid path.
class UserConfirmationHandler : public FamilyHandler {
 public:
  UserConfirmationHandler(ApiPtr api, std::function<bool()> hasEstablishedAdminConnection);
};

}  // namespace Lampwick::Handlers
