#include "strx/VirtualFolder.h"

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"
#include "strx/FolderQueueIterator.h"
#include "strx/VirtualFileObjectFactories.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// The components of a path below its marker and root.
std::vector<String> componentsOf(const CUniversalPath& path) {
  // A relative path cut off below a root ("|$word|/") keeps the root's
  // marker ("|$word|rest"): its components are the text after it.
  if (!path.isAbsolute()) {
    const String& text = path.getPath();
    return text.substr(IBackupPathType::getPipedPrefixLength(text)).split(path.getSep(), true);
  }
  std::vector<String> out;
  CUniversalPath walk = path;
  while (!walk.isEmpty()) {
    CUniversalPath parent = walk.getParent();
    if (parent.isEmpty() && walk.isAbsolute()) break;
    out.push_back(walk.getName());
    walk = parent;
  }
  return std::vector<String>(out.rbegin(), out.rend());
}

// A backup-form component of one path type in the form of another.
String convertComponent(const String& component, const IBackupPathType& from, const IBackupPathType& to) {
  return to.backupPathComponentFromVirtualBackupPathComponent(
      from.backupPathComponentToVirtualBackupPathComponent(component));
}

class CMountPointFile : public CVirtualFile {
 public:
  CMountPointFile(const CVirtualFileObject& parent, const CBackupPath& path, IBackupFileSystem* fileSystem,
                  const CBackupPath& realPath, basq::IFileInfoBase* info)
      : CVirtualFile(parent, path, fileSystem, realPath) {
    setRealFileInfo(info);
  }
  Type getType() override {
    Type t = retrieveRealFileInfo()->getType();
    return t == typeFolder ? typeFile : t;
  }
};

basq::CSafeGlobalSlot g_mountPointMutexSlot;

}  // namespace

