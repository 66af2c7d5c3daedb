#include "lampwick/FamilyHandlers.h"

#include "lampwick/ApiException.h"
#include "lampwick/RequestRecords.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

UserConfirmationHandler::UserConfirmationHandler(ApiPtr api, std::function<bool()> hasEstablishedAdminConnection)
    : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade(), adminConnected = std::move(hasEstablishedAdminConnection)](HandlerContext& c) {
          const auto request = Body<Model::UserConfirmationRequest>(c);
          if (a.UserConfirmations().NotifyUserConfirmation(request.Id.value_or(std::string()))) return OkTextAnswer();
          // The task that waits may run in the administrator helper.
          if (adminConnected && adminConnected())
            throw Ops::ApiException::AdminAccessRequired(LampwickLib::Util::ModelUtil::ModelToJson(request));
          return Response::InvalidUrlPath();
        }});
}

}  // namespace Lampwick::Handlers
