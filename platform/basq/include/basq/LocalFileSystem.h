#pragma once
// CFileSystem: the machine's own files as an IFileSystem. "file" URIs (and
// path-only URIs) are Windows paths mapped through the machine root's drive
// map. URIs naming a network share go to the share back end (CSMBFileSystem,
// through libsmbclient). Windows attributes and the creation time live
// in extended attributes of the host files; without them (a file system
// that refuses user xattrs) setting them fails with problem 6.

#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/SMBFileSystem.h"

namespace basq {

class CFileSystem : public CBase, public virtual IFileSystem, public virtual IItemTypes, public virtual IListedItems {
 public:
  CFileSystem();
  // One shared instance for callers that need no login manager of their own.
  static P<CFileSystem> getDefault();

  void setLoginManager(IFileSystemLoginManager* manager /* kept */) override;
  P<IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                   IDoneListener* listener) override;
  P<IBackgroundOp> backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) override;
  P<IBackgroundOp> backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite,
                                              IDoneListener* listener) override;
  P<IBackgroundOp> backgroundDeleteFile(const CURI& uri, IDoneListener* listener) override;
  P<IFileInfoBase> getFileInfo(const CURI& uri, bool followSymLinks) override;
  P<IFileMetaModifier> createMetaModifier(const CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const CURI& uri) override;
  P<IFolderContentsIterator> getFolderContents(const CURI& uri) override;
  P<IIOStream> createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) override;
  P<IIOStream> createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                   TFlags<IIOStream::Flags> flags) override;
  void createFolder(const CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const CURI& uri, int32_t mode) override;
  void ensureFileExists(const CURI& uri) override;
  void createFileHardLink(const CURI& existing, const CURI& newURI) override;
  void createFolderHardLink(const CURI& existing, const CURI& newURI) override;
  void createFileSymLink(const CURI& target, const CURI& newURI) override;
  void createFolderSymLink(const CURI& target, const CURI& newURI) override;
  bool fileExists(const CURI& uri) override;
  bool folderExists(const CURI& uri) override;
  bool pathExists(const CURI& uri) override;
  bool quickCheckFolderAccessible(const CURI& uri) override;
  bool isFolderEmpty(const CURI& uri) override;
  void deleteFile(const CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const CURI& uri) override;
  void deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) override;
  void unlinkFolder(const CURI& uri) override;
  CURI getVolumeRootPath(const CURI& uri) override;
  CURI createUniqueFilename(const CURI& folder, const String& prefix) override;
  CURI createUniqueFolderName(const CURI& folder, const String& prefix) override;
  void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) override;
  void copyFile(const CURI& existing, const CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const CURI& uri) override;
  String getAccountOrUserNameUsedForAccess(const CURI& uri) override;
  P<CNativeMetaData> getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name) override;
  IFileInfoBase::Type getItemType(const CURI& uri) override;
  P<IFolderContentsIterator> getFolderContentsAs(const CURI& uri, const CItemIdentity& expected,
                                                 CItemIdentity& listed) override;
  P<IIOStream> openListedFile(const CURI& uri, const CItemIdentity& folder, bool follow) override;

  // The Windows path of a URI this file system serves; other schemes and
  // network shares fail with problem 6.
  static TPathImpl<CWindowsPathTraits> pathOf(const CURI& uri);

  // The back end of network shares, for its port and timeout settings.
  CSMBFileSystem* getShares() { return m_shares.get(); }

 private:
  static bool isShare(const CURI& uri);
  void copyThroughStreams(const CURI& existing, const CURI& newURI, bool overwrite);
  void moveAcross(const CURI& oldURI, const CURI& newURI, bool overwrite);
  CMutex m_mutex;
  P<IFileSystemLoginManager> m_loginManager;  // guarded by m_mutex
  // constant after construction; thread-safe itself
  const P<CSMBFileSystem> m_shares;
};

// Windows meta data of a local entry, applied by applyCachedChanges.
class CLocalFileMetaModifier : public CBase, public virtual IFileMetaModifier {
 public:
  CLocalFileMetaModifier(const TPathImpl<CWindowsPathTraits>& path, bool followSymLinks);
  void applyCachedChanges() override;
  void setCreatedTime(CTime t) override { m_created = t; }
  void setDataModifiedTime(CTime t) override { m_modified = t; }
  void setIndexable(bool on) override { setBit(IFileInfoBase::attrNotContentIndexed, !on); }
  void setHidden(bool on) override { setBit(IFileInfoBase::attrHidden, on); }
  void setReadOnly(bool on) override { setBit(IFileInfoBase::attrReadOnly, on); }
  void setWindowsAttributes(uint64_t attributes) override;
  void setUnixMode(uint64_t mode) override { m_mode = static_cast<int64_t>(mode & 07777); }

