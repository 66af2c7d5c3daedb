#include "lampwick/OpenedBackups.h"

#include "hgwy/ApiCore.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/DestinationFolder.h"
#include "lampwick/ImageBackupRevisionFileSystem.h"
#include "lampwick/LoginInfo.h"
#include "lampwick/TaskUtil.h"

namespace LampwickLib::Backup {

using Api::ApiException;
using Lampwick::LogLevel;

FileBackup::FileBackup(std::shared_ptr<Lampwick::IApiLogger> logger, hgwy::ApiCore& core,
                       std::string storageUri, std::string encryptionPassword,
                       const std::vector<Model::NameValuePair>& loginInfo, Ziza::BackupStorageFormat storageFormat)
    : Logger(std::move(logger)),
      Core(core),
      StorageUri(std::move(storageUri)),
      EncryptionPassword(std::move(encryptionPassword)),
      Logins(Api::LoginInfoToCore(loginInfo)),
      StorageFormat(std::move(storageFormat)) {}

ImageBackup::ImageBackup(std::shared_ptr<hgwy::ImageBackup> backup, std::string encryptionPassword,
                         std::shared_ptr<Lampwick::IApiLogger> logger)
    : m_backup(std::move(backup)), m_password(std::move(encryptionPassword)), m_logger(std::move(logger)) {}

template <class F>
auto ImageBackup::Listing(const char* name, F&& body) const {
  try {
    return body();
  } catch (...) {
    const auto error = std::current_exception();
    m_logger->Log(LogLevel::Error, std::string("ImageBackup.") + name + " failed: " + Api::MessageOf(error));
    throw ApiException::FromCoreException(error, ApiException::Context::Default);
  }
}

std::vector<std::shared_ptr<hgwy::ImageBackupRevision>> ImageBackup::CoreRevisions() const {
  std::vector<std::shared_ptr<hgwy::ImageBackupRevision>> finished;
  for (const auto& revision : m_backup->getRevisions())
    if (revision->isFinished()) finished.push_back(revision);
  return finished;
}

std::shared_ptr<hgwy::ImageBackupRevision> ImageBackup::GetCoreRevision(const std::string& revisionId) const {
  std::string folderUri;
  try {
    folderUri = hgwy::UtilForCS::decodeUrlSafeId(revisionId);
  } catch (const std::exception&) {
    // An id that decodes to nothing is no revision's either.
    throw ApiException::InvalidImageBackupRevision();
  }
  for (const auto& revision : CoreRevisions())
    if (revision->getFolderUri() == folderUri) return revision;
  throw ApiException::InvalidImageBackupRevision();
}

std::vector<Model::ImageBackupRevision> ImageBackup::ListRevisions() const {
  return Listing("ListRevisions", [&] {
    std::vector<Model::ImageBackupRevision> out;
    for (const auto& revision : CoreRevisions()) {
      Model::ImageBackupRevision record;
      record.Id = hgwy::UtilForCS::encodeUrlSafeId(revision->getFolderUri());
      record.StartTime = revision->getStartTime();
      out.push_back(std::move(record));
    }
    return out;
  });
}

std::vector<Model::ImageBackupVolume> ImageBackup::ListRevisionVolumes(const std::string& revisionId) const {
  return Listing("ListRevisionVolumes", [&] {
    const auto revision = GetCoreRevision(revisionId);
    std::vector<Model::ImageBackupVolume> out;
    for (const auto& volume : revision->getVolumes()) {
      if (!volume->isComplete()) continue;
      const std::string volumeId = volume->getVolumeId().toUTF8();
      const auto details = revision->getVolumeDetails(volumeId);
      Model::ImageBackupVolume record;
      record.Id = hgwy::UtilForCS::encodeUrlSafeId(volume->getUri());
      record.VolumeId = volumeId;
      record.IsFullBackup = volume->isFullBackup();
      record.IsDiskMetaVolume = volume->isDiskMetaVolume();
      record.WasAutoAdded = volume->wasAutoAdded();
      record.DiskSignature = volume->getDiskSignature().toUTF8();
      record.DisplayLabel = details->getFriendlyDescription();
      record.Size = details->getSize();
      out.push_back(std::move(record));
    }
    return out;
  });
}

std::vector<Model::ImageBackupDisk> ImageBackup::ListRevisionDisks(const std::string& revisionId) const {
  return Listing("ListRevisionDisks", [&] {
    const auto revision = GetCoreRevision(revisionId);
    std::vector<Model::ImageBackupDisk> out;
    for (const auto& disk : revision->getDisks()) {
      Model::ImageBackupDisk record;
      record.DiskSignature = disk->getDiskSignature();
      record.DisplayLabel = disk->getDisplayLabel();
      record.Size = disk->getSize();
      record.VolumeIds.emplace();
      for (const auto& id : disk->getVolumeIds()) record.VolumeIds->push_back(id);
      out.push_back(std::move(record));
    }
    return out;
  });
}

}  // namespace LampwickLib::Backup

