#pragma once
// The facade's operations on storage URLs and backup storages: details,
// logins, encryption, detection of backups, OAuth sign-in, the file and
// image restores and rescue media. Each runs in the facade's operation frame.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lampwick/Api.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/StorageRecords.h"

namespace hgwy {
class LongTask;
}

namespace LampwickLib::Api {

using LoginList = std::optional<std::vector<Model::NameValuePair>>;

// invalidStorageType for a URL of a storage type the facade has no row of.
Model::UrlDetails GetUrlDetails(Api& api, const std::string& url);
// The core's check of the login (the network-share check of its own is not
// here yet, so it has no answer for any URL).
Model::VerifyLoginResponse VerifyUrlLogin(Api& api, const std::string& url, const LoginList& loginInfo);
bool UriExists(Api& api, const std::string& uri, const LoginList& loginInfo);
Model::BackupStorageDetails GetBackupStorageDetails(Api& api, const std::string& storageUri,
                                                    const LoginList& loginInfo);
bool CheckBackupStorageEncryptionPassword(Api& api, const std::string& storageUri, const LoginList& loginInfo,
                                          const std::optional<std::string>& password);
std::shared_ptr<hgwy::LongTask> BeginDetectBackupsInFolder(Api& api, const std::string& folderUri,
                                                           const std::string& alternateFolderUri,
                                                           const LoginList& loginInfo);
std::shared_ptr<hgwy::LongTask> BeginOauth(Api& api, const std::string& oauthServiceId);
std::shared_ptr<hgwy::LongTask> BeginRestoreFileBackup(Api& api, const Model::RestoreFileBackupRequest& request);
// Administrator operations: the helper gets the request with the storage
// URI in host-based form (a mapped drive is the user's, not the helper's).
std::shared_ptr<hgwy::LongTask> BeginRestoreImageBackupDisks(Api& api,
                                                             const Model::RestoreImageBackupDisksRequest& request);
std::shared_ptr<hgwy::LongTask> BeginRestoreImageBackupVolumes(Api& api,
                                                               const Model::RestoreImageBackupVolumesRequest& request);
// An administrator operation. A USB medium needs a removable drive's
// letter: the medium writer cleans the whole disk behind it.
std::shared_ptr<hgwy::LongTask> BeginCreateRescueSystem(Api& api, const Model::CreateRescueSystemRequest& request);

}  // namespace LampwickLib::Api
