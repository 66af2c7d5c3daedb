#pragma once
// The data of applications as small virtual file systems: each shows one
// real folder of the user's profile (some volatile files left out) under a
// stable virtual root "|$<word>|/", so a backup stores it under a path that
// does not depend on the user name or where the application keeps it.
//
// The discovery constructor (given the real file system) finds the folder
// of the user whose process runs it and never fails: a missing application
// gives an empty root, an error an empty root and one error log line. The
// rebuild constructor takes a root built before and checks nothing.

#include <functional>

#include "basq/Map.h"
#include "strx/VirtualFileSystem.h"

namespace strx {

// The common shape: one root, shared by copies.
class CAppDataFileSystem : public CVirtualFileSystem {
 public:
  CAppDataFileSystem(IBackupFileSystem* realFileSystem, IVirtualFolder* root)
      : CVirtualFileSystem(realFileSystem), m_root(root) {}
  basq::P<IVirtualFolder> getRoot() override { return m_root; }

 protected:
  explicit CAppDataFileSystem(IBackupFileSystem* realFileSystem) : CVirtualFileSystem(realFileSystem) {}
  // Mounts folder (when it exists) at rootLiteral; every error is logged
  // under errorMessage. The root is an empty folder when nothing mounts.
  // A null set excludes nothing.
  void discover(const basq::String& rootLiteral, const std::function<CNativePath()>& findFolder,
                const basq::TSet<basq::String>* excludedRealPaths, const basq::TSet<basq::String>* excludedNamePatterns,
                const basq::String& errorMessage, const std::function<void(const CNativePath&, basq::TSet<basq::String>&)>&
                                                      addExcludedRealPaths = nullptr);

  basq::P<IVirtualFolder> m_root;
};

#define STRX_APPDATA_FILESYSTEM(Class)                                                                  \
  class Class : public CAppDataFileSystem {                                                             \
   public:                                                                                              \
    explicit Class(IBackupFileSystem* realFileSystem);                                                  \
    Class(IBackupFileSystem* realFileSystem, IVirtualFolder* root) : CAppDataFileSystem(realFileSystem, root) {} \
  };

STRX_APPDATA_FILESYSTEM(CChromeFileSystem)
STRX_APPDATA_FILESYSTEM(CFavoritesFileSystem)
STRX_APPDATA_FILESYSTEM(CFirefoxFileSystem)
STRX_APPDATA_FILESYSTEM(CMicrosoftEdgeFileSystem)
STRX_APPDATA_FILESYSTEM(CThunderbirdFileSystem)
STRX_APPDATA_FILESYSTEM(CWindowsCommunicationsAppsFileSystem)
#undef STRX_APPDATA_FILESYSTEM

class CKnownFolderFileSystem : public CAppDataFileSystem {
 public:
  // Root "|$" + name + "|/" over the known folder (a "{...}" ID).
  CKnownFolderFileSystem(const basq::String& name, const basq::String& knownFolderID,
                         IBackupFileSystem* realFileSystem);
  CKnownFolderFileSystem(IBackupFileSystem* realFileSystem, IVirtualFolder* root)
      : CAppDataFileSystem(realFileSystem, root) {}
};

class CWindowsContactsFileSystem : public CKnownFolderFileSystem {
 public:
  // The user's contacts.
  static const char16_t* const KnownFolderID;
  explicit CWindowsContactsFileSystem(IBackupFileSystem* realFileSystem)
      : CKnownFolderFileSystem(u"windows-contacts", KnownFolderID, realFileSystem) {}
  CWindowsContactsFileSystem(IBackupFileSystem* realFileSystem, IVirtualFolder* root)
      : CKnownFolderFileSystem(realFileSystem, root) {}
};

}  // namespace strx
