#pragma once
// Backups opened for browsing (a file backup or an image backup) and the
// browsable contents of a file backup at a point in time, with the facade's
// operations that open, look up and list them. Immutable after
// construction; any thread. An image revision's contents hold the bridge's
// revision themselves, so closing the backup's handle leaves them usable.

#include <memory>
#include <string>
#include <vector>

#include "hgwy/Enums.h"
#include "hgwy/Lists.h"
#include "lampwick/Api.h"
#include "lampwick/ApiFileSystem.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StorageRecords.h"

namespace hgwy {
class ImageBackup;
class ImageBackupRevision;
}  // namespace hgwy

namespace LampwickLib::Backup {

class FileBackup : public IApiBackup {
 public:
  // The core is the facade's, which outlives every handle.
  FileBackup(std::shared_ptr<Lampwick::IApiLogger> logger, hgwy::ApiCore& core, std::string storageUri,
             std::string encryptionPassword, const std::vector<Model::NameValuePair>& loginInfo,
             Ziza::BackupStorageFormat storageFormat);

  const std::shared_ptr<Lampwick::IApiLogger> Logger;
  hgwy::ApiCore& Core;
  const std::string StorageUri;
  const std::string EncryptionPassword;
  const std::unique_ptr<Ziza::WStringMap> Logins;
  const Ziza::BackupStorageFormat StorageFormat;
};

class ImageBackup : public IApiBackup {
 public:
  ImageBackup(std::shared_ptr<hgwy::ImageBackup> backup, std::string encryptionPassword,
              std::shared_ptr<Lampwick::IApiLogger> logger);

  // The finished revisions in the bridge's order, each with the URL-safe id
  // of its folder URI.
  std::vector<Model::ImageBackupRevision> ListRevisions() const;
  std::vector<Model::ImageBackupVolume> ListRevisionVolumes(const std::string& revisionId) const;
  std::vector<Model::ImageBackupDisk> ListRevisionDisks(const std::string& revisionId) const;
  // invalidImageBackupRevision unless the id is that of a finished
  // revision's folder URI, compared exactly.
  std::shared_ptr<hgwy::ImageBackupRevision> GetCoreRevision(const std::string& revisionId) const;

  const std::string& EncryptionPassword() const { return m_password; }
  const std::shared_ptr<Lampwick::IApiLogger>& Logger() const { return m_logger; }

 private:
  std::vector<std::shared_ptr<hgwy::ImageBackupRevision>> CoreRevisions() const;
  template <class F>
  auto Listing(const char* name, F&& body) const;

  std::shared_ptr<hgwy::ImageBackup> m_backup;
  std::string m_password;
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
};

}  // namespace LampwickLib::Backup

namespace LampwickLib::FileSystem {

// The file backup's contents at one point in time (seconds since 1970),
// listed and copied by the bridge.
class FileBackupFileSystem : public IApiFileSystem {
 public:
  FileBackupFileSystem(std::shared_ptr<Backup::FileBackup> backup, int64_t atTime)
      : m_backup(std::move(backup)), m_atTime(atTime) {}
  std::vector<Model::FolderItem> ListFolderAsync(const std::string& itemId) override;
  std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> BeginCopyItemToFolderAsync(
      const std::string& itemId, const std::string& destFolderPath, Lampwick::CancellationToken token) override;

 private:
  std::shared_ptr<Backup::FileBackup> m_backup;
  int64_t m_atTime;
};

}  // namespace LampwickLib::FileSystem

namespace LampwickLib::Api {

// The new backup handle.
std::string OpenBackup(Api& api, const Model::OpenBackupRequest& request);
// The new file-system handles.
std::string OpenFileBackupContents(Api& api, const std::string& backupHandle, int64_t atTime);
std::string OpenImageBackupRevisionContents(Api& api, const std::string& backupHandle, const std::string& revisionId);
std::vector<Model::FolderItem> ListFileSystemFolderAsync(Api& api, const std::string& fileSystemHandle,
                                                         const std::string& itemId);

}  // namespace LampwickLib::Api
