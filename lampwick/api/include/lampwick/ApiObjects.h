#pragma once
// What the facade keeps under handles: opened backups (a file backup or an
// image backup) and their browsable contents. The objects behind them add
// their own operations; releasing the last reference releases what they
// hold of the bridge.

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
};

}  // namespace LampwickLib::FileSystem
