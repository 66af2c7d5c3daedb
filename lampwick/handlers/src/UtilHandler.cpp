#include "hgwy/UtilForCS.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/ServiceOperations.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

UtilHandler::UtilHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("shortcutFile", {.Post = [](HandlerContext& c) {
          const auto request = Body<Model::CreateShortcutFileRequest>(c);
          // A line break would start a line of the client's making in the
          // shortcut, a NUL cut its path short: such a shortcut is not made.
          for (const auto& [member, value] : {std::pair{"path", &request.Path}, {"exePath", &request.ExePath},
                                              {"exeArguments", &request.ExeArguments}, {"iconPath", &request.IconPath}})
            if (value->value_or("").find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
              throw LightServer::ResponseException(
                  Response::BadRequest(std::string("The shortcut's ") + member + " holds a line break or NUL."));
          const auto text = [](const std::optional<std::string>& t) { return basq::String(std::string_view(t.value_or(""))); };
          hgwy::UtilForCS::createShellShortcut(text(request.Path), text(request.ExePath), text(request.ExeArguments),
                                               text(request.IconPath));
          return Response::NoContent();
        }});
  Route("desktopFolder", {.Get = [](HandlerContext&) {
          Model::JustAPath path;
          path.Path = hgwy::UtilForCS::getUserDesktopFolderPath();
          return JsonAnswer(path);
        }});
  Route("osInfo", {.Get = [&a](HandlerContext&) { return JsonAnswer(Ops::GetOsInfo(a)); }});
  Route("repairService", {.Get = [&a](HandlerContext&) {
          Ops::RepairService(a);
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
