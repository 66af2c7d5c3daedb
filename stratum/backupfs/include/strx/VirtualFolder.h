#pragma once
// The virtual folder tree: folders made up by the engine, files that stand
// for real files, and mount points that show a real folder's content,
// recursively, with exclusions. Every node knows the root of its tree; the
// root hands out the temporary volume ID that all nodes of the tree share.
//
// Nodes are used from one thread at a time.

#include <vector>

#include "basq/Map.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CVirtualFolder;
class CVirtualMountPoint;

class CVirtualFileObject : public basq::CBase, public virtual IBackupFileInfo {
 public:
  ~CVirtualFileObject() override = default;
  virtual basq::P<IFileStreamManager> createStreamManager(bool followSymLinks) = 0;
  virtual basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) = 0;
  virtual basq::P<IVirtualFileObjectFactory> createFactory() = 0;

  // The child of that backup-form name; null when there is none.
  virtual basq::P<CVirtualFileObject> findChild(const basq::String&) { return nullptr; }
  // The children, by name.
  virtual std::vector<basq::P<CVirtualFileObject>> listChildren() { return {}; }
  // The node that stands for a real path at or below this one; null when
  // there is none.
  virtual basq::P<CVirtualFileObject> findNodeByRealPath(const CBackupPath&) { return nullptr; }

  basq::String getBackupName() const override { return m_backupPath.getName(); }
  CBackupPath getBackupPath() const override { return m_backupPath; }
  CUniversalPath getSymLinkTargetUniversalPath() const override { return m_symLinkTarget; }
  IVirtualFolder* getRootFolder() const { return m_root; }

  int64_t getSize() override { return real().getSize(); }
  SymLinkType getSymLinkType() override { return real().getSymLinkType(); }
  SymLinkFlavor getSymLinkFlavor() override { return real().getSymLinkFlavor(); }
  basq::String getSymLinkTargetPath() override { return real().getSymLinkTargetPath(); }
  basq::CTime getCreatedTime() override { return real().getCreatedTime(); }
  basq::CTime getDataModifiedTime() override { return real().getDataModifiedTime(); }
  basq::CTime getMetaModifiedTime() override { return real().getMetaModifiedTime(); }
  basq::CTime getAccessedTime() override { return real().getAccessedTime(); }
  int64_t tryGetID() override { return m_id; }
  int64_t tryGetVolumeID() override { return m_temporaryVolumeID; }
  bool isHidden() override { return real().isHidden(); }
  bool isReadOnly() override { return real().isReadOnly(); }
  bool isSystem() override { return real().isSystem(); }
  bool isArchive() override { return real().isArchive(); }
  bool isIndexable() override { return real().isIndexable(); }
  bool isCompressed() override { return real().isCompressed(); }
  bool isEncrypted() override { return real().isEncrypted(); }
  bool isSparse() override { return real().isSparse(); }
  bool isHardLinked() override { return real().isHardLinked(); }
  int64_t getHardLinkCount() override { return real().getHardLinkCount(); }
  bool hasWindowsInfo() override { return real().hasWindowsInfo(); }
  uint32_t getWindowsAttributes() override { return real().getWindowsAttributes(); }
  bool hasUnixInfo() override { return real().hasUnixInfo(); }
  uint64_t getUnixMode() override { return real().getUnixMode(); }
  int64_t getUnixOwner() override { return real().getUnixOwner(); }
  int64_t getUnixGroup() override { return real().getUnixGroup(); }
  uint32_t getCachedInfoMask() override { return m_realFileInfo ? real().getCachedInfoMask() : 0; }

 protected:
  CVirtualFileObject() = default;
  // A node below parent, at path.
  CVirtualFileObject(const CVirtualFileObject& parent, const CBackupPath& path);
  explicit CVirtualFileObject(const CBackupPath& path) : m_backupPath(path) {}

  virtual basq::P<basq::IFileInfoBase> retrieveRealFileInfo() = 0;
  // Makes this node the root of a new tree.
  void becomeRoot(IVirtualFolder* self);
  void setRealFileInfo(basq::IFileInfoBase* info) { m_realFileInfo = info; }

  CBackupPath m_backupPath;
  CUniversalPath m_symLinkTarget;
  int64_t m_id = -1;
  int64_t m_temporaryVolumeID = -1;

 private:
  basq::IFileInfoBase& real();
  basq::P<basq::IFileInfoBase> m_realFileInfo;
  IVirtualFolder* m_root = nullptr;
};

// What both kinds of virtual folder answer the same way.
class CVirtualFolderNode : public CVirtualFileObject, public virtual IVirtualFolder {
 public:
  Type getType() override { return typeFolder; }
  basq::P<basq::ITEnum<basq::P<CVirtualFileObject>>> getIEnum() const override;
  // A path at or below this folder, or relative to it.
  basq::P<CVirtualFileObject> find(const CUniversalPath& path) override;
  basq::P<CVirtualFileObject> findByRealPath(const CUniversalPath& realPath) override;
  CBackupPath findVirtualBackupPath(const CUniversalPath& realPath, basq::IFileInfoBase::Type* type) override;
  basq::P<IFileStreamManager> createStreamManager(bool) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override;
  basq::P<IVirtualFileObjectFactory> createFactory() override = 0;

