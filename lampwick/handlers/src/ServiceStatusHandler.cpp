#include "lampwick/FamilyHandlers.h"
#include "lampwick/ServiceOperations.h"
#include "lampwick/StatusMonitors.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;

ServiceStatusHandler::ServiceStatusHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext& c) {
          // A failure here is a plain error answer: nothing is streamed yet.
          auto monitor = std::make_shared<LampwickLib::Status::ServiceStatusMonitor>(Ops::CreateServiceStatusReceiver(a));
          Util::ServiceStatusEventStreamer streamer(std::move(monitor));
          streamer.StreamServerSentEvents(c.CancellationToken, c.Context.Response);
          streamer.Dispose();
          return Response::AlreadySent();
        }});
}

}  // namespace Lampwick::Handlers
