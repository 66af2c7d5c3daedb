#pragma once
// Backups opened by their location for the API program: what kind of backup
// lies there and, for image backups, their revisions, each revision's disks
// and volumes, and a volume's data as a stream or copied into a file.
//
// The API program holds these objects through shared pointers and may call
// one object from several request threads at once: each object builds what
// it reads lazily (the format, its lists, a revision's storage system info)
// once, under its own mutex, and hands out the same values after. Engine
// errors pass unchanged.

#include <list>
#include <memory>
#include <string>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "basq/ThreadSafety.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "hgwy/BackupRecords.h"
#include "hgwy/Enums.h"
#include "hgwy/Lists.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/StorageSystemInfo.h"

namespace hgwy {

class NativeInStream;
class ImageBackupRevision;

class ImageBackupVolume {
 public:
  ImageBackupVolume(const strx::CImageBackupRevisionVolumeInfo& volume, basq::IFileSystem* fileSystem,
                    int backupFormat, const basq::String& diskSignature);

  const basq::String& getVolumeId() const { return m_volumeId; }
  const std::string& getUri() const { return m_uriText; }
  // The one disk the volume lies on; empty when it spans several or the
  // revision does not say.
  const basq::String& getDiskSignature() const { return m_diskSignature; }
  bool isFullBackup() const { return m_fullBackup; }
  bool isComplete() const { return m_complete; }
  bool isDiskMetaVolume() const { return m_diskMetaVolume; }
  bool wasAutoAdded() const { return m_autoAdded; }

  // The volume's bytes as they were at backup time; the password is for
  // encrypted backups (empty otherwise).
  std::shared_ptr<NativeInStream> openStream(const basq::String& password);
  // All of them into the file (made or emptied); a failure leaves the part
  // written.
  void copyDataToFile(const basq::TPathImpl<basq::CWindowsPathTraits>& file, const basq::String& password);

 private:
  basq::P<basq::IInStream> openData(const basq::String& password);

  basq::P<basq::IFileSystem> m_fileSystem;
  int m_backupFormat;
  basq::CURI m_folder;
  std::string m_uriText;
  basq::String m_volumeId;
  bool m_fullBackup, m_complete, m_diskMetaVolume, m_autoAdded;
  basq::String m_diskSignature;
};

class ImageBackupRevision {
 public:
  class VolumeDetails {
   public:
    VolumeDetails(std::string description, int64_t size, std::string filesystem)
        : m_description(std::move(description)), m_size(size), m_filesystem(std::move(filesystem)) {}
    const std::string& getFriendlyDescription() const { return m_description; }
    // -1 and empty when the revision does not say.
    int64_t getSize() const { return m_size; }
    const std::string& getFilesystem() const { return m_filesystem; }

   private:
    std::string m_description;
    int64_t m_size;
    std::string m_filesystem;
  };

  ImageBackupRevision(strx::CImageBackupRevisionInfo* revision, basq::IFileSystem* fileSystem, int backupFormat);
  ~ImageBackupRevision();

  const basq::String& getRevisionId() const { return m_revisionId; }
  const std::string& getFolderUri() const { return m_folderUriText; }
  // Whole seconds since 1970, 0 when unknown.
  int64_t getStartTime() const { return m_startTime; }
  bool isFinished();
  static basq::String folderUriToRevisionId(const std::string& folderUri);
  // Fails on a text that is no short id.
  static std::string revisionIdToFolderUri(const basq::String& revisionId);

  // Null when the revision's description of the machine cannot be read (it
  // is tried once).
  basq::P<strx::CStorageSystemInfo> getStorageSystemInfo();
  std::list<std::shared_ptr<ImageBackupVolume>> getVolumes();
  std::shared_ptr<ImageBackupVolume> tryFindVolumeByVolumeId(const basq::String& volumeId);
  // A volume id not in the revision is a CError.
  std::string getFriendlyVolumeDescription(const std::string& volumeId);
  std::shared_ptr<VolumeDetails> getVolumeDetails(const std::string& volumeId);
  // The disks that carry a volume of the revision, by signature; a volume
  // spanning disks is listed under each.
  std::list<std::shared_ptr<Ziza::ImageBackupDisk>> getDisks();

