/*
 * Describes a tree of virtual folders, files and mount points as factories, from which the real
 * objects are created later for a given file system. A folder factory creates its own folder first
 * and then lets each child add itself to it, so one call on the root builds the whole tree. The
 * factories can be cloned with their children, and can report which native folders their real
 * objects lie in. Creating objects leaves the factories unchanged, so one tree of them can be used
 * repeatedly.
 */
#include "strx/VirtualFileObjectFactories.h"

#include "basq/Error.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

P<basq::ITEnum<String>> enumOf(const basq::TSet<String>& set) { return set.getEnum(); }

// The Windows folder text of a real path; empty for other kinds.
String nativeFolderText(const CBackupPath& path) {
  return path.isNative() ? path.getNativeFilePath().toString() : String();
}

}  // namespace

// ---- CVirtualFolderFactoryBase

CVirtualFolderFactoryBase::CVirtualFolderFactoryBase(const CVirtualFolderFactoryBase& o) : basq::CBase(o) {
  // Clones each child instead of sharing the pointer, so changes to the copy's children do not
  // reach the original. The deepClone() methods of the folder factories rely on this, as they just
  // call their copy constructor.
  for (const auto& child : o.m_children) m_children.push_back(child->deepClone());
}

P<basq::ITEnum<P<IVirtualFileObjectFactory>>> CVirtualFolderFactoryBase::getChildrenIEnum() const {
  return P<basq::ITEnum<P<IVirtualFileObjectFactory>>>(new basq::TEnum<P<IVirtualFileObjectFactory>>(m_children));
}

// Merges the children's folders, going down through nested folder factories. The set removes
// duplicates: two files from the same folder yield it once.
P<basq::ITEnum<String>> CVirtualFolderFactoryBase::getBaseFoldersOfContainedRealObjects() const {
  basq::TSet<String> all;
  for (const auto& child : m_children) {
    P<basq::ITEnum<String>> e = child->getBaseFoldersOfContainedRealObjects();
    // A child may return a null enumerator, which counts as having no folders.
    String s;
    while (e && e->next(s)) all.add(s);
  }
  return enumOf(all);
}

void CVirtualFolderFactoryBase::createChildren(CVirtualFolder* folder, IBackupFileSystem* fileSystem) const {
  // The objects the children return are not needed here, as each child adds its object through the
  // folder passed in.
  for (const auto& child : m_children) child->createFileObject(folder, fileSystem);
}

// ---- CVirtualFolderFactory

P<CVirtualFileObject> CVirtualFolderFactory::createFileObject(CVirtualFolder* parent,
                                                              IBackupFileSystem* fileSystem) const {
  // The folder has to exist before its children, since they are created inside it.
  P<CVirtualFolder> folder = parent->newFolder(m_folderName);
  createChildren(folder, fileSystem);
  return folder;
}

P<IVirtualFileObjectFactory> CVirtualFolderFactory::deepClone() const {
  return P<IVirtualFileObjectFactory>(new CVirtualFolderFactory(*this));
}

// ---- CVirtualFileFactory

P<CVirtualFileObject> CVirtualFileFactory::createFileObject(CVirtualFolder* parent,
                                                            IBackupFileSystem* fileSystem) const {
  // Stores the real path under a virtual name of its own, so the two names may differ.
  return parent->newFile(m_fileName, fileSystem, m_realPath);
}

P<IVirtualFileObjectFactory> CVirtualFileFactory::deepClone() const {
  return P<IVirtualFileObjectFactory>(new CVirtualFileFactory(*this));
}

P<basq::ITEnum<String>> CVirtualFileFactory::getBaseFoldersOfContainedRealObjects() const {
  basq::TSet<String> set;
  // A file reports the folder that holds it: C:\data\a.txt gives C:\data. Paths that are not
  // native give an empty text and add nothing.
  String folder = nativeFolderText(m_realPath.getParent());
  if (!folder.isEmpty()) set.add(folder);
  return enumOf(set);
}

