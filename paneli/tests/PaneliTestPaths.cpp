/*
 * Turns two string macros supplied by the build into linkable functions.
 */
#include "PaneliTestPaths.h"

namespace panelitest {

const char* sourceDir() { return PANELI_SOURCE_DIR; }
const char* appProbe() { return PANELI_APP_PROBE; }

}  // namespace panelitest
