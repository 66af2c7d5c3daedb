#include "lampwick/RouteFamilies.h"

#include <map>

#include "lampwick/FuncHandler.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/PlanHandlers.h"
#include "lampwick/RootHandler.h"

namespace Lampwick::Handlers {

namespace {

using Factory = std::function<std::shared_ptr<LightServer::IHandler>(const RouteFamilyArgs&)>;
using LightServer::HandlerContext;
using LightServer::Response;
using Util::FuncHandler;

std::shared_ptr<LightServer::IHandler> MakeStopHandler(const RouteFamilyArgs& args) {
  return std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = [stop = args.StopServer](HandlerContext&) {
    stop();
    return Response(200, "OK", nlohmann::ordered_json{{"result", "ok"}});
  }});
}

template <class Family>
std::shared_ptr<LightServer::IHandler> WithApi(const RouteFamilyArgs& args) {
  return std::make_shared<Family>(args.Api);
}

// One row per family that is built.
const std::map<std::string, Factory>& Factories() {
  static const std::map<std::string, Factory> factories = {
      {"stop", MakeStopHandler},
      {"plans", WithApi<PlansHandler>},
      {"planUtil", WithApi<PlanUtilHandler>},
      {"drives", WithApi<DrivesHandler>},
      {"imageSourceVolumes", WithApi<ImageSourceVolumesHandler>},
      {"storageDevices", WithApi<StorageDevicesHandler>},
      {"restore", WithApi<RestoreHandler>},
      {"storageVolumes", WithApi<StorageVolumesHandler>},
      {"rescueSystem", WithApi<RescueSystemHandler>},
      {"userConfirmation",
       [](const RouteFamilyArgs& args) -> std::shared_ptr<LightServer::IHandler> {
         return std::make_shared<UserConfirmationHandler>(
             args.Api, [&root = args.Root] { return root.HasEstablishedAdminConnection(); });
       }},
      {"settings", WithApi<SettingsHandler>},
      {"log", WithApi<LogHandler>},
      {"urls", WithApi<UrlsHandler>},
      {"storageTypes", WithApi<StorageTypesHandler>},
      {"oauth", WithApi<OauthHandler>},
      {"vorinet", WithApi<VorInetHandler>},
      {"messages", WithApi<MessagesHandler>},
      {"openApp", WithApi<OpenAppHandler>},
      {"backupStorage", WithApi<BackupStorageHandler>},
      {"backupPause", WithApi<BackupPauseHandler>},
      {"bitLocker", WithApi<BitLockerHandler>},
      {"abortShutdown", WithApi<AbortShutdownHandler>},
      {"config", WithApi<ConfigHandler>},
      {"stats", WithApi<StatsHandler>},
      {"serviceStatus", WithApi<ServiceStatusHandler>},
      {"burnDevices", WithApi<BurnDevicesHandler>},
      {"backupAndShutdown", WithApi<BackupAndShutdownHandler>},
      {"util", WithApi<UtilHandler>},
      {"backupHandles", WithApi<BackupHandlesHandler>},
      {"fileSystemHandles", WithApi<FileSystemHandlesHandler>},
  };
  return factories;
}

}  // namespace

std::shared_ptr<LightServer::IHandler> MakeRouteFamily(const std::string& name, const RouteFamilyArgs& args) {
  const auto it = Factories().find(name);
  return it == Factories().end() ? nullptr : it->second(args);
}

}  // namespace Lampwick::Handlers
