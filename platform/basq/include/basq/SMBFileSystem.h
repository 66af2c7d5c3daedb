#pragma once
// CSMBFileSystem: network shares ("\\host\share\..." and "file://host/share/...")
// reached through libsmbclient. It is the share back end of CFileSystem,
// which hands every URI naming a share to it; it is not registered on a
// scheme of its own.
//
// The login of a share is looked up in the login manager under the share's
// network root ("file://host/share"): properties "user" (may be
// "DOMAIN\user"), "password", "domain", and "port" when the server does not
// listen on the standard one. Without a login the share is tried as a
// guest. A refused login is problem 5, a host that cannot be reached
// problem 11 (within the timeout). Passwords live only in memory, in the
// login manager and in libsmbclient's context; nothing here logs them.
//
// Thread safety: any thread; the calls into libsmbclient are serialised.

#include <map>
#include <memory>
#include <mutex>

#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"

namespace basq {

namespace detail {
class CSMBConnection;
}

class CSMBFileSystem : public CBase {
 public:
  CSMBFileSystem();
  ~CSMBFileSystem() override;

  // True for a file URI with a host (a share).
  static bool isShareURI(const CURI& uri);

  void setLoginManager(IFileSystemLoginManager* manager);
  // The server port used when neither the URI nor the login names one; 0
  // lets libsmbclient choose (445, then 139).
  void setDefaultPort(int port);
  // How long connecting and each request may take.
  void setTimeout(CTimeSpan timeout);

  P<IFileInfoBase> getFileInfo(const CURI& uri, bool followSymLinks);
  P<IFileMetaModifier> createMetaModifier(const CURI& uri, bool followSymLinks);
  int32_t getFileSectorSize(const CURI& uri);
  P<IFolderContentsIterator> getFolderContents(const CURI& uri);
  // Access and flags as CFileStream takes them.
  P<IIOStream> createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags);
  void createFolder(const CURI& uri, int32_t mode);
  bool ensureFolderExists(const CURI& uri, int32_t mode);
  void ensureFileExists(const CURI& uri);
  bool fileExists(const CURI& uri);
  bool folderExists(const CURI& uri);
  bool pathExists(const CURI& uri);
  bool quickCheckFolderAccessible(const CURI& uri);
  bool isFolderEmpty(const CURI& uri);
  void deleteFile(const CURI& uri, bool ignoreNotFound);
  void deleteEmptyFolder(const CURI& uri, bool ignoreNotFound);
  void unlinkFolder(const CURI& uri);
  CURI getVolumeRootPath(const CURI& uri);
  CURI createUniqueFilename(const CURI& folder, const String& prefix);
  CURI createUniqueFolderName(const CURI& folder, const String& prefix);
  // Within one share; across shares only files move (copied, then deleted).
  void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite);
  // -1 when the server does not tell.
  int64_t getFreeSpaceInFolder(const CURI& uri);
  // The login's user name; empty for a guest.
  String getAccountOrUserNameUsedForAccess(const CURI& uri);
  P<IFileSystem::CNativeMetaData> getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name);

  // Holds the file (created when missing) so that no other client of the
  // server opens it, on a connection of its own, until the object goes; the
  // server lets it go when that connection ends, a killed process's too.
  // CLockFileError while another holds it.
  P<CBase> holdExclusively(const CURI& uri);

  // Held by every call into libsmbclient, of this file system or any other
  // user of the library in the process: the library is not thread-safe.
  static std::recursive_mutex& clientLibraryMutex();

  // Links and named data streams are not offered on shares (problem 6).
  [[noreturn]] static void throwNotSupported(const CURI& uri, const String& what);

 private:
  struct Target;
  Target resolve(const CURI& uri);
  // exclusiveOpens: a connection of its own whose opens deny all others.
  P<detail::CSMBConnection> connect(const Target& t, bool exclusiveOpens);

  CMutex m_mutex;
  P<IFileSystemLoginManager> m_loginManager;
  int m_defaultPort = 0;
  int m_timeoutMs = 15000;
  std::map<std::string, P<detail::CSMBConnection>> m_connections;  // by host, port and share
};

}  // namespace basq
