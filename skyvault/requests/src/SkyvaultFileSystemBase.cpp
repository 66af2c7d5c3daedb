#include "skyvault/SkyvaultFileSystemBase.h"

namespace skyvault {

CSkyvaultFileSystemBase::CSkyvaultFileSystemBase(CRequestRecycler* recycler, const basq::String& serviceName)
    : requestRecycler(recycler), m_serviceName(serviceName) {}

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

void CSkyvaultFileSystemBase::refuseUnsupported(const basq::String& message, const basq::CProps& props) const {
  throw basq::CFileSystemError(basq::CFileSystemError::notSupported, basq::CError(message, basq::String(), -1, props));
}

void CSkyvaultFileSystemBase::createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  refuseUnsupported(m_serviceName + " does not support hard links.",
                    basq::CProps{{"existingURI", existing.toString(true)}, {"newURI", newURI.toString(true)}});
}

void CSkyvaultFileSystemBase::createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  createFileHardLink(existing, newURI);
}

void CSkyvaultFileSystemBase::createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  refuseUnsupported(m_serviceName + " does not support symlinks.",
                    basq::CProps{{"existingURI", target.toString(true)}, {"newURI", newURI.toString(true)}});
}

void CSkyvaultFileSystemBase::createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  createFileSymLink(target, newURI);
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
                                                           const basq::String& serviceName,
                                                           const basq::CURI& oauthProxyBaseURI,
                                                           const basq::String& oauthAppID)
    : CSkyvaultFileSystemBase(recycler, serviceName), m_oauthProxyBaseURI(oauthProxyBaseURI), m_oauthAppID(oauthAppID) {}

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