// ---- CMountPointRecipe

CMountPointRecipe::CMountPointRecipe(const CBackupPath& realFolder, const basq::TSet<String>* excludeRealPaths,
                                     const basq::TSet<String>* excludeNamePatterns)
    : m_realFolder(realFolder) {
  // Copies the sets, so the caller may change or free its own afterwards. A null argument leaves
  // the member unset, which keeps "no set given" apart from an empty set.
  if (excludeRealPaths) m_excludeRealPaths = new basq::TSet<String>(*excludeRealPaths);
  if (excludeNamePatterns) m_excludeNamePatterns = new basq::TSet<String>(*excludeNamePatterns);
}

P<basq::ITEnum<String>> CMountPointRecipe::baseFolders() const {
  basq::TSet<String> set;
  // Unlike a file, a mount point reports its real folder itself, not the parent.
  String folder = nativeFolderText(m_realFolder);
  if (!folder.isEmpty()) set.add(folder);
  return enumOf(set);
}

// ---- CVirtualMountPointFactory

P<CVirtualFileObject> CVirtualMountPointFactory::createFileObject(CVirtualFolder* parent,
                                                                  IBackupFileSystem* fileSystem) const {
  // Needs no createChildren(): the contents come from the real folder, narrowed by the two
  // exclusion sets.
  return parent->newMountPoint(m_folderName, fileSystem, getFolderRealBackupPath(), getExcludeRealPaths(),
                               getExcludeNamePatterns());
}

P<IVirtualFileObjectFactory> CVirtualMountPointFactory::deepClone() const {
  return P<IVirtualFileObjectFactory>(new CVirtualMountPointFactory(*this));
}

// ---- CVirtualRootFolderFactory

P<IVirtualFolder> CVirtualRootFolderFactory::createRootFolder(IBackupFileSystem* fileSystem) const {
  // Here the root stands alone and carries the whole root path, with no parent involved.
  P<CVirtualFolder> root(new CVirtualFolder(m_rootPath));
  createChildren(root, fileSystem);
  return root;
}

P<CVirtualFileObject> CVirtualRootFolderFactory::createFileObject(CVirtualFolder* parent,
                                                                  IBackupFileSystem* fileSystem) const {
  // Under a parent the root becomes an ordinary subfolder, so just the last name of its path is
  // used.
  P<CVirtualFolder> folder = parent->newFolder(m_rootPath.getName());
  createChildren(folder, fileSystem);
  return folder;
}

P<IVirtualFileObjectFactory> CVirtualRootFolderFactory::deepClone() const {
  return P<IVirtualFileObjectFactory>(new CVirtualRootFolderFactory(*this));
}

// ---- CVirtualRootMountPointFactory

P<IVirtualFolder> CVirtualRootMountPointFactory::createRootFolder(IBackupFileSystem* fileSystem) const {
  // Builds the mount point directly, because a root has no parent folder whose newMountPoint()
  // could do it.
  return P<IVirtualFolder>(new CVirtualMountPoint(m_rootPath, fileSystem, getFolderRealBackupPath(),
                                                  getExcludeRealPaths(), getExcludeNamePatterns()));
}

P<CVirtualFileObject> CVirtualRootMountPointFactory::createFileObject(CVirtualFolder* parent,
                                                                      IBackupFileSystem* fileSystem) const {
  // Placed below a parent, it uses the last name of the root path but the same real folder and
  // exclusions as createRootFolder().
  return parent->newMountPoint(m_rootPath.getName(), fileSystem, getFolderRealBackupPath(), getExcludeRealPaths(),
                               getExcludeNamePatterns());
}

P<IVirtualFileObjectFactory> CVirtualRootMountPointFactory::deepClone() const {
  return P<IVirtualFileObjectFactory>(new CVirtualRootMountPointFactory(*this));
}

}  // namespace strx
