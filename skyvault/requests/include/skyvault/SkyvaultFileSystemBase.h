#pragma once
// The bases of the cloud file systems. CSkyvaultFileSystemBase owns what
// every provider shares: the pool of idle HTTP requests, one asynchronous
// request thread (made on first need, then kept), and the login manager
// through which the file system finds the logins of its URIs.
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
  // Null: no pool.
  explicit CSkyvaultFileSystemBase(CRequestRecycler* recycler);
  // Releases thread, recycler and login manager; neither stops the thread
  // nor waits for its requests.
  ~CSkyvaultFileSystemBase() override;

  void setLoginManager(basq::IFileSystemLoginManager* manager) override;
  basq::P<basq::IFileSystemLoginManager> getLoginManager();

  virtual basq::P<basq::IBackgroundOp> backgroundCopyFileOrFolder(const basq::CURI& source,
                                                                 const basq::CURI& destination, bool flag,
                                                                 basq::IDoneListener* listener) = 0;

  basq::P<netloom::CAsyncNetRequestThread> getAsyncThread();

 protected:
  virtual void ensureAsyncThreadRunning();
  // Before deleteEmptyFolder deletes: false when the folder is missing and
  // ignoreNotFound allows it; problem 3 when it is not empty.
  bool folderToDeleteIsThere(const basq::CURI& uri, bool ignoreNotFound);

  basq::CMutex loginMutex;
  basq::P<basq::IFileSystemLoginManager> loginManager;
  basq::P<CRequestRecycler> requestRecycler;
  basq::CMutex threadMutex;
  basq::P<netloom::CAsyncNetRequestThread> asyncThread;
};

class COAuthSkyvaultFileSystemBase : public CSkyvaultFileSystemBase {
 public:
  COAuthSkyvaultFileSystemBase(CRequestRecycler* recycler, const basq::CURI& oauthProxyBaseURI,
                               const basq::String& oauthAppID);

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
