#include "lampwick/FamilyHandlers.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;

BurnDevicesHandler::BurnDevicesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("", {.Get = [&a](HandlerContext&) { return JsonAnswer(Ops::ListBurnDevices(a)); }});
  Route("{burnDeviceId}/status", {.Get = [&a](HandlerContext& c) {
          return JsonAnswer(Ops::GetBurnDeviceStatus(a, PathParam(c, "burnDeviceId")));
        }});
}

}  // namespace Lampwick::Handlers
