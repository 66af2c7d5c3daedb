#include "lampwick/FamilyHandlers.h"

#include "lampwick/StorageOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

OauthHandler::OauthHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(
              a, c, [&] { return Ops::BeginOauth(a, Body<Model::OauthRequest>(c).ServiceId.value_or(std::string())); });
        }});
}

}  // namespace Lampwick::Handlers
