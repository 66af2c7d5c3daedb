// The backup service's program: the service host with the backup service
// plug-in beside it.
#include <unistd.h>

#include <climits>
#include <string>

#include "gthm/ServiceHost.h"

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  return gthm::runServiceHost(argc, argv, folder + "wardhost.so");
}
