#include "lampwick/FamilyHandlers.h"

#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

BackupAndShutdownHandler::BackupAndShutdownHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(a, c,
                                [&] { return Ops::BeginBackupAndShutdown(a, Body<Model::BackupAndShutdownRequest>(c)); });
        }});
}

}  // namespace Lampwick::Handlers