bool matchesWildcard(const String& pattern, const String& name) {
  size_t p = 0, n = 0, star = String::npos, mark = 0;
  while (n < name.length()) {
    if (p < pattern.length() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.length() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != String::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.length() && pattern[p] == u'*') ++p;
  return p == pattern.length();
}

// ---- CVirtualFileObject

CVirtualFileObject::CVirtualFileObject(const CVirtualFileObject& parent, const CBackupPath& path)
    : m_backupPath(path), m_temporaryVolumeID(parent.m_temporaryVolumeID), m_root(parent.m_root) {
  if (m_root) m_id = IVirtualFolder::newFileObjectID();
}

void CVirtualFileObject::becomeRoot(IVirtualFolder* self) {
  m_root = self;
  m_temporaryVolumeID = IVirtualFolder::newTemporaryVolumeID();
  m_id = IVirtualFolder::newFileObjectID();
}

basq::IFileInfoBase& CVirtualFileObject::real() {
  if (!m_realFileInfo) m_realFileInfo = retrieveRealFileInfo();
  if (!m_realFileInfo) throw basq::CError("Internal error: no file information for " + m_backupPath.getPath());
  return *m_realFileInfo;
}

// ---- CVirtualFolderNode

P<basq::ITEnum<P<CVirtualFileObject>>> CVirtualFolderNode::getIEnum() const {
  return P<basq::ITEnum<P<CVirtualFileObject>>>(
      new basq::TEnum<P<CVirtualFileObject>>(const_cast<CVirtualFolderNode*>(this)->listChildren()));
}

P<CVirtualFileObject> CVirtualFolderNode::find(const CUniversalPath& path) {
  CUniversalPath relative;
  if (path.isEmpty() || path == m_backupPath) return P<CVirtualFileObject>(this);
  if (m_backupPath.isAncestorOf(path)) relative = path.cloneCutOffAncestor(m_backupPath);
  else if (!path.isAbsolute()) relative = path;
  else return nullptr;
  P<CVirtualFileObject> node(this);
  for (const String& name : componentsOf(relative)) {
    node = node->findChild(convertComponent(name, relative.getPathType(), m_backupPath.getPathType()));
    if (!node) return nullptr;
  }
  return node;
}

P<CVirtualFileObject> CVirtualFolderNode::findByRealPath(const CUniversalPath& realPath) {
  return findNodeByRealPath(CBackupPath(realPath.getPath()));
}

CBackupPath CVirtualFolderNode::findVirtualBackupPath(const CUniversalPath& realPath, basq::IFileInfoBase::Type* type) {
  P<CVirtualFileObject> node = findByRealPath(realPath);
  if (!node) return CBackupPath();
  if (type) *type = node->getType();
  return node->getBackupPath();
}

P<IFileStreamManager> CVirtualFolderNode::createStreamManager(bool) {
  throw basq::CInvalidArgError(u"CVirtualFolderNode::createStreamManager", u"A folder has no data streams");
}

P<IFileStreamManager> CVirtualFolderNode::createStreamManagerWithState(basq::CDataInStream&) {
  throw basq::CInvalidArgError(u"CVirtualFolderNode::createStreamManagerWithState", u"A folder has no data streams");
}

// ---- CVirtualFile

CVirtualFile::CVirtualFile(const CVirtualFileObject& parent, const CBackupPath& path, IBackupFileSystem* fileSystem,
                           const CBackupPath& realBackupPath)
    : CVirtualFileObject(parent, path), m_fileSystem(fileSystem), m_realBackupPath(realBackupPath) {}

P<IFileStreamManager> CVirtualFile::createStreamManager(bool followSymLinks) {
  return m_fileSystem->createStreamManager(m_realBackupPath, followSymLinks, basq::IFileInfoBase::typeUnknown);
}

P<IFileStreamManager> CVirtualFile::createStreamManagerWithState(basq::CDataInStream& state) {
  return m_fileSystem->createStreamManagerWithState(state);
}

P<IVirtualFileObjectFactory> CVirtualFile::createFactory() {
  return P<IVirtualFileObjectFactory>(new CVirtualFileFactory(getBackupName(), m_realBackupPath));
}

P<CVirtualFileObject> CVirtualFile::findNodeByRealPath(const CBackupPath& realPath) {
  return realPath == m_realBackupPath ? P<CVirtualFileObject>(this) : nullptr;
}

P<basq::IFileInfoBase> CVirtualFile::retrieveRealFileInfo() {
  return m_fileSystem->getFileInfo(m_realBackupPath, false);
}

// ---- CVirtualFolder

CVirtualFolder::CVirtualFolder(const CBackupPath& path) : CVirtualFolderNode(path), m_children(new ChildMap()) {
  onThisIsRoot();
}

CVirtualFolder::CVirtualFolder(const CVirtualFileObject& parent, const CBackupPath& path)
    : CVirtualFolderNode(parent, path), m_children(new ChildMap()) {}

P<CVirtualFolder> CVirtualFolder::newFolder(const String& name) {
  P<CVirtualFolder> child(new CVirtualFolder(*this, m_backupPath.cloneAddBackupPathComponent(name)));
  m_children->set(name, child);
  return child;
}

P<CVirtualFile> CVirtualFolder::newFile(const String& name, IBackupFileSystem* fileSystem,
                                        const CBackupPath& realBackupPath) {
  P<CVirtualFile> child(
      new CVirtualFile(*this, m_backupPath.cloneAddBackupPathComponent(name), fileSystem, realBackupPath));
  m_children->set(name, child);
  return child;
}

P<CVirtualMountPoint> CVirtualFolder::newMountPoint(const String& name, IBackupFileSystem* fileSystem,
                                                    const CBackupPath& realBackupPath,
                                                    const basq::TSet<String>* excludedRealPaths,
                                                    const basq::TSet<String>* excludedNamePatterns) {
  P<CVirtualMountPoint> child(new CVirtualMountPoint(*this, m_backupPath.cloneAddBackupPathComponent(name), fileSystem,
                                                     realBackupPath, excludedRealPaths, excludedNamePatterns));
  m_children->set(name, child);
  return child;
}

bool CVirtualFolder::removeChild(const String& name) { return m_children->remove(name); }

P<CVirtualFileObject> CVirtualFolder::findChild(const String& name) {
  P<CVirtualFileObject> child;
  m_children->lookup(name, child);
  return child;
}

std::vector<P<CVirtualFileObject>> CVirtualFolder::listChildren() {
  std::vector<P<CVirtualFileObject>> out;
  for (const auto& [name, child] : *m_children) out.push_back(child);
  return out;
}

P<CVirtualFileObject> CVirtualFolder::findNodeByRealPath(const CBackupPath& realPath) {
  for (const auto& [name, child] : *m_children)
    if (P<CVirtualFileObject> found = child->findNodeByRealPath(realPath)) return found;
  return nullptr;
}

P<IVirtualFileObjectFactory> CVirtualFolder::createFactory() {
  P<CVirtualFolderFactoryBase> factory;
  if (getRootFolder() == static_cast<IVirtualFolder*>(this)) factory = new CVirtualRootFolderFactory(m_backupPath);
  else factory = new CVirtualFolderFactory(getBackupName());
  for (const auto& [name, child] : *m_children) factory->addChildFactory(child->createFactory());
  return factory;
}

P<basq::IFileInfoBase> CVirtualFolder::retrieveRealFileInfo() {
  P<basq::CFileInfoBase> info(new basq::CFileInfoBase());
  info->m_type = basq::IFileInfoBase::typeFolder;
  info->m_attributes = basq::IFileInfoBase::attrDirectory;
  info->m_hasWindowsInfo = true;
  return info;
}

// ---- CVirtualMountPoint

CVirtualMountPoint::CVirtualMountPoint(const CBackupPath& path, IBackupFileSystem* fileSystem,
                                       const CBackupPath& realBackupPath,
                                       const basq::TSet<String>* excludedRealPaths,
                                       const basq::TSet<String>* excludedNamePatterns)
    : CVirtualFolderNode(path),
      m_fileSystem(fileSystem),
      m_realBackupPath(realBackupPath),
      m_excludedRealPaths(excludedRealPaths),
      m_excludedNamePatterns(excludedNamePatterns) {
  onThisIsRoot();
}

CVirtualMountPoint::CVirtualMountPoint(const CVirtualFileObject& parent, const CBackupPath& path,
                                       IBackupFileSystem* fileSystem, const CBackupPath& realBackupPath,
                                       const basq::TSet<String>* excludedRealPaths,
                                       const basq::TSet<String>* excludedNamePatterns)
    : CVirtualFolderNode(parent, path),
      m_fileSystem(fileSystem),
      m_realBackupPath(realBackupPath),
      m_excludedRealPaths(excludedRealPaths),
      m_excludedNamePatterns(excludedNamePatterns) {}

P<basq::CMutex> CVirtualMountPoint::getIDMutex() {
  auto* holder = g_mountPointMutexSlot.use<P<basq::CMutex>>(
      []() -> void* { return new P<basq::CMutex>(new basq::CMutex()); },
      [](void* p) { delete static_cast<P<basq::CMutex>*>(p); });
  return *holder;
}

bool CVirtualMountPoint::isExcluded(const CBackupPath& realPath) const {
  if (m_excludedRealPaths && m_excludedRealPaths->contains(realPath.getPath())) return true;
  if (!m_excludedNamePatterns) return false;
  String name = realPath.getOriginalName().toLower();
  for (const String& pattern : *m_excludedNamePatterns)
    if (matchesWildcard(pattern, name)) return true;
  return false;
}

P<CVirtualFileObject> CVirtualMountPoint::makeChild(const CBackupPath& realChild, basq::IFileInfoBase* info) {
  CBackupPath path = m_backupPath.cloneAddBackupPathComponent(
      convertComponent(realChild.getName(), realChild.getPathType(), m_backupPath.getPathType()));
  if (info->getType() == basq::IFileInfoBase::typeFolder) {
    P<CVirtualMountPoint> folder(new CVirtualMountPoint(*this, path, m_fileSystem, realChild, m_excludedRealPaths.get(),
                                                        m_excludedNamePatterns.get()));
    folder->setRealFileInfo(info);
    return folder;
  }
  return P<CVirtualFileObject>(new CMountPointFile(*this, path, m_fileSystem, realChild, info));
}

P<CVirtualFileObject> CVirtualMountPoint::findChild(const String& name) {
  CBackupPath realChild = m_realBackupPath.cloneAddBackupPathComponent(
      convertComponent(name, m_backupPath.getPathType(), m_realBackupPath.getPathType()));
  if (isExcluded(realChild)) return nullptr;
  P<IBackupFileInfo> info = m_fileSystem->getFileInfo(realChild, false);
  if (!info || info->getType() == basq::IFileInfoBase::typeUnknown) return nullptr;
  return makeChild(realChild, info);
}

std::vector<P<CVirtualFileObject>> CVirtualMountPoint::listChildren() {
  std::vector<P<CVirtualFileObject>> out;
  for (const P<IBackupFileInfo>& info : listFolderOf(*m_fileSystem, m_realBackupPath)) {
    CBackupPath realChild = info->getBackupPath();
    if (!isExcluded(realChild)) out.push_back(makeChild(realChild, info));
  }
  return out;
}

P<CVirtualFileObject> CVirtualMountPoint::findNodeByRealPath(const CBackupPath& realPath) {
  if (!m_realBackupPath.isAncestorOf(realPath)) return nullptr;
  P<CVirtualFileObject> node(this);
  CBackupPath real = m_realBackupPath;
  for (const String& name : componentsOf(CUniversalPath(realPath).cloneCutOffAncestor(m_realBackupPath))) {
    node = node->findChild(convertComponent(name, real.getPathType(), m_backupPath.getPathType()));
    if (!node) return nullptr;
    real = real.cloneAddBackupPathComponent(name);
  }
  return node;
}

P<IVirtualFileObjectFactory> CVirtualMountPoint::createFactory() {
  if (getRootFolder() == static_cast<IVirtualFolder*>(this))
    return P<IVirtualFileObjectFactory>(new CVirtualRootMountPointFactory(
        m_backupPath, m_realBackupPath, m_excludedRealPaths.get(), m_excludedNamePatterns.get()));
  return P<IVirtualFileObjectFactory>(new CVirtualMountPointFactory(
      getBackupName(), m_realBackupPath, m_excludedRealPaths.get(), m_excludedNamePatterns.get()));
}

P<basq::IFileInfoBase> CVirtualMountPoint::retrieveRealFileInfo() {
  return m_fileSystem->getFileInfo(m_realBackupPath, false);
}

}  // namespace strx
