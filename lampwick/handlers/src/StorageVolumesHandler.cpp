#include "lampwick/FamilyHandlers.h"

#include "lampwick/LocalToolOperations.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

StorageVolumesHandler::StorageVolumesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  // Without the rights the check forwards the request to the helper, which
  // runs the tool.
  Route("{volumeId}/scanForErrors", {.Get = [&a](HandlerContext& c) {
          return ProgressStream(
              a, c, [&] { return Ops::ScanStorageVolumeForErrorsAsync(a, PathParam(c, "volumeId"), c.CancellationToken); },
              EarlyErrors::AsAnswer);
        }});
  Route("{volumeId}/repairErrors", {.Get = [&a](HandlerContext& c) {
          return ProgressStream(
              a, c, [&] { return Ops::RepairStorageVolumeErrorsAsync(a, PathParam(c, "volumeId"), c.CancellationToken); },
              EarlyErrors::AsAnswer);
        }});
  Route("{volumeId}/scanAndRepairAtBoot",
        {.Get = [&a](HandlerContext& c) { return BooleanAnswer(Ops::IsBootScanScheduledForVolume(a, PathParam(c, "volumeId"))); },
         .Put = [&a](HandlerContext& c) {
           Ops::ChangeScheduledBootScanForVolume(a, PathParam(c, "volumeId"), Body<bool>(c));
           return Response::NoContent();
         }});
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
