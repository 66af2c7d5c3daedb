#pragma once
// A request maker's asynchronous run as a background operation of the base
// library, and the adapter that tells a base-library done listener when the
// run has ended. While a run lasts the maker holds the adapter and the
// adapter the maker; the adapter's notification breaks that cycle before it
// tells the caller.

#include <cstdint>

#include "basq/BackgroundOp.h"
#include "basq/Base.h"
#include "netloom/NetRequest.h"
#include "skyvault/RequestMaker.h"

namespace skyvault {

class CRequestBackgroundOp : public basq::CBase, public virtual basq::IBackgroundOp {
 public:
  explicit CRequestBackgroundOp(CRequestMaker* maker) : m_maker(maker) {}
  bool hasFinished() override { return m_maker->isAsyncDone(); }
  bool waitFinished(int64_t timeoutMillis) override;
  void throwErrorIfFailed() override { m_maker->checkAsyncResult(); }

 private:
  basq::P<CRequestMaker> m_maker;
};

class CRequestDoneListener : public basq::CBase, public netloom::CNetRequest::IDoneListener {
 public:
  // The outside listener may be null.
  CRequestDoneListener(basq::IDoneListener* listener, CRequestMaker* maker) : m_listener(listener), m_maker(maker) {}
  void onRequestDone(netloom::CNetRequest* request, const basq::CError* error) override;

 private:
  basq::P<basq::IDoneListener> m_listener;
  basq::P<CRequestMaker> m_maker;
};

}  // namespace skyvault
