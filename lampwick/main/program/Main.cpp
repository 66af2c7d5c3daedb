// The API program lampwick.
#include <signal.h>

#include "lampwick/Program.h"

int main(int argc, char** argv) {
  // A client that goes away is a failed write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  return Lampwick::Main::Program::Main(argc, argv);
}
