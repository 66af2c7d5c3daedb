/*
 * Holds the process's JSON and XML services, each in its own slot guarded by a mutex. A service
 * must be set before get(), which throws on an empty slot; a later set() replaces it, and setting
 * null empties the slot.
 */
#include "basq/JsonService.h"

#include <mutex>

#include "basq/Error.h"

namespace basq {
namespace {

template <class I>
struct CServiceSlot {
  std::mutex mutex;
  P<I> service;
};

template <class I>
CServiceSlot<I>& slot() {
  static CServiceSlot<I>* s = new CServiceSlot<I>;  // documents are read during static destruction too
  return *s;
}

template <class I>
P<I> getInstalled(const char* what) {
  CServiceSlot<I>& s = slot<I>();
  std::lock_guard lock(s.mutex);
  if (!s.service) throw CBadStateError(String("No ") + what + " service is installed in this process.");
  // The reference is taken under the lock, so the caller's service stays alive even if another
  // thread replaces it.
  return s.service;
}

template <class I>
void install(I* service) {
  // Declared before the lock guard and therefore destroyed after it.
  P<I> old;  // released outside the lock: its destructor may use the slot
  CServiceSlot<I>& s = slot<I>();
  std::lock_guard lock(s.mutex);
  old = s.service;
  s.service = service;
}

template <class I>
bool installed() {
  CServiceSlot<I>& s = slot<I>();
  std::lock_guard lock(s.mutex);
  return !s.service.isNull();
}

}  // namespace

P<IJsonService> IJsonService::get() { return getInstalled<IJsonService>("JSON"); }
void IJsonService::set(IJsonService* service) { install<IJsonService>(service); }
bool IJsonService::isSet() { return installed<IJsonService>(); }

P<IXmlService> IXmlService::get() { return getInstalled<IXmlService>("XML"); }
void IXmlService::set(IXmlService* service) { install<IXmlService>(service); }
bool IXmlService::isSet() { return installed<IXmlService>(); }

}  // namespace basq
