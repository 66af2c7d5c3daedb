#include "netloom/AsyncNetRequestManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "basq/Log.h"
#include "netloom/GlobalInit.h"

namespace netloom {

using basq::P;

CAsyncNetRequestManager::CAsyncNetRequestManager() { CGlobalInit::ensureInitialized(); }

CAsyncNetRequestManager::CAsyncNetRequestManager(const CAsyncNetRequestManager& o)
    : IAsyncNetRequestManager(o),
      basq::CBase(),
      m_requests(o.m_requests),
      m_waitHandles(o.m_waitHandles),
      m_handling(o.m_handling),
      m_pendingRemovals(o.m_pendingRemovals) {}

CAsyncNetRequestManager& CAsyncNetRequestManager::operator=(const CAsyncNetRequestManager& o) {
  m_requests = o.m_requests;
  m_waitHandles = o.m_waitHandles;
  m_handling = o.m_handling;
  m_pendingRemovals = o.m_pendingRemovals;
  return *this;
}

CAsyncNetRequestManager::~CAsyncNetRequestManager() {
  try {
    removeAllRequests();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("netloom::CAsyncNetRequestManager");
  }
}

void CAsyncNetRequestManager::addRequest(CNetRequest* request) {
  request->beginAsync();
  m_pendingRemovals.remove_if([request](const P<CNetRequest>& r) { return r.get() == request; });
  m_requests.emplace_back(request);
  m_waitHandles.push_back(request->getNeedContinueEventHandle());
}

void CAsyncNetRequestManager::removeRequest(CNetRequest* request) {
  P<CNetRequest> keep(request);
  if (m_handling) {
    m_pendingRemovals.push_back(keep);
    return;
  }
  basq::CWindowsEvent* handle = request->getNeedContinueEventHandle();
  std::erase(m_waitHandles, handle);
  m_requests.remove_if([request](const P<CNetRequest>& r) { return r.get() == request; });
}

void CAsyncNetRequestManager::removeAllRequests() {
  if (m_handling) {
    m_pendingRemovals.insert(m_pendingRemovals.end(), m_requests.begin(), m_requests.end());
    return;
  }
  m_requests.clear();
  m_waitHandles.clear();
  m_pendingRemovals.clear();
}

void CAsyncNetRequestManager::waitForEvents(int32_t timeoutMillis) {
  if (m_waitHandles.empty()) {
    // An idle poll, not a wait of the requests: a test clock that sleeps
    // advance must not see it, or an idle thread runs its time away.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  // Compared as unsigned, so every negative time-out is the cap.
  uint32_t wait = timeoutMillis == -1 ? 1000u : std::min<uint32_t>(static_cast<uint32_t>(timeoutMillis), 1000u);
  basq::CWindowsEvent::waitForMultiple(m_waitHandles, false, wait);
}

int32_t CAsyncNetRequestManager::handleEvents(basq::TArray<P<CNetRequest>>* finished) {
  const basq::CTime now = basq::CTime::now();
  m_handling = true;
  std::vector<P<CNetRequest>> done;
  // Entries appended while walking are visited in this pass too.
  for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
    P<CNetRequest> request = *it;
    try {
      if (request->needsContinue()) {
        if (!request->continueAsync()) {
          if (finished) finished->add(request);
          done.push_back(request);
        }
      } else {
        request->handleManualTimeout(now);
      }
    } catch (const std::exception& e) {
      basq::logError(e, "Unexpected exception while handling CNetRequest events in CAsyncNetRequestManager. Ignoring.",
                     basq::String());
    }
  }
  m_handling = false;
  std::list<P<CNetRequest>> removals;
  removals.swap(m_pendingRemovals);
  for (auto& r : removals) static_cast<IAsyncNetRequestManager*>(this)->removeRequest(r);
  for (auto& r : done) static_cast<IAsyncNetRequestManager*>(this)->removeRequest(r);
  for (auto& r : done) {
    try {
      r->finalizeAsync();
    } catch (const std::exception& e) {
      basq::logError(e, "Unexpected exception while finalizing CNetRequest events in CAsyncNetRequestManager. Ignoring.",
                     basq::String());
    }
  }
  return static_cast<int32_t>(done.size());
}

}  // namespace netloom
