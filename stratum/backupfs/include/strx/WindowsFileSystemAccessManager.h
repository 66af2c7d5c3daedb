#pragma once
// Repairs access to a folder tree for the service: every file and folder
// becomes the service user's with read and write (and search, for folders)
// for that user. Group and other bits are never widened, and links are
// never followed: a backup drive may hold a link to a system folder.

#include <cstdint>

#include "basq/Path.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CWindowsFileSystemAccessManager {
 public:
  // The key under which the Windows form keeps what it changed; kept for
  // its callers, unused here.
  static basq::String getDefaultRegKeyPath();
  explicit CWindowsFileSystemAccessManager(const basq::String& regKeyPath);

  // Grants access on the folder and `depth` levels below it (-1: all),
  // stopping at a valid deadline. Returns how many entries were changed.
  int64_t forceGrantFolderAccess(const basq::TPathImpl<basq::CWindowsPathTraits>& folder, int depth,
                                 const basq::CTime& deadline);
  // Revokes the rights recorded for the user (a SID). The grants here
  // change owners and owner bits only and record nothing, so there is
  // nothing to revoke; an empty key path is still a CError.
  void undoChangesForUser(const basq::String& sid);

 private:
  basq::String m_regKeyPath;
};

}  // namespace strx
