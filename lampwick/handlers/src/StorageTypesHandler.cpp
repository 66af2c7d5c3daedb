#include "lampwick/FamilyHandlers.h"

#include "lampwick/ApiException.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

StorageTypesHandler::StorageTypesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("{storageType}", {.Get = [&a = Facade()](HandlerContext& c) {
          Model::StorageTypeId type{};
          try {
            type = LampwickLib::Util::ModelUtil::ParseModelEnumStringValue<Model::StorageTypeId>(
                PathParam(c, "storageType"));
          } catch (const std::exception&) {
            throw Ops::ApiException::InvalidStorageType();
          }
          return JsonAnswer(a.GetStorageTypeInfo(type));
        }});
}

}  // namespace Lampwick::Handlers
