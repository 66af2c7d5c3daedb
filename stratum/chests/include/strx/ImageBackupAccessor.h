#pragma once
// The handle through which a chest hands out an image backup: its file
// system, backup folder and format, and an owner kept alive with it. Made
// only for a folder that holds an image backup of that format (or nothing
// yet, when the storage properties are written for it). Reading and
// writing the revisions is the image backup's, not part of this build.

#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

namespace strx {

class CImageBackupAccessor : public basq::CBase, public virtual basq::IBase {
 public:
  // The folder check's failure passes; no accessor results.
  CImageBackupAccessor(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder, BackupFormat format,
                       basq::IBase* owner);

  basq::P<basq::IFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::CURI getBackupFolderURI() const { return m_backupFolder; }
  BackupFormat getBackupFormat() const { return m_format; }

 private:
  const basq::P<basq::IFileSystem> m_fileSystem;
  const basq::CURI m_backupFolder;
  const BackupFormat m_format;
  const basq::P<basq::IBase> m_owner;
};

}  // namespace strx
