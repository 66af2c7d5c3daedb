#include "netloom/AsyncNetRequestThread.h"

#include <exception>

namespace netloom {

using basq::P;

CAsyncNetRequestThread::CAsyncNetRequestThread(IProgressHandler* progressHandler) : m_progressHandler(progressHandler) {
  setThreadName("netloom.asyncNetRequest");
}

CAsyncNetRequestThread::~CAsyncNetRequestThread() {
  try {
    stop(true);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("netloom::CAsyncNetRequestThread");
  }
  m_progressHandler = nullptr;
  m_removeQueue.clear();
  m_addQueue.clear();
}

void CAsyncNetRequestThread::addRequest(CNetRequest* request) {
  {
    basq::CMutexLock lk(m_addQueueLock);
    m_addQueue.add(P<CNetRequest>(request));
  }
  // A remove then add (a retry) must not leave the removal to drop the
  // request again after it was begun.
  std::vector<P<CRemoveRequest>> cancelled;
  {
    basq::CMutexLock lk(m_removeQueueLock);
    for (size_t i = m_removeQueue.size(); i-- > 0;) {
      if (m_removeQueue[i]->request.get() == request) {
        cancelled.push_back(m_removeQueue[i]);
        m_removeQueue.removeAt(i);
      }
    }
  }
  for (auto& r : cancelled) r->done.set();
}

void CAsyncNetRequestThread::removeRequest(CNetRequest* request) {
  P<CRemoveRequest> removal = new CRemoveRequest(request);
  {
    basq::CMutexLock lk(m_removeQueueLock);
    m_removeQueue.add(removal);
  }
  if (basq::CThread::getCurrentID() == getID()) return;
  if (!isAlive()) return;
  // Looks every 250 ms whether the thread still lives, so a removal never waits for a dead one.
  while (!removal->done.wait(250))
    if (!isAlive()) return;
}

void CAsyncNetRequestThread::runImpl() {
  CAsyncNetRequestManager manager;
  while (checkContinue()) {
    {
      basq::CMutexLock lk(m_addQueueLock);
      while (!m_addQueue.isEmpty()) {
        size_t last = m_addQueue.size() - 1;
        P<CNetRequest> request = m_addQueue[last];
        manager.addRequest(request);
        m_addQueue.removeAt(last);
      }
    }
    processRemoveRequests(manager);
    // New requests are taken in slices of 100 ms.
    manager.waitForEvents(100);
    handleManagerEvents(manager);
    if (m_progressHandler) m_progressHandler->onProgress();
  }
  onThreadExit();
}

void CAsyncNetRequestThread::handleManagerEvents(CAsyncNetRequestManager& manager) { manager.handleEvents(nullptr); }

void CAsyncNetRequestThread::processRemoveRequests(CAsyncNetRequestManager& manager) {
  basq::CMutexLock lk(m_removeQueueLock);
  while (!m_removeQueue.isEmpty()) {
    size_t last = m_removeQueue.size() - 1;
    P<CRemoveRequest> removal = m_removeQueue[last];
    m_removeQueue.removeAt(last);
    if (removal->request) manager.removeRequest(removal->request);
    else manager.removeAllRequests();
    removal->done.set();
  }
}

}  // namespace netloom
