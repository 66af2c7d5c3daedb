#include "lampwick/FamilyHandlers.h"

#include "lampwick/StorageOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

RescueSystemHandler::RescueSystemHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            const auto request = Body<Model::CreateRescueSystemRequest>(c);
            a.Log(LogLevel::Info, "Rescue System creation begins");
            return Ops::BeginCreateRescueSystem(a, request);
          });
        }});
}

}  // namespace Lampwick::Handlers
