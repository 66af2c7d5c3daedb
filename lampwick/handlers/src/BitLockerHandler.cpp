#include "lampwick/FamilyHandlers.h"

#include "lampwick/LocalToolOperations.h"
#include "lampwick/VolumeOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

BitLockerHandler::BitLockerHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("volumeInfo", {.Post = [&a = Facade()](HandlerContext& c) {
          Model::BitLockerVolumeInfo info;
          info.IsLocked = Ops::IsVolumeLockedWithBitLocker(
              a, Body<Model::BitLockerVolumeInfoRequest>(c).RootPath.value_or(std::string()));
          return JsonAnswer(info);
        }});
  Route("unlockVolumeWithSystemUi", {.Post = [&a = Facade()](HandlerContext& c) {
          Ops::UnlockVolumeWithSystemUi(
              a, Body<Model::BitLockerUnlockWithSystemUiRequest>(c).RootPath.value_or(std::string()));
          return Response::NoContent();
        }});
  Route("unlockVolumeWithPassword", {.Post = [&a = Facade()](HandlerContext& c) {
          Ops::UnlockVolumeWithPassword(a, Body<Model::BitLockerUnlockWithPasswordRequest>(c));
          return Response::NoContent();
        }});
}

}  // namespace Lampwick::Handlers
