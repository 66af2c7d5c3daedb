#pragma once
// The restore thread of file backups: restores files and folders of a
// data-based or a file-copy backup into a destination folder. It picks
// the restorer by the chest's format and, for data-based backups, whether
// everything is restored or what the selection tree lists.

#include "basq/FileSystem.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "reliq/Cipher.h"
#include "strx/BackupItem.h"
#include "strx/RestoreThread.h"

namespace strx {

class CFileBasedRestoreThread : public CRestoreThreadBase {
 public:
  // selectionBaseItem null: everything. ignoreStartTime: folder revisions
  // dated at or after it are left out; invalid sets no limit. cipher: of
  // the folder paths in the names of the folder index files.
  CFileBasedRestoreThread(IBackupChest* chest, const WindowsPath& controlFolder, basq::IFileSystem* destFileSystem,
                          const basq::CURI& destFolderURI, CBackupItem* selectionBaseItem, bool restorePermissions,
                          reliq::ICipher* cipher, const basq::CTime& ignoreStartTime,
                          const basq::String& controlServerNameSuffix, bool includeUnlistedItems,
                          int64_t admittedUID = -1);

  // The restorer this thread's run uses; public for the tests of the choice.
  basq::P<IRestorer> createRestorer(CRestoreLogWriter* log) override;

 private:
  basq::P<basq::IFileSystem> m_destFileSystem;
  basq::CURI m_destFolderURI;
  basq::CTime m_ignoreStartTime;
  basq::P<CBackupItem> m_selectionBaseItem;
  basq::P<reliq::ICipher> m_cipher;
  bool m_restorePermissions;
  bool m_includeUnlistedItems;
};

}  // namespace strx
