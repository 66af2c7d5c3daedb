/*
 * Keeps a virtual tree as a recipe: names, paths and exclusion sets only, with no live nodes and
 * no file system. The file system comes in as an argument of createFileObject or createRootFolder,
 * so one set of factories can build over different ones. Folder factories own a list of child
 * factories, while mount point factories have no children and hold the real folder with its
 * exclusions instead. The two root factories also carry the backup path of the root, since no
 * parent can give them one. Base folders are gathered from the leaves up: files and mount points
 * name real folders, and folder factories merge those of their children.
 */
#pragma once
// The stored form of virtual folder trees: a factory per node that builds
// the node again over a file system. Root factories build the root of a
// tree; a smart rule keeps one per source of application data.

#include <vector>

#include "basq/Map.h"
#include "strx/VirtualFolder.h"

namespace strx {

// Shared by the named folder and the root folder. Its constructors are protected, so it exists
// only as the base of another factory.
class CVirtualFolderFactoryBase : public basq::CBase, public virtual IVirtualFileObjectFactory {
 public:
  // Takes a reference through basq::P and appends without looking at names: two children of one
  // name both stay in the list.
  void addChildFactory(IVirtualFileObjectFactory* child) { m_children.push_back(child); }
  // In the order in which they were added.
  basq::P<basq::ITEnum<basq::P<IVirtualFileObjectFactory>>> getChildrenIEnum() const;
  // Those of all children, sorted, each once.
  basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override;

 protected:
  CVirtualFolderFactoryBase() = default;
  // Children are cloned deeply.
  CVirtualFolderFactoryBase(const CVirtualFolderFactoryBase& o);
  // Takes a CVirtualFolder, not the more general CVirtualFileObject, because newFolder, newFile
  // and newMountPoint exist only there.
  void createChildren(CVirtualFolder* folder, IBackupFileSystem* fileSystem) const;

 private:
  // A memberwise copy of this vector would leave two parents sharing the same child factories,
  // which is why the copy constructor is written out.
  std::vector<basq::P<IVirtualFileObjectFactory>> m_children;
};

// Adds no base folder of its own, being made up; with no children its list of base folders is
// empty.
class CVirtualFolderFactory : public CVirtualFolderFactoryBase {
 public:
  explicit CVirtualFolderFactory(basq::String folderName) : m_folderName(std::move(folderName)) {}
  const basq::String& getFolderName() const { return m_folderName; }
  basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const override;
  basq::P<IVirtualFileObjectFactory> deepClone() const override;

 private:
  basq::String m_folderName;
};

// A leaf. The name shown in the tree is independent of the real path: "Inbox" may stand for a real
// file named "a.dat", and then the base folder is the one that holds "a.dat".
class CVirtualFileFactory : public basq::CBase, public virtual IVirtualFileObjectFactory {
 public:
  CVirtualFileFactory(basq::String fileName, const CBackupPath& realFileBackupPath)
      : m_fileName(std::move(fileName)), m_realPath(realFileBackupPath) {}
  const basq::String& getFileName() const { return m_fileName; }
  const CBackupPath& getFileRealBackupPath() const { return m_realPath; }
  basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const override;
  basq::P<IVirtualFileObjectFactory> deepClone() const override;
  // The folder that holds the real file.
  basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override;

 private:
  basq::String m_fileName;
  CBackupPath m_realPath;
};

// The parts a mount point is made of; the sets are copied.
class CMountPointRecipe {
 public:
  CMountPointRecipe(const CBackupPath& realFolder, const basq::TSet<basq::String>* excludeRealPaths,
                    const basq::TSet<basq::String>* excludeNamePatterns);
  const CBackupPath& getFolderRealBackupPath() const { return m_realFolder; }
  // The plain pointer is good only while something holds the set; a caller that may outlive this
  // recipe has to take a counted pointer.
  const basq::TSet<basq::String>* getExcludeRealPaths() const { return m_excludeRealPaths.get(); }
  const basq::TSet<basq::String>* getExcludeNamePatterns() const { return m_excludeNamePatterns.get(); }
  basq::P<basq::ITEnum<basq::String>> baseFolders() const;

 private:
  CBackupPath m_realFolder;
  // Held as pointers to const: CVirtualMountPoint shares the sets it is given, so a set handed on
  // from here must not change afterwards.
  basq::PC<basq::TSet<basq::String>> m_excludeRealPaths, m_excludeNamePatterns;
};

// CMountPointRecipe does not derive from basq::CBase, so mixing it in beside CBase leaves the
// object with a single CBase.
class CVirtualMountPointFactory : public basq::CBase, public virtual IVirtualFileObjectFactory, public CMountPointRecipe {
 public:
  CVirtualMountPointFactory(const basq::String& folderName, const CBackupPath& realFolderBackupPath,
                            const basq::TSet<basq::String>* excludeRealPaths,
                            const basq::TSet<basq::String>* excludeNamePatterns)
      : CMountPointRecipe(realFolderBackupPath, excludeRealPaths, excludeNamePatterns), m_folderName(folderName) {}
  const basq::String& getFolderName() const { return m_folderName; }
  basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const override;
  basq::P<IVirtualFileObjectFactory> deepClone() const override;
  basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override { return baseFolders(); }

 private:
  basq::String m_folderName;
};

// Serves two uses: createRootFolder starts a tree at m_rootPath and needs no parent, while
// createFileObject places the same content below a given one.
class CVirtualRootFolderFactory : public CVirtualFolderFactoryBase, public virtual IVirtualRootFactory {
 public:
  explicit CVirtualRootFolderFactory(const CBackupPath& rootBackupPath) : m_rootPath(rootBackupPath) {}
  CBackupPath getRootBackupPath() const override { return m_rootPath; }
  basq::P<IVirtualFolder> createRootFolder(IBackupFileSystem* fileSystem) const override;
  // Below another folder the root shows as a folder of its name.
  basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const override;
  basq::P<IVirtualFileObjectFactory> deepClone() const override;
  // The root path itself is not among the results: it is a place in the virtual tree, not a real
  // folder.
  basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override {
    return CVirtualFolderFactoryBase::getBaseFoldersOfContainedRealObjects();
  }

 private:
  CBackupPath m_rootPath;
};

class CVirtualRootMountPointFactory : public basq::CBase,
                                      public virtual IVirtualFileObjectFactory,
                                      public virtual IVirtualRootFactory,
                                      public CMountPointRecipe {
 public:
  // Both paths have the same type, so swapped arguments would compile. The first is where the tree
  // shows, the second is the real folder its content is read from.
  CVirtualRootMountPointFactory(const CBackupPath& rootBackupPath, const CBackupPath& realFolderBackupPath,
                                const basq::TSet<basq::String>* excludeRealPaths,
                                const basq::TSet<basq::String>* excludeNamePatterns)
      : CMountPointRecipe(realFolderBackupPath, excludeRealPaths, excludeNamePatterns), m_rootPath(rootBackupPath) {}
  CBackupPath getRootBackupPath() const override { return m_rootPath; }
  basq::P<IVirtualFolder> createRootFolder(IBackupFileSystem* fileSystem) const override;
  basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const override;
  basq::P<IVirtualFileObjectFactory> deepClone() const override;
  basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const override { return baseFolders(); }

 private:
  CBackupPath m_rootPath;
};

}  // namespace strx
