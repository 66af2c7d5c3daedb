#include "skyvault/SkyvaultFileSystemBase.h"

namespace skyvault {

CSkyvaultFileSystemBase::CSkyvaultFileSystemBase(CRequestRecycler* recycler) : requestRecycler(recycler) {}

CSkyvaultFileSystemBase::~CSkyvaultFileSystemBase() {
  asyncThread = nullptr;
  requestRecycler = nullptr;
  loginManager = nullptr;
}

void CSkyvaultFileSystemBase::setLoginManager(basq::IFileSystemLoginManager* manager) {
  basq::CMutexLock lock(loginMutex);
  loginManager = manager;
}

basq::P<basq::IFileSystemLoginManager> CSkyvaultFileSystemBase::getLoginManager() {
  basq::CMutexLock lock(loginMutex);
  return loginManager;
}

void CSkyvaultFileSystemBase::ensureAsyncThreadRunning() {
  basq::CMutexLock lock(threadMutex);
  if (asyncThread) return;
  asyncThread = new netloom::CAsyncNetRequestThread(nullptr);
  asyncThread->start();
}

bool CSkyvaultFileSystemBase::folderToDeleteIsThere(const basq::CURI& uri, bool ignoreNotFound) {
  bool empty;
  try {
    empty = isFolderEmpty(uri);
  } catch (const basq::CFileSystemError& e) {
    if (ignoreNotFound && e.getProblem() == basq::CFileSystemError::notFound) return false;
    throw;
  }
  if (!empty)
    throw basq::CFileSystemError(basq::CFileSystemError::folderNotEmpty,
                                 basq::CError("Folder not empty", basq::String(), -1,
                                              basq::CProps{{"uri", uri.toString(true)}}));
  return true;
}

basq::P<netloom::CAsyncNetRequestThread> CSkyvaultFileSystemBase::getAsyncThread() {
  basq::CMutexLock lock(threadMutex);
  return asyncThread;
}

COAuthSkyvaultFileSystemBase::COAuthSkyvaultFileSystemBase(CRequestRecycler* recycler,
                                                           const basq::CURI& oauthProxyBaseURI,
                                                           const basq::String& oauthAppID)
    : CSkyvaultFileSystemBase(recycler), m_oauthProxyBaseURI(oauthProxyBaseURI), m_oauthAppID(oauthAppID) {}

COAuthLogin COAuthSkyvaultFileSystemBase::checkURIAndGetLogin(const basq::CURI& uri) {
  verifyOurURI(uri);
  COAuthLogin login;
  basq::P<basq::IFileSystemLoginManager> manager;
  {
    basq::CMutexLock lock(loginMutex);
    manager = loginManager;
    login.loadLoginForUri(uri, loginMutex, manager);
  }
  return login;
}

void COAuthSkyvaultFileSystemBase::updateOAuthLoginInfo(const COAuthLogin& login) {
  basq::CMutexLock lock(loginMutex);
  if (loginManager) loginManager->setLoginInfo(login.selector, login.toLoginInfo());
}

}  // namespace skyvault
