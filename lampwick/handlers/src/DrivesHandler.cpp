#include "lampwick/FamilyHandlers.h"

#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

DrivesHandler::DrivesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext&) { return JsonAnswer(Ops::ListDrives(a)); }});
}

}  // namespace Lampwick::Handlers
