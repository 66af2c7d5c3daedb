#include "lampwick/FamilyHandlers.h"

#include "lampwick/ServiceOperations.h"
#include "lampwick/SseEventSender.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

// A message or a ping once a second: a message shows soon, a dead client is found.
constexpr std::chrono::milliseconds kMessagePollInterval{1000};

MessagesHandler::MessagesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext& c) {
          Util::SseEventSender sender(c.Context.Response);
          try {
            for (;;) {
              // A message as its event, none as the keep-alive.
              sender.SendEvent(c.CancellationToken, Ops::NextMessageForUiIfAvailable(a));
              if (c.CancellationToken.WaitFor(kMessagePollInterval)) c.CancellationToken.ThrowIfCancellationRequested();
            }
          } catch (const LightServer::ClientDisconnectedError&) {
          }
          return Response::AlreadySent();
        }});
}

}  // namespace Lampwick::Handlers
