#include "lampwick/FamilyHandlers.h"

#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

ConfigHandler::ConfigHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext&) { return JsonAnswer(Ops::GetConfig(a)); }});
}

}  // namespace Lampwick::Handlers
