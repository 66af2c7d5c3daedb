#include "lampwick/FamilyHandlers.h"

#include "lampwick/StorageOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

UrlsHandler::UrlsHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("details", {.Post = [&a](HandlerContext& c) {
          return JsonAnswer(Ops::GetUrlDetails(a, Body<Model::JustAnUrl>(c).Url.value_or(std::string())));
        }});
  Route("verifyLogin", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::VerifyLoginRequest>(c);
          return JsonAnswer(Ops::VerifyUrlLogin(a, request.Url.value_or(std::string()), request.LoginInfo));
        }});
  Route("exists", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::UrlExistsRequest>(c);
          return BooleanAnswer(Ops::UriExists(a, request.Uri.value_or(std::string()), request.LoginInfo));
        }});
}

}  // namespace Lampwick::Handlers
