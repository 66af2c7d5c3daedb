#pragma once
// CRecyclableRequest: an HTTP request borrowed from a request recycler. On
// its last release it goes back to the recycler's pool instead of being
// freed, so that its connection serves the next request to the same server.
// IIsAsyncDone: how others ask a request maker whether its asynchronous run
// has ended.

#include "basq/Base.h"
#include "basq/URI.h"
#include "netloom/NetRequest.h"

namespace skyvault {

class CRequestRecycler;

class IIsAsyncDone : public virtual basq::IBase {
 public:
  virtual bool isAsyncDone() = 0;
};

class CRecyclableRequest : public netloom::CNetRequest {
 public:
  CRecyclableRequest() = default;

  // The recycler calls this on every request it hands out.
  void enableRecycling(CRequestRecycler* recycler, const basq::CURI& uri);
  // For a request left in an unknown state: its last release frees it.
  void disableRecycling();
  bool isRecyclingEnabled() const { return m_recycler; }

 protected:
  void deleteThis() const override;

 private:
  // Mutable: the hand-back happens in the const deletion hook.
  mutable basq::P<CRequestRecycler> m_recycler;
  mutable basq::CURI m_recycleURI;
};

}  // namespace skyvault
