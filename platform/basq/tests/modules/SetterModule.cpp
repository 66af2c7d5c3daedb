// A plug-in that changes process-wide state of the base library.
#include "basq/Log.h"
#include "basq/Time.h"

extern "C" void strxModuleSetClock(int64_t micros) {
  basq::CTime::setClock([micros] { return basq::CTime::fromMicros(micros); });
}

extern "C" void strxModuleResetClock() { basq::CTime::setClock(nullptr); }

extern "C" void strxModuleSetThreadName(const char* name) { basq::setCurrentThreadLogName(basq::String(name)); }
