#pragma once
// Many asynchronous requests driven from one thread. IAsyncNetRequestManager
// is how requesters hand a request over and take it back;
// CAsyncNetRequestManager begins each added request, waits until one of
// them can make progress, runs the steps of those that can, applies the
// time-outs of the others, and removes and finalises the finished ones
// (where their done listeners are told).
//
// The manager has no lock: every call comes from the thread that calls
// handleEvents. Sinks, sources and done listeners run there, inside
// handleEvents, and may add and remove requests meanwhile: removals wait
// for the end of the pass. Other threads go through CAsyncNetRequestThread.

#include <cstdint>
#include <list>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/WindowsEvent.h"
#include "netloom/NetRequest.h"

namespace netloom {

class IAsyncNetRequestManager : public virtual basq::IBase {
 public:
  IAsyncNetRequestManager() = default;
  IAsyncNetRequestManager(const IAsyncNetRequestManager&) = default;
  IAsyncNetRequestManager& operator=(const IAsyncNetRequestManager&) { return *this; }
  virtual ~IAsyncNetRequestManager() = default;

  virtual void addRequest(CNetRequest* request) = 0;
  virtual void removeRequest(CNetRequest* request) = 0;
};

class CAsyncNetRequestManager : public basq::CBase, public virtual IAsyncNetRequestManager {
 public:
  CAsyncNetRequestManager();
  // A copy drives the same requests.
  CAsyncNetRequestManager(const CAsyncNetRequestManager& o);
  CAsyncNetRequestManager& operator=(const CAsyncNetRequestManager& o);
  ~CAsyncNetRequestManager() override;

  // Begins the request at once; a request listed already is begun and
  // listed once more. Cancels a pending removal of it.
  void addRequest(CNetRequest* request) override;
  // Stops driving the request (every entry of it); nothing is done to the
  // request itself. During a pass the removal waits for its end.
  void removeRequest(CNetRequest* request) override;
  void removeAllRequests();
  // Requests pending removal still count.
  int32_t getRequestCount() const { return static_cast<int32_t>(m_requests.size()); }

  // Until a request can make progress, at most 1000 ms (any negative
  // time-out too); 10 ms of sleep when there are no requests.
  virtual void waitForEvents(int32_t timeoutMillis);
  // One pass; the requests that finished in it are appended to the array
  // when given. Returns their number.
  virtual int32_t handleEvents(basq::TArray<basq::P<CNetRequest>>* finished = nullptr);

 private:
  std::list<basq::P<CNetRequest>> m_requests;
  std::vector<basq::CWindowsEvent*> m_waitHandles;
  bool m_handling = false;
  std::list<basq::P<CNetRequest>> m_pendingRemovals;
};

}  // namespace netloom
