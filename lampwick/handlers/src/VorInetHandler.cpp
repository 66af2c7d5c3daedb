#include "lampwick/FamilyHandlers.h"

#include "lampwick/ResponseRecords.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

VorInetHandler::VorInetHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("check", {.Post = [&a](HandlerContext& c) {
          return LongTaskStream(a, c, [&] { return Ops::BeginVorInetCheck(a, Body<Model::VorInetCheckRequest>(c).UiProcessId); });
        }});
  Route("menuItems", {.Get = [&a](HandlerContext&) {
          Model::GetVorInetMenuItemsResponse response;
          response.MenuItems = Ops::GetVorInetMenuItems(a);
          return JsonAnswer(response);
        }});
  Route("menuItems/{menuItemId}/trigger", {.Get = [&a](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            // A name that is no menu entry fails here, inside the stream.
            const auto id = LampwickLib::Util::ModelUtil::ParseModelEnumStringValue<Model::VorInetMenuItemId>(
                PathParam(c, "menuItemId"));
            return Ops::BeginTriggerVorInetMenuItem(a, id);
          });
        }});
}

}  // namespace Lampwick::Handlers
