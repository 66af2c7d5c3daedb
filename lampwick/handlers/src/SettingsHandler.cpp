#include "lampwick/FamilyHandlers.h"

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
  Route("language", {.Put = [&a](HandlerContext& c) {
          Ops::SetLanguage(a, Body<Model::LanguageSetting>(c).IsoCode.value_or(std::string()));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
