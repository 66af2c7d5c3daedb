#include "lampwick/FamilyHandlers.h"

#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

AbortShutdownHandler::AbortShutdownHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade()](HandlerContext& c) {
          Ops::AbortBackupShutdown(a, Body<Model::AbortShutdownRequest>(c).AbortId.value_or(std::string()));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
