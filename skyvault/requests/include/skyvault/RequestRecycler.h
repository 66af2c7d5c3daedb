#pragma once
// CRequestRecycler: the pool of finished HTTP requests of one file system,
// per server (host, port and scheme), last in first out per server. A
// request handed out returns itself here when its last user lets it go; the
// pool keeps at most its limit of free requests and drops the one that came
// back longest ago over all servers. Every operation takes the pool's lock;
// requests are reset while it is held.

#include <cstdint>
#include <list>
#include <map>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "skyvault/RecyclableRequest.h"

namespace skyvault {

class CRequestRecycler : public basq::CBase {
 public:
  struct FreeRequest {
    int64_t serial = 0;  // a request returned later has a greater serial
    basq::P<CRecyclableRequest> request;
  };

  // At most 10 free requests kept: enough for the requests of one run at once, few idle connections.
  explicit CRequestRecycler(int32_t maxFreeRequests = 10) : m_maxFreeRequests(maxFreeRequests) {}
  CRequestRecycler(const CRequestRecycler&) = delete;
  CRequestRecycler& operator=(const CRequestRecycler&) = delete;
  ~CRequestRecycler() override;

  // A pooled request of the URI's server, or a new one; its URL is the
  // URI's text and it is bound to come back here.
  basq::P<CRecyclableRequest> getRequest(const basq::CURI& uri);
  // Takes back a request whose binding was dropped (its deletion hook).
  void _addFreeRequest(const basq::CURI& uri, CRecyclableRequest* request);
  int64_t getCreatedRequestCount() const;
  int32_t getFreeRequestCount() const;
  // The number of free requests of the URI's server; -1 when the pool has
  // no list for it at all.
  int32_t getFreeRequestCount(const basq::CURI& uri) const;

 protected:
  static basq::String getKey(const basq::CURI& uri);
  void enforceMaxFreeRequests();

 private:
  mutable basq::CMutex m_mutex;
  int32_t m_maxFreeRequests;
  std::map<basq::String, std::list<FreeRequest>> m_freeRequests GUARDED_BY(m_mutex);  // newest first
  int32_t m_freeRequestCount GUARDED_BY(m_mutex) = 0;
  int64_t m_nextSerial GUARDED_BY(m_mutex) = 1;
  int64_t m_createdRequestCount GUARDED_BY(m_mutex) = 0;
};

}  // namespace skyvault
