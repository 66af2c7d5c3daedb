#include "MachineRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "basq/Error.h"
#include "win/MachineRoot.h"

namespace basq::detail {

String getMachineRootFolder() { return String(win::machineRoot()); }

void makeFolders(const String& path, unsigned mode) {
  std::string p = path.toUTF8();
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) throwSysError("create folder " + String(part));
  }
}

}  // namespace basq::detail
