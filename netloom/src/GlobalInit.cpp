#include "netloom/GlobalInit.h"

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"
#include "reliq/OpenSSLInit.h"

namespace netloom {

namespace {
basq::CSafeGlobalSlot g_instanceSlot;
}  // namespace

CGlobalInit::CGlobalInit() { reliq::COpenSSLInit::ensureInitialized(); }

CGlobalInit::~CGlobalInit() {
  try {
    dispose();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("netloom::CGlobalInit");
  }
}

basq::P<CGlobalInit>& CGlobalInit::get() {
  return *g_instanceSlot.use<basq::P<CGlobalInit>>(
      []() -> void* { return new basq::P<CGlobalInit>(new CGlobalInit()); },
      [](void* p) { delete static_cast<basq::P<CGlobalInit>*>(p); });
}

void CGlobalInit::disposeGlobalInstance() { get()->dispose(); }

}  // namespace netloom
