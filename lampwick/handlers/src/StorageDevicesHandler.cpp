#include "lampwick/FamilyHandlers.h"

#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

StorageDevicesHandler::StorageDevicesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("", {.Get = [&a](HandlerContext&) { return JsonAnswer(Ops::ListStorageDevices(a)); }});
  Route("{deviceId}/volumes", {.Get = [&a](HandlerContext& c) {
          return JsonAnswer(Ops::ListStorageDeviceVolumes(a, PathParam(c, "deviceId")));
        }});
}

}  // namespace Lampwick::Handlers
