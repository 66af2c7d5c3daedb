#include "lampwick/StorageOperations.h"

#include <unordered_set>

#include "basq/URI.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/LongTask.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/LoginInfo.h"
#include "lampwick/NetworkLoginChecker.h"
#include "lampwick/RequestChecks.h"
#include "lampwick/VolumeOperations.h"

namespace LampwickLib::Api {

using Lampwick::LogLevel;

namespace {

basq::String text(const std::string& utf8) { return basq::String(std::string_view(utf8)); }

std::unique_ptr<Ziza::WStringMap> loginsOf(const LoginList& loginInfo) {
  return LoginInfoToCore(loginInfo.value_or(std::vector<Model::NameValuePair>{}));
}

// The restore view names each item of a level once, under no more roots
// than a backup's top level holds: the folders and files a plan includes,
// far fewer than 10,000. A longer list, or an item named twice, is no
// selection the view makes; the copies would each be restored anew.
constexpr size_t kMaxSelectionRoots = 10000;

void CheckSelection(const std::vector<Model::FileRestoreSelectionEntry>& roots) {
  if (roots.size() > kMaxSelectionRoots)
    throw ApiException::InvalidRequestData("The selection has " + std::to_string(roots.size()) +
                                           " roots, more than the " + std::to_string(kMaxSelectionRoots) +
                                           " a backup holds at its top");
  std::vector<const std::vector<Model::FileRestoreSelectionEntry>*> levels{&roots};
  while (!levels.empty()) {
    const auto* level = levels.back();
    levels.pop_back();
    std::unordered_set<std::string> seen;
    for (const auto& entry : *level) {
      const std::string id = entry.ItemId.value_or(std::string());
      if (!seen.insert(id).second)
        throw ApiException::InvalidRequestData("The selection names the item " + id.substr(0, 200) + " twice");
      if (entry.ChildrenIfPartial) levels.push_back(&*entry.ChildrenIfPartial);
    }
  }
}

// Whether the storage holds a backup that is known not to be a file backup;
// a storage that cannot be read now is left for the restore to report.
bool IsImageBackupStorage(const std::string& uri, const Ziza::WStringMap& logins) {
  try {
    return !hgwy::BackupAccessor(text(uri), logins).isFileBackup();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Model::UrlDetails GetUrlDetails(Api& api, const std::string& url) {
  return api.Run("NormalizeUrl", [&] {
    auto& core = api.Core();
    const auto loginType = Api::EnumFromCore<Model::LoginTypeId>(core.getUrlLoginType(text(url)));
    const auto storageType = Api::EnumFromCore<Model::StorageTypeId>(core.getUrlStorageType(text(url)));
    const Model::StorageTypeInfo& row = api.GetStorageTypeInfo(storageType);
    Model::UrlDetails details;
    details.Normalized = core.normalizeUrl(text(url)).toUTF8();
    details.Root = core.getUrlRoot(text(url)).toUTF8();
    details.StorageType = storageType;
    details.LoginType = loginType;
    details.OauthServiceId = row.OauthServiceId;
    return details;
  });
}

Model::VerifyLoginResponse VerifyUrlLogin(Api& api, const std::string& url, const LoginList& loginInfo) {
  return api.Run("VerifyUrlLogin", [&] {
    const std::string hostBased = hgwy::UtilForCS::convertNetDriveUriToHostBased(url);
    std::optional<Model::VerifyLoginResponse> smbAnswer;
    try {
      smbAnswer = api.Run("VerifyUrlLoginViaNetworkChecker", [&] {
        return Util::NetworkLoginChecker(api.Logger())
            .VerifyLogin(hostBased, loginInfo.value_or(std::vector<Model::NameValuePair>{}));
      });
    } catch (const ApiException&) {
      // logged by the frame; the core's check decides
    }
    if (smbAnswer && !smbAnswer->LoginOk) {
      api.Log(LogLevel::Info, "Api: The SMB check could not log in. Final result: 'login incorrect'.");
      return *smbAnswer;
    }
    if (smbAnswer)
      api.Log(LogLevel::Info, "Api: The SMB check could log in. Asking Windows to double-check.");
    api.Log(LogLevel::Info, "Api: Passing login check on to ApiCore.");
    Model::VerifyLoginResponse answer;
    try {
      answer = api.Run("VerifyUrlLoginViaWindows", [&] {
        return Api::FromCore<Model::VerifyLoginResponse>(
            api.Core().verifyUrlLogin(text(hostBased), *loginsOf(loginInfo)));
      });
    } catch (const ApiException&) {
      if (smbAnswer) {
        api.Log(LogLevel::Warning, "Api: The Windows login check failed with an error. Using the result of the SMB "
                                   "check.");
        return *smbAnswer;
      }
      api.Log(LogLevel::Error, "Api: Both types of login check have failed with errors. Throwing exception from "
                               "Windows check.");
      throw;
    }
    api.Log(LogLevel::Info, answer.LoginOk ? "Api: Windows agrees that the login is correct. Accepting it."
                                           : "Api: Windows considers the login to be incorrect. Rejecting it.");
    return answer;
  });
}

bool UriExists(Api& api, const std::string& uri, const LoginList& loginInfo) {
  return api.Run("UrlExists", [&] { return api.Core().uriExists(text(uri), *loginsOf(loginInfo)); });
}

Model::BackupStorageDetails GetBackupStorageDetails(Api& api, const std::string& storageUri,
                                                    const LoginList& loginInfo) {
  return api.Run("GetBackupStorageDetails", [&] {
    Model::BackupStorageDetails details;
    details.Encrypted = api.Core().isBackupStorageEncrypted(basq::CURI(text(storageUri)), *loginsOf(loginInfo));
    return details;
  });
}

bool CheckBackupStorageEncryptionPassword(Api& api, const std::string& storageUri, const LoginList& loginInfo,
                                          const std::optional<std::string>& password) {
  return api.Run("CheckBackupStorageEncryptionPassword", [&] {
    return api.Core().checkBackupStorageEncryptionPassword(basq::CURI(text(storageUri)), *loginsOf(loginInfo),
                                                           text(password.value_or(std::string())));
  });
}

std::shared_ptr<hgwy::LongTask> BeginDetectBackupsInFolder(Api& api, const std::string& folderUri,
                                                           const std::string& alternateFolderUri,
                                                           const LoginList& loginInfo) {
  return api.Run("BeginDetectBackupsInFolder", [&] {
    return api.Core().beginDetectBackupsInFolder(text(folderUri), text(alternateFolderUri), *loginsOf(loginInfo));
  });
}

std::shared_ptr<hgwy::LongTask> BeginOauth(Api& api, const std::string& oauthServiceId) {
  return api.Run("BeginOauth", [&] { return api.Core().beginOauth(text(oauthServiceId)); });
}

std::shared_ptr<hgwy::LongTask> BeginRestoreFileBackup(Api& api, const Model::RestoreFileBackupRequest& request) {
  return api.Run("BeginRestoreFileBackup", [&] {
    const std::string storageUri = request.BackupStorageUri.value_or(std::string());
    api.Log(LogLevel::Info, "Beginning file backup restore: " + storageUri);
    if (storageUri.empty()) throw std::invalid_argument("backupStorageUri must be set");
    const std::string destination = request.DestFolderUri.value_or(std::string());
    if (destination.empty()) throw std::invalid_argument("destFolderUri must be set");
    const auto logins = loginsOf(request.BackupStorageLoginInfo);
    CheckSelection(request.SelectionRoots.value_or(std::vector<Model::FileRestoreSelectionEntry>{}));
    // As a backup handle's file routes answer an image backup.
    if (IsImageBackupStorage(storageUri, *logins)) throw ApiException::InvalidBackupType("Backup is not a file backup");
    const auto selection = api.WithRequestParseContext([&] {
      return Api::ListToCore<Ziza::FileRestoreSelectionEntryList>(
          request.SelectionRoots.value_or(std::vector<Model::FileRestoreSelectionEntry>{}));
    });
    return api.Core().beginRestoreFileBackup(basq::CURI(text(storageUri)),
                                             text(request.BackupEncryptionPassword.value_or(std::string())), *logins,
                                             basq::CURI(text(destination)), request.RestorePermissions,
                                             request.AtTime, selection);
  });
}

namespace {

// The image restores differ in their mappings only.
template <class BridgeList, class Request, class Mapping, class Begin>
std::shared_ptr<hgwy::LongTask> BeginRestoreImageBackup(Api& api, const char* logName, const std::string& what,
                                                        const Request& request,
                                                        const std::optional<std::vector<Mapping>>& mappings,
                                                        const Begin& begin) {
  api.RequireAdminRights([&] {
    Request forwarded = request;
    if (forwarded.BackupStorageUri && !forwarded.BackupStorageUri->empty())
      forwarded.BackupStorageUri = hgwy::UtilForCS::convertNetDriveUriToHostBased(*forwarded.BackupStorageUri);
    return Util::ModelUtil::ModelToJson(forwarded);
  });
  return api.Run(logName, [&] {
    const std::string storageUri = request.BackupStorageUri.value_or(std::string());
    api.Log(LogLevel::Info, "Beginning image backup " + what + " restore: " + storageUri);
    if (storageUri.empty()) throw std::invalid_argument("backupStorageUri must be set");
    const auto logins = loginsOf(request.BackupStorageLoginInfo);
    const auto list = api.WithRequestParseContext(
        [&] { return Api::ListToCore<BridgeList>(mappings.value_or(std::vector<Mapping>{})); });
    return begin(basq::CURI(text(storageUri)), text(request.BackupEncryptionPassword.value_or(std::string())), *logins,
                 text(request.RevisionId.value_or(std::string())), list);
  });
}

}  // namespace

std::shared_ptr<hgwy::LongTask> BeginRestoreImageBackupDisks(Api& api,
                                                             const Model::RestoreImageBackupDisksRequest& request) {
  return BeginRestoreImageBackup<Ziza::ImageRestoreDiskMappingList>(
      api, "BeginRestoreImageBackupDisks", "disk", request, request.DiskMappings,
      [&api](const auto&... args) { return api.Core().beginRestoreImageBackupDisks(args...); });
}

std::shared_ptr<hgwy::LongTask> BeginRestoreImageBackupVolumes(Api& api,
                                                               const Model::RestoreImageBackupVolumesRequest& request) {
  return BeginRestoreImageBackup<Ziza::ImageRestoreVolumeMappingList>(
      api, "BeginRestoreImageBackupVolumes", "volume", request, request.VolumeMappings,
      [&api](const auto&... args) { return api.Core().beginRestoreImageBackupVolumes(args...); });
}

std::shared_ptr<hgwy::LongTask> BeginCreateRescueSystem(Api& api, const Model::CreateRescueSystemRequest& request) {
  api.RequireAdminRights([&] {
    Model::CreateRescueSystemRequest forwarded = request;
    if (forwarded.CustomDriverImportFolder && !forwarded.CustomDriverImportFolder->empty())
      forwarded.CustomDriverImportFolder =
          hgwy::UtilForCS::convertNetDrivePathToHostBased(*forwarded.CustomDriverImportFolder);
    return Util::ModelUtil::ModelToJson(forwarded);
  });
  return api.Run("BeginCreateRescueSystem", [&] {
    api.Log(LogLevel::Info, "Beginning rescue system creation");
    Model::CreateRescueSystemRequest checked = request;
    if (request.MediaType == Model::RescueSystemMediaType::UsbDrive)
      checked.TargetUsbDrive = CheckTargetUsbDrive(request.TargetUsbDrive.value_or(std::string()), ListDrives(api));
    else if (request.MediaType == Model::RescueSystemMediaType::OpticalDisc &&
             request.TargetBurnDeviceId.value_or(std::string()).empty())
      throw std::invalid_argument("targetBurnDeviceId must be set");
    return api.Core().beginCreateRescueSystem(api.RequestToCore<Ziza::CreateRescueSystemRequest>(checked));
  });
}

}  // namespace LampwickLib::Api
