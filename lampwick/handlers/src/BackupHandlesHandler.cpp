#include "lampwick/FamilyHandlers.h"

#include "lampwick/OpenedBackups.h"
#include "lampwick/ResponseRecords.h"

namespace Lampwick::Handlers {

namespace Ops = LampwickLib::Api;
namespace Model = LampwickLib::Model;

BackupHandlesHandler::BackupHandlesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  const auto handle = [](HandlerContext& c) -> const std::string& { return PathParam(c, "backupHandle"); };
  const auto revision = [](HandlerContext& c) -> const std::string& { return PathParam(c, "revisionId"); };
  Route("", {.Post = [&a](HandlerContext& c) {
          const std::string opened = Ops::OpenBackup(a, Body<Model::OpenBackupRequest>(c));
          Model::OpenBackupResponse response;
          response.BackupHandle = opened;
          response.PlanType = std::dynamic_pointer_cast<LampwickLib::Backup::FileBackup>(a.GetBackup(opened))
                                  ? Model::BackupPlanType::File
                                  : Model::BackupPlanType::Image;
          return JsonAnswer(response);
        }});
  // Known or not, the handle is gone after; the object is released outside
  // the table's lock.
  Route("{backupHandle}", {.Delete = [&a, handle](HandlerContext& c) {
          a.OpenBackups().Remove(handle(c));
          return Response::NoContent();
        }});
  Route("{backupHandle}/file/openContents", {.Post = [&a, handle](HandlerContext& c) {
          const auto request = Body<Model::OpenFileBackupContentsRequest>(c);
          Model::OpenBackupContentsResponse response;
          response.FileSystemHandle = Ops::OpenFileBackupContents(a, handle(c), request.AtTime);
          return JsonAnswer(response);
        }});
  Route("{backupHandle}/image/revisions", {.Get = [&a, handle](HandlerContext& c) {
          Model::ListImageBackupRevisionsResponse response;
          response.Revisions = a.GetImageBackup(handle(c))->ListRevisions();
          return JsonAnswer(response);
        }});
  Route("{backupHandle}/image/revisions/{revisionId}/volumes", {.Get = [&a, handle, revision](HandlerContext& c) {
          Model::ListImageBackupVolumesResponse response;
          response.Volumes = a.GetImageBackup(handle(c))->ListRevisionVolumes(revision(c));
          return JsonAnswer(response);
        }});
  Route("{backupHandle}/image/revisions/{revisionId}/disks", {.Get = [&a, handle, revision](HandlerContext& c) {
          Model::ListImageBackupDisksResponse response;
          response.Disks = a.GetImageBackup(handle(c))->ListRevisionDisks(revision(c));
          return JsonAnswer(response);
        }});
  Route("{backupHandle}/image/revisions/{revisionId}/openContents",
        {.Get = [&a, handle, revision](HandlerContext& c) {
          Model::OpenBackupContentsResponse response;
          response.FileSystemHandle = Ops::OpenImageBackupRevisionContents(a, handle(c), revision(c));
          return JsonAnswer(response);
        }});
}

FileSystemHandlesHandler::FileSystemHandlesHandler(ApiPtr api) : FamilyHandler(std::move(api)) {
  auto& a = Facade();
  const auto handle = [](HandlerContext& c) -> const std::string& { return PathParam(c, "fileSystemHandle"); };
  const auto item = [](HandlerContext& c) -> const std::string& { return PathParam(c, "itemId"); };
  Route("{fileSystemHandle}", {.Delete = [&a, handle](HandlerContext& c) {
          a.OpenFileSystems().Remove(handle(c));
          return Response::NoContent();
        }});
  Route("{fileSystemHandle}/items/{itemId}/children", {.Get = [&a, handle, item](HandlerContext& c) {
          Model::ListFileSystemFolderResponse response;
          response.Children = Ops::ListFileSystemFolderAsync(a, handle(c), item(c));
          return JsonAnswer(response);
        }});
  // Errors before the first event (an unknown handle, an unreadable body)
  // are plain error answers.
  Route("{fileSystemHandle}/items/{itemId}/copyToFolder", {.Post = [&a, handle, item](HandlerContext& c) {
          return ProgressStream(
              a, c,
              [&] {
                const auto request = Body<Model::CopyFileSystemItemToFolderRequest>(c);
                return a.GetFileSystem(handle(c))
                    ->BeginCopyItemToFolderAsync(item(c), request.DestFolderPath.value_or(std::string()),
                                                 c.CancellationToken);
              },
              EarlyErrors::AsAnswer);
        }});
}

}  // namespace Lampwick::Handlers
