#pragma once
// The library's one-time initialisation: a process-wide instance, made by
// the first request object or request manager, that initialises the crypto
// library. It lives until the base library tears its global slots down.

#include "basq/Base.h"

namespace netloom {

class CGlobalInit : public basq::CBase {
 public:
  CGlobalInit();
  CGlobalInit(const CGlobalInit& o) : basq::CBase(o) {}
  CGlobalInit& operator=(const CGlobalInit&) { return *this; }
  ~CGlobalInit() override;

  // The process-wide instance, made on the first call.
  static basq::P<CGlobalInit>& get();
  static void ensureInitialized() { (void)get(); }

 protected:
  virtual void dispose() {}
  // Disposes the instance (making it first when there is none); it stays in
  // its slot.
  static void disposeGlobalInstance();
};

}  // namespace netloom
