#include "lampwick/FamilyHandlers.h"

#include "lampwick/PlanOperations.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/ServiceOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

SettingsHandler::SettingsHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("automaticPausing",
        {.Get = [&a](HandlerContext&) { return BooleanAnswer(Ops::GetAutomaticPausingEnabled(a)); },
         .Put = [&a](HandlerContext& c) {
           Ops::SetAutomaticPausingEnabled(a, Body<bool>(c));
           return Response::NoContent();
         }});
  Route("vorlaneLogin/user", {.Get = [&a](HandlerContext&) {
          Model::LoginUser user;
          user.User = Ops::GetVorlaneLoginUser(a);
          return JsonAnswer(user);
        }});
  Route("vorlaneLogin", {.Put = [&a](HandlerContext& c) {
          return ProgressStream(
              a, c,
              [&] { return Ops::BeginChangeVorlaneLogin(a, Body<Model::UserPasswordLogin>(c), c.CancellationToken); },
              EarlyErrors::AsStream);
        }});
  Route("language", {.Put = [&a](HandlerContext& c) {
          Ops::SetLanguage(a, Body<Model::LanguageSetting>(c).IsoCode.value_or(std::string()));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
