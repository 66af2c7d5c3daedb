#include "lampwick/FamilyHandlers.h"

#include "lampwick/RequestChecks.h"
#include "lampwick/StatusRecords.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

LogHandler::LogHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("messages", {.Put = [&a = Facade()](HandlerContext& c) {
          const auto message = Body<Model::LogMessage>(c);
          // Client text: one message stays one line of the log.
          a.Log(message.Level, "[UI] " + Ops::ToSingleLine(message.Message.value_or(std::string())));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
