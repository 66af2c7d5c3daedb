#pragma once
// The backup location of a plan on a file system: a backup folder of a
// given name inside a parent folder. The parent is kept twice: as a volume
// with a locator on it (found again when the volume moves to another drive
// letter) and as the locator it resolved to last.
//
// Thread-safe: the fields are read and changed under the location's lock.

#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "strx/StorageInterfaces.h"
#include "strx/VolumeBasedURI.h"

namespace strx {

class CFileSystemBackupLocation : public basq::CBase, public virtual IBackupLocation {
 public:
  // An empty location.
  CFileSystemBackupLocation() = default;
  // CBadPathError when subFolderName is not one plain name ("", ".", ".."
  // or a name with a separator would put the backup folder elsewhere).
  CFileSystemBackupLocation(const basq::String& subFolderName, const CVolumeBasedURI& dynamicParentFolderURI,
                            const basq::CURI& staticParentFolderURI);
  // An independent location with the same data.
  CFileSystemBackupLocation(const CFileSystemBackupLocation& o);
  CFileSystemBackupLocation& operator=(const CFileSystemBackupLocation& o);

  basq::String getSubFolderName() const;
  basq::CURI getStaticParentFolderURI() const;
  CVolumeBasedURI getDynamicParentFolderURI() const;
  // The parent's locator with the sub-folder name appended.
  basq::CURI getBackupFolderURI() const;

  // Refreshes the parent from its volume. A storage-lost error (code 1)
  // for the backup folder when that fails.
  void updateParentFolder(basq::IFileSystem* fileSystem);
  // Resolves the volume-based parent anew when its volume is present; keeps
  // the last locator otherwise. Reports success.
  bool tryUpdateParentFolder();

  bool isEqual(IBackupLocation* other) const override;
  basq::String getDescription() const override;
  basq::String getLocationIDString() const override;
  basq::P<IBackupLocation> cloneLocation() const override;

 private:
  bool tryUpdateParentFolderLocked();

  mutable basq::CMutex m_lock;
  basq::String m_subFolderName;
  CVolumeBasedURI m_dynamicParentFolderURI;
  basq::CURI m_staticParentFolderURI;
};

}  // namespace strx
