#include "lampwick/FamilyHandlers.h"

#include "lampwick/PlanOperations.h"
#include "lampwick/StorageOperations.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

BackupStorageHandler::BackupStorageHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  Route("detectBackupsInFolder", {.Post = [&a](HandlerContext& c) {
          return LongTaskStream(a, c, [&] {
            const auto request = Body<Model::DetectBackupsRequest>(c);
            return Ops::BeginDetectBackupsInFolder(a, request.FolderUri.value_or(std::string()),
                                                   request.AlternateFolderUri.value_or(std::string()),
                                                   request.LoginInfo);
          });
        }});
  Route("requiredSourceLogins", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::RequiredSourceLoginsForImportRequest>(c);
          Model::RequiredLoginsResponse answer;
          answer.Logins = Ops::GetRequiredLoginsForImport(a, request.BackupStorageUri.value_or(std::string()),
                                                          request.BackupEncryptionPassword,
                                                          request.BackupStorageLoginInfo);
          return JsonAnswer(answer);
        }});
  Route("plan", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::GetPlanFromBackupStorageRequest>(c);
          return JsonAnswer(Ops::LoadPlanFromBackupStorage(a, request.BackupStorageUri.value_or(std::string()),
                                                           request.BackupEncryptionPassword,
                                                           request.BackupStorageLoginInfo));
        }});
  Route("importPlan", {.Post = [&a](HandlerContext& c) {
          return JsonAnswer(Ops::ImportPlan(a, Body<Model::ImportPlanRequest>(c)));
        }});
  Route("importPlanCustomized", {.Post = [&a](HandlerContext& c) {
          return JsonAnswer(Ops::ImportPlanCustomized(a, Body<Model::ImportPlanCustomizedRequest>(c)));
        }});
  Route("details", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::BackupStorageDetailsRequest>(c);
          return JsonAnswer(Ops::GetBackupStorageDetails(a, request.BackupStorageUri.value_or(std::string()),
                                                         request.BackupStorageLoginInfo));
        }});
  Route("checkEncryptionPassword", {.Post = [&a](HandlerContext& c) {
          const auto request = Body<Model::BackupStorageCheckEncryptionPasswordRequest>(c);
          Model::BackupStorageCheckEncryptionPasswordResponse answer;
          answer.PasswordCorrect = Ops::CheckBackupStorageEncryptionPassword(
              a, request.BackupStorageUri.value_or(std::string()), request.BackupStorageLoginInfo,
              request.BackupEncryptionPassword);
          return JsonAnswer(answer);
        }});
}

}  // namespace Lampwick::Handlers
