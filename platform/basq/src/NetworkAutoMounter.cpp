#include "basq/NetworkAutoMounter.h"

#include "basq/Error.h"
#include "basq/FileSystemLogin.h"
#include "basq/SMBFileSystem.h"
#include "basq/URISelector.h"

namespace basq {

namespace {
// Windows' ERROR_SESSION_CREDENTIAL_CONFLICT.
constexpr int64_t kCredentialConflict = 1219;

// \\host\share of a URI on a share.
CURI shareRootOf(const CURI& uri) {
  const String path = uri.toFilePath().toString();
  size_t end = path.find(u'\\', 2);
  if (end != String::npos) end = path.find(u'\\', end + 1);
  return CURI(TPathImpl<CWindowsPathTraits>(end == String::npos ? path : path.left(end)), false);
}
}  // namespace

class CNetworkAutoMounter::CMount : public CBase {
 public:
  CMount(CNetworkAutoMounter& owner, const String& host, CSMBFileSystem* shares)
      : m_owner(owner), m_host(host), m_shares(shares) {}
  ~CMount() override { m_owner.unhold(m_host); }

 private:
  CNetworkAutoMounter& m_owner;
  const String m_host;
  P<CSMBFileSystem> m_shares;  // holds the connection
};

CNetworkAutoMounter& CNetworkAutoMounter::get() {
  static P<CNetworkAutoMounter> instance(new CNetworkAutoMounter());
  return *instance;
}

void CNetworkAutoMounter::setDefaultPort(int port) {
  CMutexLock lock(m_mutex);
  m_defaultPort = port;
  m_guests = nullptr;
}

int CNetworkAutoMounter::defaultPort() const {
  CMutexLock lock(m_mutex);
  return m_defaultPort;
}

void CNetworkAutoMounter::setTimeout(CTimeSpan timeout) {
  CMutexLock lock(m_mutex);
  m_timeout = timeout;
  m_guests = nullptr;
}

void CNetworkAutoMounter::unhold(const String& host) {
  CMutexLock lock(m_mutex);
  auto it = m_held.find(host);
  if (it != m_held.end() && --it->second.count <= 0) m_held.erase(it);
}

P<IBase> CNetworkAutoMounter::mount(const CURI& uri, IFileSystemLoginManager* logins) {
  if (!CSMBFileSystem::isShareURI(uri))
    throw CFileSystemError(CFileSystemError::notSupported, "Not a network share: " + uri.toString(false));
  CProps login;
  if (logins) logins->getLoginInfo(uri, login);
  const String host = uri.getHost().toLower();
  const String user = login.get(u"user");
  P<CSMBFileSystem> shares(new CSMBFileSystem());
  {
    CMutexLock lock(m_mutex);
    auto it = m_held.find(host);
    if (it != m_held.end() && it->second.user.compareNoCase(user) != 0)
      throw CError("Multiple connections to a server or shared resource by the same user, using more than one user "
                   "name, are not allowed.",
                   sysErrorDomain(), kCredentialConflict, CProps{{u"uri", uri.toString(false)}});
    shares->setDefaultPort(m_defaultPort);
    shares->setTimeout(m_timeout);
  }
  // Windows connects the share with the login given for the path, which may
  // lie below the share's root (where the share file system looks).
  P<CFileSystemLoginManager> shareLogin(new CFileSystemLoginManager());
  shareLogin->setLoginInfo(CURISelector::fromURI(shareRootOf(uri), false), login);
  shares->setLoginManager(shareLogin.get());
  try {
    shares->getFileInfo(uri, true);
  } catch (const CError& e) {
    if (CFileSystemError::getProblem(e) != CFileSystemError::accessDenied) throw;
    throw CFileSystemError(CFileSystemError::loginExpired, "The user name or password is incorrect.",
                           CProps{{u"uri", uri.toString(false)}}, &e);
  }
  CMutexLock lock(m_mutex);
  CHeld& held = m_held[host];
  if (held.count == 0) {
    held.user = user;
    held.shares = shares;
  }
  ++held.count;
  return new CMount(*this, host, shares.get());
}

P<CSMBFileSystem> CNetworkAutoMounter::fileSystemFor(const CURI& uri) {
  CMutexLock lock(m_mutex);
  auto it = m_held.find(uri.getHost().toLower());
  if (it != m_held.end() && it->second.shares) return it->second.shares;
  if (!m_guests) {
    m_guests = new CSMBFileSystem();
    m_guests->setDefaultPort(m_defaultPort);
    m_guests->setTimeout(m_timeout);
  }
  return m_guests;
}

}  // namespace basq