 protected:
  // The changes applied to the entry name of the open folder dir, its
  // extended attributes named by xattrHost; name null: dir is the open
  // entry itself.
  void applyAt(int dir, const char* name, const std::string& xattrHost);

 private:
  void setBit(uint32_t bit, bool on);
  // No lock: one caller at a time. constant after construction
  const TPathImpl<CWindowsPathTraits> m_path;
  const bool m_follow;
  // the changes collected so far
  CTime m_created, m_modified;
  uint32_t m_set = 0, m_clear = 0;  // attribute bits to set and to clear
  bool m_replaceAttributes = false;
  uint32_t m_attributes = 0;
  int64_t m_mode = -1;
};

// The meta data of the file that stream (one of the local file system's)
// holds open, applied through its handle when the changes are: times, mode
// and attributes at once, no path looked up again. Null for other streams.
P<IFileMetaModifier> createOpenFileMetaModifier(IIOStream* stream);

// Scheme -> file system. Itself a file system: each call goes to the one
// registered for its URI's scheme ("file" and path-only URIs to the local
// one unless another is registered); an unregistered scheme fails with
// problem 6.
class CFileSystemHub : public CBase, public virtual IFileSystem {
 public:
  CFileSystemHub();
  // The scheme is matched without regard to case; a later registration
  // replaces an earlier one.
  void registerFileSystem(const String& scheme, IFileSystem* fileSystem);
  void unregisterFileSystem(const String& scheme);
  P<IFileSystem> getFileSystem(const String& scheme);
  P<IFileSystem> getFileSystemForURI(const CURI& uri);

  void setLoginManager(IFileSystemLoginManager* manager /* kept */) override;
  P<IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                   IDoneListener* listener) override;
  P<IBackgroundOp> backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) override;
  P<IBackgroundOp> backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite,
                                              IDoneListener* listener) override;
  P<IBackgroundOp> backgroundDeleteFile(const CURI& uri, IDoneListener* listener) override;
  P<IFileInfoBase> getFileInfo(const CURI& uri, bool followSymLinks) override;
  P<IFileMetaModifier> createMetaModifier(const CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const CURI& uri) override;
  P<IFolderContentsIterator> getFolderContents(const CURI& uri) override;
  P<IIOStream> createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) override;
  P<IIOStream> createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                   TFlags<IIOStream::Flags> flags) override;
  void createFolder(const CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const CURI& uri, int32_t mode) override;
  void ensureFileExists(const CURI& uri) override;
  void createFileHardLink(const CURI& existing, const CURI& newURI) override;
  void createFolderHardLink(const CURI& existing, const CURI& newURI) override;
  void createFileSymLink(const CURI& target, const CURI& newURI) override;
  void createFolderSymLink(const CURI& target, const CURI& newURI) override;
  bool fileExists(const CURI& uri) override;
  bool folderExists(const CURI& uri) override;
  bool pathExists(const CURI& uri) override;
  bool quickCheckFolderAccessible(const CURI& uri) override;
  bool isFolderEmpty(const CURI& uri) override;
  void deleteFile(const CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const CURI& uri) override;
  void deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) override;
  void unlinkFolder(const CURI& uri) override;
  CURI getVolumeRootPath(const CURI& uri) override;
  CURI createUniqueFilename(const CURI& folder, const String& prefix) override;
  CURI createUniqueFolderName(const CURI& folder, const String& prefix) override;
  void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) override;
  void copyFile(const CURI& existing, const CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const CURI& uri) override;
  String getAccountOrUserNameUsedForAccess(const CURI& uri) override;
  P<CNativeMetaData> getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name) override;

 private:
  P<IFileSystem> pair(const CURI& a, const CURI& b);
  CMutex m_mutex;
  // guarded by m_mutex
  std::vector<std::pair<String, P<IFileSystem>>> m_systems;
  P<IFileSystemLoginManager> m_loginManager;
};

}  // namespace basq
