#include "lampwick/FamilyHandlers.h"

#include "lampwick/LocalToolOperations.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

OpenAppHandler::OpenAppHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("partitionManager", {.Get = [&a](HandlerContext&) {
          Ops::OpenPartitionManager(a);
          return Response::NoContent();
        }});
  // The window lives on by itself: its process is let go at once.
  Route("powerShell", {.Get =
                           [&a](HandlerContext&) {
                             Ops::OpenPowerShell(a, std::nullopt);
                             return Response::NoContent();
                           },
                       .Post =
                           [&a](HandlerContext& c) {
                             Ops::OpenPowerShell(a, Body<Model::OpenPowerShellRequest>(c).WorkingDirectory);
                             return Response::NoContent();
                           }});
  Route("webBrowser", {.Post = [&a](HandlerContext& c) {
          Ops::OpenWebBrowser(a, Body<Model::JustAnUrl>(c).Url.value_or(std::string()));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
