#include "lampwick/FamilyHandlers.h"

#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

StorageVolumesHandler::StorageVolumesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("{volumeId}/mount", {.Post = [&a](HandlerContext& c) {
          Ops::MountVolume(a, PathParam(c, "volumeId"), Body<Model::MountVolumeRequest>(c));
          return Response::NoContent();
        }});
  // The volume id of the path is not used: the mount path names the volume.
  Route("{volumeId}/unmount", {.Post = [&a](HandlerContext& c) {
          Ops::UnmountVolume(a, Body<Model::UnmountVolumeRequest>(c));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
