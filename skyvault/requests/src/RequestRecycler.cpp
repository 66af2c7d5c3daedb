#include "skyvault/RequestRecycler.h"

#include "basq/Error.h"

namespace skyvault {

using basq::CMutexLock;
using basq::P;
using basq::String;

void CRecyclableRequest::enableRecycling(CRequestRecycler* recycler, const basq::CURI& uri) {
  m_recycler = recycler;
  m_recycleURI = uri;
}

void CRecyclableRequest::disableRecycling() { m_recycler = nullptr; }

void CRecyclableRequest::deleteThis() const {
  if (!m_recycler) {
    delete this;
    return;
  }
  P<CRequestRecycler> recycler = m_recycler;
  const basq::CURI uri = m_recycleURI;
  // Unbound first, so that the request goes back at most once per hand-out
  // and a later drop by the pool frees it.
  m_recycler = nullptr;
  m_recycleURI = basq::CURI();
  auto* self = const_cast<CRecyclableRequest*>(this);
  // The pool's reference revives the count from zero; it becomes the only one.
  recycler->_addFreeRequest(uri, self);
}

CRequestRecycler::~CRequestRecycler() {
  // Freed outside the lock: a request's destructor needs nothing of ours.
  std::map<String, std::list<FreeRequest>> requests;
  {
    CMutexLock lock(m_mutex);
    requests.swap(m_freeRequests);
    m_freeRequestCount = 0;
  }
}

String CRequestRecycler::getKey(const basq::CURI& uri) {
  const String scheme = uri.getScheme().Lower();
  int port = uri.getPort();
  if (port < 0) port = scheme == "https" ? 443 : 80;
  return uri.getHost().Lower() + ":" + basq::toString(port) + ":" + scheme;
}

P<CRecyclableRequest> CRequestRecycler::getRequest(const basq::CURI& uri) {
  CMutexLock lock(m_mutex);
  const String key = getKey(uri);
  P<CRecyclableRequest> request;
  auto it = m_freeRequests.find(key);
  if (it != m_freeRequests.end() && !it->second.empty()) {
    request = std::move(it->second.front().request);
    it->second.pop_front();
    --m_freeRequestCount;
  } else {
    request = new CRecyclableRequest();
    ++m_createdRequestCount;
  }
  request->setURL(uri.toString(false));
  request->enableRecycling(this, uri);
  return request;
}

void CRequestRecycler::_addFreeRequest(const basq::CURI& uri, CRecyclableRequest* request) {
  CMutexLock lock(m_mutex);
  const String key = getKey(uri);
  request->reset();
  m_freeRequests[key].push_front(FreeRequest{m_nextSerial++, P<CRecyclableRequest>(request)});
  ++m_freeRequestCount;
  enforceMaxFreeRequests();
}

void CRequestRecycler::enforceMaxFreeRequests() {
  CMutexLock lock(m_mutex);
  while (m_freeRequestCount > m_maxFreeRequests) {
    auto oldest = m_freeRequests.end();
    for (auto it = m_freeRequests.begin(); it != m_freeRequests.end(); ++it)
      if (!it->second.empty() && (oldest == m_freeRequests.end() || it->second.back().serial < oldest->second.back().serial))
        oldest = it;
    if (oldest == m_freeRequests.end())
      throw basq::CError(
          "INTERNAL ERROR in skyvault::CRequestRecycler::addFreeRequest: maximum number of free requests exceeded, but "
          "did not find an oldest request.");
    oldest->second.pop_back();
    --m_freeRequestCount;
    if (oldest->second.empty()) m_freeRequests.erase(oldest);
  }
}

int64_t CRequestRecycler::getCreatedRequestCount() const {
  CMutexLock lock(m_mutex);
  return m_createdRequestCount;
}

int32_t CRequestRecycler::getFreeRequestCount() const {
  CMutexLock lock(m_mutex);
  return m_freeRequestCount;
}

int32_t CRequestRecycler::getFreeRequestCount(const basq::CURI& uri) const {
  CMutexLock lock(m_mutex);
  auto it = m_freeRequests.find(getKey(uri));
  return it == m_freeRequests.end() ? -1 : static_cast<int32_t>(it->second.size());
}

}  // namespace skyvault
