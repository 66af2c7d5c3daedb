#pragma once
// What the facade keeps under handles: opened backups (a file backup or an
// image backup) and their browsable contents. Each object is used by
// several requests at once and is safe for that; what it holds of the
// bridge goes with its last reference, so a copy under way or a contents
// opened from a backup outlives the handle's close.

#include <memory>
#include <string>
#include <vector>

#include "lampwick/Cancellation.h"
#include "lampwick/EventUtil.h"
#include "lampwick/StorageRecords.h"

namespace LampwickLib::Backup {

class IApiBackup {
 public:
  virtual ~IApiBackup() = default;
};

class FileBackup;
class ImageBackup;

}  // namespace LampwickLib::Backup

namespace LampwickLib::FileSystem {

class IApiFileSystem {
 public:
  virtual ~IApiFileSystem() = default;
  // The children of the item, listed before the call returns.
  virtual std::vector<Model::FolderItem> ListFolderAsync(const std::string& itemId) = 0;
  // Copies the item into the folder as the sequence is read. The folder is
  // a full Windows path (DestinationFolder.h); a path the copy cannot take
  // is refused before the sequence starts.
  virtual std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> BeginCopyItemToFolderAsync(
      const std::string& itemId, const std::string& destFolderPath, Lampwick::CancellationToken token) = 0;
};

}  // namespace LampwickLib::FileSystem
