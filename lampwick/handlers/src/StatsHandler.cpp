#include "lampwick/FamilyHandlers.h"
#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;

StatsHandler::StatsHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext&) { return JsonAnswer(Ops::GetOverallBackupStats(a)); }});
}

}  // namespace Lampwick::Handlers
