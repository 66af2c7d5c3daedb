/*
 * Routes file operations to the file system registered for a URI's scheme and forwards each call
 * unchanged. The table of schemes and the login manager share one mutex, which lookups hold only
 * while they search, so forwarded operations run without it. Calls with one location go through
 * getFileSystemForURI, while moves, copies and hard links go through pair, which insists that both
 * ends share a file system. The free functions at the end look through a hub to the file system
 * behind it and ask whether that one offers an optional interface.
 */
#include "basq/FileSystemLogin.h"
#include "basq/LocalFileSystem.h"

namespace basq {

// A new hub already serves "file", and because getFileSystem reads an empty scheme as "file", URIs
// without a scheme work from the start.
CFileSystemHub::CFileSystemHub() { registerFileSystem(u"file", CFileSystem::getDefault().get()); }

// Schemes are stored in lower case, so registering "FILE" replaces the entry for "file" rather
// than adding a second one. A login manager set earlier is handed to the newcomer here, so it does
// not matter whether the manager or the file system comes first.
void CFileSystemHub::registerFileSystem(const String& scheme, IFileSystem* fileSystem) {
  std::lock_guard<CMutex> lock(m_mutex);
  String s = scheme.toLower();
  for (auto& e : m_systems)
    if (e.first == s) {
      e.second = fileSystem;
      if (m_loginManager) fileSystem->setLoginManager(m_loginManager);
      return;
    }
  m_systems.emplace_back(s, fileSystem);
  if (m_loginManager && fileSystem) fileSystem->setLoginManager(m_loginManager);
}

// Removing a scheme that was never registered does nothing. Callers that already got the file
// system from getFileSystem keep their own reference to it.
void CFileSystemHub::unregisterFileSystem(const String& scheme) {
  std::lock_guard<CMutex> lock(m_mutex);
  String s = scheme.toLower();
  std::erase_if(m_systems, [&](const auto& e) { return e.first == s; });
}

// Returns null for an unregistered scheme instead of throwing. The free functions below depend on
// that to answer "not offered", while operations that need a file system use getFileSystemForURI.
P<IFileSystem> CFileSystemHub::getFileSystem(const String& scheme) {
  std::lock_guard<CMutex> lock(m_mutex);
  String s = scheme.isEmpty() ? String(u"file") : scheme.toLower();
  for (const auto& e : m_systems)
    if (e.first == s) return e.second;
  return nullptr;
}

// The throwing form of the lookup. Forwarding methods can use its result without a null check,
// because a scheme nobody serves ends here with notSupported.
P<IFileSystem> CFileSystemHub::getFileSystemForURI(const CURI& uri) {
  P<IFileSystem> fs = getFileSystem(uri.getScheme());
  if (!fs)
    throw CFileSystemError(CFileSystemError::notSupported, "No file system serves the URI scheme '" + uri.getScheme() + "'",
                           CProps{{"uri", uri.toString(true)}});
  return fs;
}

// Finds the one file system that can handle both URIs. The first URI is looked up first, so if
// neither scheme is served the error names that one.
P<IFileSystem> CFileSystemHub::pair(const CURI& a, const CURI& b) {
  P<IFileSystem> fa = getFileSystemForURI(a), fb = getFileSystemForURI(b);
  // Compares the objects, not the schemes: two schemes registered with the same file system may be
  // combined, and so may an empty scheme and "file".
  if (fa.get() != fb.get())
    throw CFileSystemError(CFileSystemError::notSupported, "Cannot move or copy between file systems",
                           CProps{{"uri", a.toString(true)}, {"newURI", b.toString(true)}});
  return fa;
}

// Stores the manager for later registrations and passes it to the file systems present now. A null
// manager is passed on too, whereas registerFileSystem hands over only a non-null one.
void CFileSystemHub::setLoginManager(IFileSystemLoginManager* manager) {
  // The references are copied under the lock and called after it is released, so a slow
  // setLoginManager holds up no lookup, and an entry unregistered meanwhile stays alive until its
  // call is done.
  std::vector<P<IFileSystem>> all;
  {
    std::lock_guard<CMutex> lock(m_mutex);
    m_loginManager = manager;
    for (const auto& e : m_systems) all.push_back(e.second);
  }
  for (auto& fs : all) fs->setLoginManager(manager);
}

// The reference returned by the lookup lives until the end of the full expression, so the file
// system outlasts the forwarded call even if another thread unregisters its scheme during it.
#define BASQ_HUB(uri) getFileSystemForURI(uri)

P<IBackgroundOp> CFileSystemHub::backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                                IDoneListener* listener) {
  return BASQ_HUB(uri)->backgroundStore(uri, size, input, overwrite, listener);
}
P<IBackgroundOp> CFileSystemHub::backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) {
  return BASQ_HUB(uri)->backgroundCreateFolder(uri, mode, listener);
}
P<IBackgroundOp> CFileSystemHub::backgroundMoveFileOrFolder(const CURI& a, const CURI& b, bool overwrite,
                                                           IDoneListener* listener) {
  return pair(a, b)->backgroundMoveFileOrFolder(a, b, overwrite, listener);
}
P<IBackgroundOp> CFileSystemHub::backgroundDeleteFile(const CURI& uri, IDoneListener* listener) {
  return BASQ_HUB(uri)->backgroundDeleteFile(uri, listener);
}
P<IFileInfoBase> CFileSystemHub::getFileInfo(const CURI& uri, bool f) { return BASQ_HUB(uri)->getFileInfo(uri, f); }
P<IFileMetaModifier> CFileSystemHub::createMetaModifier(const CURI& uri, bool f) {
  return BASQ_HUB(uri)->createMetaModifier(uri, f);
}
int32_t CFileSystemHub::getFileSectorSize(const CURI& uri) { return BASQ_HUB(uri)->getFileSectorSize(uri); }
P<IFolderContentsIterator> CFileSystemHub::getFolderContents(const CURI& uri) {
  return BASQ_HUB(uri)->getFolderContents(uri);
}
P<IIOStream> CFileSystemHub::createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  return BASQ_HUB(uri)->createStream(uri, access, flags);
}
P<IIOStream> CFileSystemHub::createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                                TFlags<IIOStream::Flags> flags) {
  return BASQ_HUB(uri)->createSubDataStream(uri, name, access, flags);
}
void CFileSystemHub::createFolder(const CURI& uri, int32_t mode) { BASQ_HUB(uri)->createFolder(uri, mode); }
bool CFileSystemHub::ensureFolderExists(const CURI& uri, int32_t mode) {
  return BASQ_HUB(uri)->ensureFolderExists(uri, mode);
}
void CFileSystemHub::ensureFileExists(const CURI& uri) { BASQ_HUB(uri)->ensureFileExists(uri); }
void CFileSystemHub::createFileHardLink(const CURI& a, const CURI& b) { pair(a, b)->createFileHardLink(a, b); }
void CFileSystemHub::createFolderHardLink(const CURI& a, const CURI& b) { pair(a, b)->createFolderHardLink(a, b); }
// For symbolic links only the second URI picks the file system. The first is passed on without a
// lookup, so its scheme may be a different or an unserved one, unlike the hard links above, which
// go through pair.
void CFileSystemHub::createFileSymLink(const CURI& t, const CURI& b) { BASQ_HUB(b)->createFileSymLink(t, b); }
void CFileSystemHub::createFolderSymLink(const CURI& t, const CURI& b) { BASQ_HUB(b)->createFolderSymLink(t, b); }
bool CFileSystemHub::fileExists(const CURI& uri) { return BASQ_HUB(uri)->fileExists(uri); }
bool CFileSystemHub::folderExists(const CURI& uri) { return BASQ_HUB(uri)->folderExists(uri); }
bool CFileSystemHub::pathExists(const CURI& uri) { return BASQ_HUB(uri)->pathExists(uri); }
bool CFileSystemHub::quickCheckFolderAccessible(const CURI& uri) {
  return BASQ_HUB(uri)->quickCheckFolderAccessible(uri);
}
bool CFileSystemHub::isFolderEmpty(const CURI& uri) { return BASQ_HUB(uri)->isFolderEmpty(uri); }
void CFileSystemHub::deleteFile(const CURI& uri, bool f) { BASQ_HUB(uri)->deleteFile(uri, f); }
void CFileSystemHub::deleteSymLink(const CURI& uri) { BASQ_HUB(uri)->deleteSymLink(uri); }
void CFileSystemHub::deleteEmptyFolder(const CURI& uri, bool f) { BASQ_HUB(uri)->deleteEmptyFolder(uri, f); }
void CFileSystemHub::unlinkFolder(const CURI& uri) { BASQ_HUB(uri)->unlinkFolder(uri); }
CURI CFileSystemHub::getVolumeRootPath(const CURI& uri) { return BASQ_HUB(uri)->getVolumeRootPath(uri); }
CURI CFileSystemHub::createUniqueFilename(const CURI& folder, const String& prefix) {
  return BASQ_HUB(folder)->createUniqueFilename(folder, prefix);
}
CURI CFileSystemHub::createUniqueFolderName(const CURI& folder, const String& prefix) {
  return BASQ_HUB(folder)->createUniqueFolderName(folder, prefix);
}
void CFileSystemHub::moveFileOrFolder(const CURI& a, const CURI& b, bool o) { pair(a, b)->moveFileOrFolder(a, b, o); }
void CFileSystemHub::copyFile(const CURI& a, const CURI& b, bool o) { pair(a, b)->copyFile(a, b, o); }
int64_t CFileSystemHub::getFreeSpaceInFolder(const CURI& uri) { return BASQ_HUB(uri)->getFreeSpaceInFolder(uri); }
String CFileSystemHub::getAccountOrUserNameUsedForAccess(const CURI& uri) {
  return BASQ_HUB(uri)->getAccountOrUserNameUsedForAccess(uri);
}
P<IFileSystem::CNativeMetaData> CFileSystemHub::getNativeMetaData(const CURI& uri, bool f, const String& name) {
  return BASQ_HUB(uri)->getNativeMetaData(uri, f, name);
}

