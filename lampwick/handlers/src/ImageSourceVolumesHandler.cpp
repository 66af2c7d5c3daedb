#include "lampwick/FamilyHandlers.h"

#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

ImageSourceVolumesHandler::ImageSourceVolumesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("", {.Get = [&a = Facade()](HandlerContext&) { return JsonAnswer(Ops::ListImageSourceVolumes(a)); }});
}

}  // namespace Lampwick::Handlers
