#include "lampwick/FamilyHandlers.h"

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
}

}  // namespace Lampwick::Handlers