  using CVirtualFileObject::CVirtualFileObject;
};

class CVirtualFile : public CVirtualFileObject {
 public:
  CVirtualFile(const CVirtualFileObject& parent, const CBackupPath& path, IBackupFileSystem* fileSystem,
               const CBackupPath& realBackupPath);

  Type getType() override { return typeFile; }
  basq::P<IFileStreamManager> createStreamManager(bool followSymLinks) override;
  basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) override;
  basq::P<IVirtualFileObjectFactory> createFactory() override;
  basq::P<CVirtualFileObject> findNodeByRealPath(const CBackupPath& realPath) override;
  const CBackupPath& getRealBackupPath() const { return m_realBackupPath; }

 protected:
  basq::P<basq::IFileInfoBase> retrieveRealFileInfo() override;

  basq::P<IBackupFileSystem> m_fileSystem;
  CBackupPath m_realBackupPath;
};

class CVirtualFolder : public CVirtualFolderNode {
 public:
  using ChildMap = basq::TMap<basq::String, basq::P<CVirtualFileObject>>;

  // A new root folder with a new, empty children map.
  explicit CVirtualFolder(const CBackupPath& path);
  // A copy shares the children map.
  CVirtualFolder(const CVirtualFolder& o) = default;

  // The names are backup-path components of this folder's path type; a
  // name already taken is replaced.
  basq::P<CVirtualFolder> newFolder(const basq::String& name);
  basq::P<CVirtualFile> newFile(const basq::String& name, IBackupFileSystem* fileSystem,
                                const CBackupPath& realBackupPath);
  basq::P<CVirtualMountPoint> newMountPoint(const basq::String& name, IBackupFileSystem* fileSystem,
                                            const CBackupPath& realBackupPath,
                                            const basq::TSet<basq::String>* excludedRealPaths,
                                            const basq::TSet<basq::String>* excludedNamePatterns);

  // False when no child has the name. Copies of this folder lose it too.
  bool removeChild(const basq::String& name);

  basq::P<CVirtualFileObject> findChild(const basq::String& name) override;
  std::vector<basq::P<CVirtualFileObject>> listChildren() override;
  basq::P<CVirtualFileObject> findNodeByRealPath(const CBackupPath& realPath) override;
  basq::P<IVirtualFileObjectFactory> createFactory() override;

 protected:
  CVirtualFolder(const CVirtualFileObject& parent, const CBackupPath& path);
  basq::P<basq::IFileInfoBase> retrieveRealFileInfo() override;
  void onThisIsRoot() { becomeRoot(this); }

 private:
  basq::P<ChildMap> m_children;
};

class CVirtualMountPoint : public CVirtualFolderNode {
 public:
  // A root mount point: the real folder's content shows at path. Entries
  // whose backup path text is one of excludedRealPaths, or whose lower-cased
  // name matches one of excludedNamePatterns ("*" and "?"), are left out.
  // Either set may be null; both are counted objects, shared, not copied.
  CVirtualMountPoint(const CBackupPath& path, IBackupFileSystem* fileSystem, const CBackupPath& realBackupPath,
                     const basq::TSet<basq::String>* excludedRealPaths,
                     const basq::TSet<basq::String>* excludedNamePatterns);
  // The same below parent.
  CVirtualMountPoint(const CVirtualFileObject& parent, const CBackupPath& path, IBackupFileSystem* fileSystem,
                     const CBackupPath& realBackupPath, const basq::TSet<basq::String>* excludedRealPaths,
                     const basq::TSet<basq::String>* excludedNamePatterns);

  basq::P<CVirtualFileObject> findChild(const basq::String& name) override;
  std::vector<basq::P<CVirtualFileObject>> listChildren() override;
  basq::P<CVirtualFileObject> findNodeByRealPath(const CBackupPath& realPath) override;
  basq::P<IVirtualFileObjectFactory> createFactory() override;
  const CBackupPath& getRealBackupPath() const { return m_realBackupPath; }
  bool isExcluded(const CBackupPath& realPath) const;

 protected:
  static basq::P<basq::CMutex> getIDMutex();
  static void disposeIDMutex() {}
  basq::P<basq::IFileInfoBase> retrieveRealFileInfo() override;
  void onThisIsRoot() { becomeRoot(this); }

 private:
  basq::P<CVirtualFileObject> makeChild(const CBackupPath& realChild, basq::IFileInfoBase* info);

  basq::P<IBackupFileSystem> m_fileSystem;
  CBackupPath m_realBackupPath;
  basq::PC<basq::TSet<basq::String>> m_excludedRealPaths;
  basq::PC<basq::TSet<basq::String>> m_excludedNamePatterns;
};

// Matches a name against a pattern of "*" (any run) and "?" (one unit).
bool matchesWildcard(const basq::String& pattern, const basq::String& name);

}  // namespace strx