#undef BASQ_HUB

// Asks the file system that really serves the URI, since the hub itself is not the one to be cast.
// The recursion also copes with a hub registered inside a hub. Null means either that the scheme
// is not served or that the file system lacks the interface, so callers must check.
P<IVersionedFiles> versionedFilesOf(IFileSystem* fileSystem, const CURI& uri) {
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) {
    P<IFileSystem> served = hub->getFileSystem(uri.getScheme());
    return served ? versionedFilesOf(served.get(), uri) : nullptr;
  }
  return dynamic_cast<IVersionedFiles*>(fileSystem);
}

// Prefers the direct query of IItemTypes and falls back to reading the file info. With a hub whose
// scheme is unserved, the fallback gets the hub itself, whose getFileInfo throws notSupported; the
// sibling functions return null in that case.
IFileInfoBase::Type itemTypeAt(IFileSystem* fileSystem, const CURI& uri) {
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) {
    P<IFileSystem> served = hub->getFileSystem(uri.getScheme());
    if (served) return itemTypeAt(served.get(), uri);
  } else if (auto* types = dynamic_cast<IItemTypes*>(fileSystem)) {
    return types->getItemType(uri);
  }
  return itemTypeFromInfo(fileSystem, uri);
}

// A missing item and an item without info both give typeUnknown, so the result alone cannot tell
// them apart. Errors other than "not found" reach the caller.
IFileInfoBase::Type itemTypeFromInfo(IFileSystem* fileSystem, const CURI& uri) {
  P<IFileInfoBase> info;
  try {
    info = fileSystem->getFileInfo(uri, false);
  } catch (const CError& e) {
    if (isFileOrFolderNotFoundError(e)) return IFileInfoBase::typeUnknown;
    throw;
  }
  return info ? info->getType() : IFileInfoBase::typeUnknown;
}

P<ISameNameItems> sameNameItemsOf(IFileSystem* fileSystem, const CURI& uri) {
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) {
    P<IFileSystem> served = hub->getFileSystem(uri.getScheme());
    return served ? sameNameItemsOf(served.get(), uri) : nullptr;
  }
  auto* items = dynamic_cast<ISameNameItems*>(fileSystem);
  // Having the interface is not enough: the file system must also say that same names can occur at
  // this very URI. Callers can thus take null as leave to skip handling for them.
  return items && items->mayHoldSameNames(uri) ? items : nullptr;
}

P<IListedItems> listedItemsOf(IFileSystem* fileSystem, const CURI& uri) {
  if (auto* hub = dynamic_cast<CFileSystemHub*>(fileSystem)) {
    P<IFileSystem> served = hub->getFileSystem(uri.getScheme());
    return served ? listedItemsOf(served.get(), uri) : nullptr;
  }
  // A share's server is asked by path alone.
  if (dynamic_cast<CFileSystem*>(fileSystem) && CSMBFileSystem::isShareURI(uri)) return nullptr;
  return dynamic_cast<IListedItems*>(fileSystem);
}

}  // namespace basq
