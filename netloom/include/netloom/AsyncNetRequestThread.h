#pragma once
// A worker thread ("netloom.asyncNetRequest") that runs any number of
// asynchronous requests for its owner. Any thread adds and removes requests
// through IAsyncNetRequestManager; the thread hands them, in its next pass,
// to a request manager of its own that lives on its stack.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "netloom/AsyncNetRequestManager.h"

namespace netloom {

class CAsyncNetRequestThread : public basq::CThread, public virtual IAsyncNetRequestManager {
 public:
  // Called once every pass of the thread's loop.
  class IProgressHandler : public virtual basq::IBase {
   public:
    virtual void onProgress() = 0;
  };

  // Carries one removal to the thread; an empty request means all.
  class CRemoveRequest : public basq::CBase {
   public:
    explicit CRemoveRequest(CNetRequest* request) : request(request) {}
    basq::P<CNetRequest> request;
    basq::CSignal done;
  };

  explicit CAsyncNetRequestThread(IProgressHandler* progressHandler = nullptr);
  // Stops the thread and waits for it.
  ~CAsyncNetRequestThread() override;

  // Queued; begun in the next pass, after the current wait has ended. Takes
  // a removal of the same request off the queue (its caller is released).
  void addRequest(CNetRequest* request) override;
  // Returns once the removal is done, at once on the thread itself (done in
  // the next pass) or when the thread does not run (the removal waits for
  // its start).
  void removeRequest(CNetRequest* request) override;
  void removeAllRequests() { removeRequest(nullptr); }

 protected:
  void runImpl() override;
  virtual void onThreadExit() {}
  virtual void handleManagerEvents(CAsyncNetRequestManager& manager);
  void processRemoveRequests(CAsyncNetRequestManager& manager);

 private:
  basq::CMutex m_addQueueLock;
  basq::TArray<basq::P<CNetRequest>> m_addQueue;
  basq::CMutex m_removeQueueLock;
  basq::TArray<basq::P<CRemoveRequest>> m_removeQueue;
  basq::P<IProgressHandler> m_progressHandler;
};

}  // namespace netloom
