/*
 * Keeps the folder in a slot that makes an empty string on first use; the setter writes through
 * the same reference that readers get, without locking.
 */
#include "paneli/ResourceBaseFolder.h"

#include "basq/SafeGlobalSlot.h"

namespace paneli {

namespace {
basq::CSafeGlobalSlot g_overrideSlot;
}

basq::String& resourceBaseFolderOverride() {
  return *g_overrideSlot.use<basq::String>([] { return static_cast<void*>(new basq::String); },
                                           [](void* p) { delete static_cast<basq::String*>(p); });
}

void setResourceBaseFolder(const basq::TPathImpl<basq::CWindowsPathTraits>& folder) {
  resourceBaseFolderOverride() = folder.getString();
}

}  // namespace paneli
