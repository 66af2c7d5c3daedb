#pragma once
// The files inside one revision of an image backup, browsable and copied
// out to a local folder without a restore. The root lists the revision's
// volumes; below each is the file system inside the backed-up volume.
//
// Item ids: the URL-safe id of volume URI + "|" + the path inside the
// volume ("/" for its root, else without leading or trailing "/"); "root"
// is the tree's root.
//
// Names come from the backed-up data and may be crafted: a copy checks each
// one before it becomes a local path and refuses "", ".", "..", names with
// "/", "\", ":" or control characters (an error-log entry; the item is
// skipped, the copy goes on). Nothing at the destination is followed as a
// link: folders are walked and files created without following one, and
// only a regular file is replaced.
//
// Any thread; listings and copies may run at once. Holds the bridge's
// revision itself, so it outlives the release of its image backup.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basq/Mutex.h"
#include "lampwick/ApiFileSystem.h"
#include "lampwick/ApiLogger.h"
#include "lampwick/VolumeBackupContents.h"

namespace hgwy {
class ImageBackupRevision;
class ImageBackupVolume;
}  // namespace hgwy

namespace LampwickLib::FileSystem {

class ImageBackupRevisionFileSystem : public IApiFileSystem,
                                      public std::enable_shared_from_this<ImageBackupRevisionFileSystem> {
 public:
  using VolumeBackupContents = lampwickLib::FileSystem::VolumeBackupContents;
  // Opens a volume's contents; a failure is the volume's being unavailable.
  using ContentsOpener =
      std::function<std::shared_ptr<VolumeBackupContents>(const std::shared_ptr<hgwy::ImageBackupVolume>& volume)>;

  struct ItemIdComponents {
    std::string VolumeUri;
    std::string PathInVolume;
  };

  // Pieces of up to 1 MiB with a progress record after each: bounded memory, progress that moves.
  static constexpr size_t kCopyBufferSize = 1048576;

  // openContents replaces the opening of the volume's data with the
  // password (for tests).
  static std::shared_ptr<ImageBackupRevisionFileSystem> Create(std::string encryptionPassword,
                                                               std::shared_ptr<hgwy::ImageBackupRevision> revision,
                                                               std::shared_ptr<Lampwick::IApiLogger> logger,
                                                               ContentsOpener openContents = nullptr);

  std::vector<Model::FolderItem> ListFolderAsync(const std::string& itemId) override;
  std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> BeginCopyItemToFolderAsync(
      const std::string& itemId, const std::string& destFolderPath, Lampwick::CancellationToken token) override;

  static std::string MakeItemId(const std::string& volumeUri, const std::string& pathInVolume);
  // A plain error (no API error) for an id without "|".
  static ItemIdComponents DecodeItemId(const std::string& itemId);
  // "/" and "\" become "_", ":" goes.
  static std::string MakeValidLocalFileName(std::string name);
  // Why the name may not become a local path's component; none when it may.
  static std::optional<std::string> RefusedLocalName(const std::string& name);

  // The volume's contents, opened once (also a failure, as none).
  std::shared_ptr<VolumeBackupContents> GetVolumeContents(const std::string& volumeUri);
  std::string FriendlyVolumeDescription(const hgwy::ImageBackupVolume& volume) const;
  Lampwick::IApiLogger& Logger() const { return *m_logger; }

 private:
  ImageBackupRevisionFileSystem(std::string encryptionPassword, std::shared_ptr<hgwy::ImageBackupRevision> revision,
                                std::shared_ptr<Lampwick::IApiLogger> logger, ContentsOpener openContents);
  std::vector<Model::FolderItem> ListRoots() const;
  std::vector<Model::FolderItem> ListInVolume(const std::string& volumeUri, const std::string& path);

  const std::string m_password;
  const std::shared_ptr<hgwy::ImageBackupRevision> m_revision;
  const std::vector<std::shared_ptr<hgwy::ImageBackupVolume>> m_volumes;  // all of the revision's, in its order
  const std::shared_ptr<Lampwick::IApiLogger> m_logger;
  const ContentsOpener m_openContents;
  basq::CMutex m_cacheMutex;
  std::map<std::string, std::shared_ptr<VolumeBackupContents>> m_contents
      GUARDED_BY(m_cacheMutex);  // by volume URI; null: unavailable
};

}  // namespace LampwickLib::FileSystem
