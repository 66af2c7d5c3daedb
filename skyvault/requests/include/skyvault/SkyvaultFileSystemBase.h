#pragma once
// The bases of the cloud file systems. CSkyvaultFileSystemBase owns what
// every provider shares: the pool of idle HTTP requests, one asynchronous
// request thread (made on first need, then kept), and the login manager
// through which the file system finds the logins of its URIs, and the
// refusal of links, which no service keeps, under the service's name.
// COAuthSkyvaultFileSystemBase adds, for the providers that sign in through
// OAuth, the proxy's base URI and application ID that a token refresh
// needs, reads a URI's login fresh at the start of each operation and
// writes a refreshed one back under the same selector.
//
// Locks: the login mutex guards the login manager and every lookup or store
// through it; the thread mutex the lazy creation of the thread. The two
// are never held together.

#include "basq/BackgroundOp.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/URI.h"
#include "netloom/AsyncNetRequestThread.h"
#include "skyvault/OAuthRequestMaker.h"
#include "skyvault/RequestRecycler.h"

namespace skyvault {

class CSkyvaultFileSystemBase : public basq::CBase, public virtual basq::IFileSystem {
 public:
  // Null: no pool. The service's name begins the texts of its refusals.
  CSkyvaultFileSystemBase(CRequestRecycler* recycler, const basq::String& serviceName);
  // Releases thread, recycler and login manager; neither stops the thread
  // nor waits for its requests.
  ~CSkyvaultFileSystemBase() override;

  void setLoginManager(basq::IFileSystemLoginManager* manager) override;
  basq::P<basq::IFileSystemLoginManager> getLoginManager();

  virtual basq::P<basq::IBackgroundOp> backgroundCopyFileOrFolder(const basq::CURI& source,
                                                                 const basq::CURI& destination, bool flag,
                                                                 basq::IDoneListener* listener) = 0;

  basq::P<netloom::CAsyncNetRequestThread> getAsyncThread();

  // Refused (notSupported): "<service> does not support hard links." or
  // "... symlinks.", with the two URIs as existingURI and newURI.
  void createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  void createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) override;

 protected:
  virtual void ensureAsyncThreadRunning();
  // Throws the file-system error notSupported for what the service cannot
  // do; a provider may add properties of its own.
  [[noreturn]] virtual void refuseUnsupported(const basq::String& message, const basq::CProps& props) const;
  // Before deleteEmptyFolder deletes: false when the folder is missing and
  // ignoreNotFound allows it; problem 3 when it is not empty.
  bool folderToDeleteIsThere(const basq::CURI& uri, bool ignoreNotFound);

  basq::CMutex loginMutex;
  basq::P<basq::IFileSystemLoginManager> loginManager;
  basq::P<CRequestRecycler> requestRecycler;
  basq::CMutex threadMutex;
  basq::P<netloom::CAsyncNetRequestThread> asyncThread;

 private:
  basq::String m_serviceName;
};

class COAuthSkyvaultFileSystemBase : public CSkyvaultFileSystemBase {
 public:
  COAuthSkyvaultFileSystemBase(CRequestRecycler* recycler, const basq::String& serviceName,
                               const basq::CURI& oauthProxyBaseURI, const basq::String& oauthAppID);

  // Throws for a URI of another scheme (verifyOurURI) or when no login is
  // known for it.
  COAuthLogin checkURIAndGetLogin(const basq::CURI& uri);
  // Without a login manager nothing happens.
  void updateOAuthLoginInfo(const COAuthLogin& login);

  basq::String getOAuthAppID() const { return m_oauthAppID; }
  basq::CURI getOAuthProxyBaseURI() const { return m_oauthProxyBaseURI; }

  // The hosts of the provider's own API: a bearer token goes only to
  // these, and only over https, never to a URL a server named elsewhere.
  virtual bool isServiceHost(const basq::String& host) const = 0;

 protected:
  virtual void verifyOurURI(const basq::CURI& uri) const = 0;

 private:
  basq::CURI m_oauthProxyBaseURI;
  basq::String m_oauthAppID;
};

}  // namespace skyvault
