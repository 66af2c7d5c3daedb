#include "lampwick/FamilyHandlers.h"

#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

BackupPauseHandler::BackupPauseHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade()](HandlerContext& c) {
          Ops::SetBackupPaused(a, Body<Model::BackupPauseRequest>(c).Pause);
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
