#pragma once
// Shared by the tests of the structured log and the reports: files in a
// temporary folder under their Windows names, and this test binary run as a
// second process.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "basq/Path.h"
#include "basq/Time.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace reportstest {

using WinPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// 2024-03-07T09:05:00 UTC.
inline constexpr basq::CTime kMorning = basq::CTime::fromCTime(1709802300);

inline WinPath winPath(const std::string& host) { return basq::fromHostPath(host); }

inline std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts this binary with only the named test, the environment given as
// "NAME=value ..." in front; the child test skips itself without it.
inline std::string childCommand(const std::string& env, const std::string& test) {
  return env + " " + strxtest::shellQuote(ownExecutable()) + " --gtest_filter=" + test;
}

// The lines of a text, each without its line feed; a last line without one
// is returned too.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace reportstest
