#pragma once
// Where this checkout's paneli sources and this build's probe program lie.
// Only PaneliTestPaths.cpp is compiled with the paths: every other test
// object is the same in every checkout and build folder, and the compiler
// cache serves it to all of them.

namespace panelitest {

const char* sourceDir();
const char* appProbe();

}  // namespace panelitest
