// The storage password of the programs a test runs without one of its own:
// no password ships with them, so every test binary gives one unless the
// environment names another.
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool g_passwordSet = ::setenv("STRX_PASSWORD", "strx backup sample", 0) == 0;

}  // namespace