 private:
  basq::P<strx::CStorageSystemInfo> storageSystemInfoLocked() REQUIRES(m_mutex);
  basq::P<strx::CImageBackupRevisionVolumeInfo> volumeInfoLocked(const basq::String& volumeId) REQUIRES(m_mutex);
  void buildVolumesLocked() REQUIRES(m_mutex);

  basq::P<basq::IFileSystem> m_fileSystem;
  int m_backupFormat;
  std::string m_folderUriText;
  basq::String m_revisionId;
  int64_t m_startTime;
  basq::CMutex m_mutex;
  // The engine's revision reads its folder on first use and is not
  // synchronised itself: it is touched only under m_mutex.
  basq::P<strx::CImageBackupRevisionInfo> m_revision GUARDED_BY(m_mutex);
  bool m_storageSystemInfoTried GUARDED_BY(m_mutex) = false;
  basq::P<strx::CStorageSystemInfo> m_storageSystemInfo GUARDED_BY(m_mutex);
  std::list<std::shared_ptr<ImageBackupVolume>> m_volumes GUARDED_BY(m_mutex);
  std::list<std::shared_ptr<Ziza::ImageBackupDisk>> m_disks GUARDED_BY(m_mutex);
};

class ImageBackup {
 public:
  ImageBackup(strx::CImageBackupInfo* info, basq::IFileSystem* fileSystem, int backupFormat);
  ~ImageBackup();

  // Oldest start first.
  const std::list<std::shared_ptr<ImageBackupRevision>>& getRevisions() const { return m_revisions; }
  const std::string& getStorageUri() const { return m_storageUri; }
  basq::P<strx::CImageBackupInfo> getCoreInfo() const { return m_info; }
  // The ids of the volumes some revision holds not auto-added, once read.
  std::list<std::string> getNonAutoAddedVolumeIds();
  std::shared_ptr<ImageBackupRevision> tryFindRevisionWithId(const basq::String& revisionId) const;

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  int m_backupFormat;
  basq::P<strx::CImageBackupInfo> m_info;
  std::string m_storageUri;
  std::list<std::shared_ptr<ImageBackupRevision>> m_revisions;
  basq::CMutex m_mutex;
  bool m_nonAutoAddedRead GUARDED_BY(m_mutex) = false;
  std::list<std::string> m_nonAutoAddedVolumeIds GUARDED_BY(m_mutex);
};

class BackupAccessor {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // The logins of the map are stored for the root of the URI.
  BackupAccessor(const basq::String& uri, const Ziza::WStringMap& logins);
  // A given storage format (other than unspecified) is taken as it is: the
  // storage is not read to find it.
  BackupAccessor(const basq::String& uri, const Ziza::WStringMap& logins, const Ziza::BackupStorageFormat& format);
  // With the logins stored in a plan's control folder.
  BackupAccessor(const basq::String& uri, const WindowsPath& controlFolder, const Ziza::BackupStorageFormat& format);

  // These find the format on first need; a storage without a recognisable
  // backup is a CError, and the next call looks again.
  int getBackupFormat();
  Ziza::BackupPlanType getPlanType();
  Ziza::BackupStorageFormat getStorageFormat();
  bool isFileBackup();
  bool isImageBackup();

  basq::P<basq::IFileSystem> getFileSystem() const { return m_fileSystem; }
  std::shared_ptr<ImageBackup> openImageBackup();

 private:
  void setUp(const basq::String& uri, basq::IFileSystemLoginManager* logins, const Ziza::BackupStorageFormat* format);
  void detectLocked() REQUIRES(m_mutex);
  void setFormatLocked(int backupFormat) REQUIRES(m_mutex);

  basq::CURI m_location;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CMutex m_mutex;
  Ziza::BackupStorageFormat m_storageFormat GUARDED_BY(m_mutex);
  int m_backupFormat GUARDED_BY(m_mutex) = -1;
  Ziza::BackupPlanType m_planType GUARDED_BY(m_mutex);
  bool m_detected GUARDED_BY(m_mutex) = false;
};

}  // namespace hgwy