namespace LampwickLib::FileSystem {

using Api::ApiException;

std::vector<Model::FolderItem> FileBackupFileSystem::ListFolderAsync(const std::string& itemId) {
  const auto& b = *m_backup;
  try {
    const auto list = b.Core.listFileBackupFolder(basq::CURI(basq::String(std::string_view(b.StorageUri))),
                                                   basq::String(std::string_view(b.EncryptionPassword)), *b.Logins,
                                                   b.StorageFormat, basq::String(std::string_view(itemId)), m_atTime);
    return Api::Api::ListFromCore<Model::FolderItem>(list);
  } catch (...) {
    const auto error = std::current_exception();
    Lampwick::WriteStderrLine("FileBackupFileSystem.ListFolderAsync failed: " + Api::MessageOf(error));
    throw ApiException::FromCoreException(error, ApiException::Context::Default);
  }
}

std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> FileBackupFileSystem::BeginCopyItemToFolderAsync(
    const std::string& itemId, const std::string& destFolderPath, Lampwick::CancellationToken token) {
  const auto& b = *m_backup;
  // Refused here as an image revision's copy refuses it; the bridge reaches
  // shares as well as drives.
  const basq::CWindowsPath destination = ParseDestinationFolder(destFolderPath);
  std::shared_ptr<hgwy::LongTask> task;
  try {
    task = b.Core.beginCopyFileBackupItemToFolder(
        basq::CURI(basq::String(std::string_view(b.StorageUri))), basq::String(std::string_view(b.EncryptionPassword)),
        *b.Logins, b.StorageFormat, basq::String(std::string_view(itemId)), m_atTime, destination.toString());
  } catch (...) {
    const auto error = std::current_exception();
    Lampwick::WriteStderrLine("FileBackupFileSystem.BeginCopyItemToFolderAsync failed: " + Api::MessageOf(error));
    throw ApiException::FromCoreException(error, ApiException::Context::Default);
  }
  return Util::TaskUtil::LongTaskToProgressEvents(b.Logger, std::move(task), nullptr, std::move(token));
}

}  // namespace LampwickLib::FileSystem

namespace LampwickLib::Api {

std::string OpenBackup(Api& api, const Model::OpenBackupRequest& request) {
  return api.Run("OpenBackup", [&]() -> std::string {
    const auto loginInfo = request.BackupStorageLoginInfo.value_or(std::vector<Model::NameValuePair>{});
    const auto logins = LoginInfoToCore(loginInfo);
    const std::string uri = request.BackupStorageUri.value_or(std::string());
    const std::string password = request.BackupEncryptionPassword.value_or(std::string());
    hgwy::BackupAccessor accessor(basq::String(std::string_view(uri)), *logins);
    // A backup that the password does not open would show as empty; the
    // file-copy format is never encrypted.
    if (accessor.isFileBackup() && accessor.getStorageFormat().getValue() != "fileCopy" &&
        !api.Core().checkBackupStorageEncryptionPassword(basq::CURI(basq::String(std::string_view(uri))), *logins,
                                                         basq::String(std::string_view(password))))
      throw ApiException::InvalidRequestData(
          password.empty() ? "backupEncryptionPassword: the backup storage is encrypted and no password was given"
                           : "backupEncryptionPassword: the password does not open the backup storage");
    if (accessor.isFileBackup())
      return api.RegisterOpenBackup(std::make_shared<Backup::FileBackup>(
          api.Logger(), api.Core(), uri, password, loginInfo, accessor.getStorageFormat()));
    return api.RegisterOpenBackup(
        std::make_shared<Backup::ImageBackup>(accessor.openImageBackup(), password, api.Logger()));
  });
}

std::string OpenFileBackupContents(Api& api, const std::string& backupHandle, int64_t atTime) {
  auto backup = api.GetFileBackup(backupHandle);
  return api.RegisterOpenFileSystem(std::make_shared<FileSystem::FileBackupFileSystem>(std::move(backup), atTime));
}

std::string OpenImageBackupRevisionContents(Api& api, const std::string& backupHandle, const std::string& revisionId) {
  const auto backup = api.GetImageBackup(backupHandle);
  auto revision = backup->GetCoreRevision(revisionId);
  return api.RegisterOpenFileSystem(FileSystem::ImageBackupRevisionFileSystem::Create(
      backup->EncryptionPassword(), std::move(revision), api.Logger()));
}

std::vector<Model::FolderItem> ListFileSystemFolderAsync(Api& api, const std::string& fileSystemHandle,
                                                         const std::string& itemId) {
  return api.GetFileSystem(fileSystemHandle)->ListFolderAsync(itemId);
}

}  // namespace LampwickLib::Api
