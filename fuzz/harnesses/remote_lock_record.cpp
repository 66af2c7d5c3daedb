// The record a server's storage lock holds, as a newcomer reads it to tell
// whether its holder went away.

#include <string>

#include "../FuzzSupport.h"
#include "basq/RemoteLock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strxfuzz::tolerate(
      [&] { basq::isRemoteLockRecordAbandoned(std::string(reinterpret_cast<const char*>(data), size)); });
  return 0;
}
