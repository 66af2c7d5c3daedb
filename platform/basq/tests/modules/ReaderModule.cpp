// A plug-in that reads process-wide state of the base library.
#include "basq/Log.h"
#include "basq/Time.h"

extern "C" int64_t strxModuleNow() { return basq::CTime::now().toMicros(); }

extern "C" void strxModuleLog(const char* text) { basq::logInfo(basq::String(text)); }

extern "C" bool strxModuleThreadNameIs(const char* name) {
  return basq::getCurrentThreadLogName() == basq::String(name);
}
