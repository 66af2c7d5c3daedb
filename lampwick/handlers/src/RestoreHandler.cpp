#include "lampwick/FamilyHandlers.h"

#include "lampwick/ApiLogger.h"
#include "lampwick/StorageOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

RestoreHandler::RestoreHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  Route("fileBackup", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            const auto request = Body<Model::RestoreFileBackupRequest>(c);
            WriteStderrLine("Restore of file backup begins: " + request.BackupStorageUri.value_or(std::string()));
            return Ops::BeginRestoreFileBackup(a, request);
          });
        }});
  Route("imageBackupDisks", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            const auto request = Body<Model::RestoreImageBackupDisksRequest>(c);
            a.Log(LogLevel::Info,
                  "Restore of image backup disks begins: " + request.BackupStorageUri.value_or(std::string()));
            return Ops::BeginRestoreImageBackupDisks(a, request);
          });
        }});
  Route("imageBackupVolumes", {.Post = [&a = Facade()](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            const auto request = Body<Model::RestoreImageBackupVolumesRequest>(c);
            a.Log(LogLevel::Info,
                  "Restore of image backup volumes begins: " + request.BackupStorageUri.value_or(std::string()));
            return Ops::BeginRestoreImageBackupVolumes(a, request);
          });
        }});
}

}  // namespace Lampwick::Handlers
