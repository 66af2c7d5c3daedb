#include "lampwick/HandleTable.h"

#include "basq/UniqueID.h"

namespace LampwickLib::Api {

std::string NewHandle() {
  // "{XXXXXXXX-...}" from the system's secure generator, without braces.
  const std::string braced = basq::CUniqueID::newID().toString().toLower().toUTF8();
  return braced.substr(1, braced.size() - 2);
}

}  // namespace LampwickLib::Api
