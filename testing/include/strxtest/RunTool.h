#pragma once
// Runs an outside tool through the shell and gives back what it printed, so
// a test can compare our bytes with the tool's; whole files in and out.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace strxtest {

// The outside programs a shell command runs (the words in command place,
// not builtins, not paths).
std::vector<std::string> programsOf(const std::string& command);
// Fails (std::runtime_error) naming the program when scripts/
// test-programs.txt does not list it, or naming its package and
// scripts/install-deps.sh when it is not installed.
void requireTool(const std::string& program);
void requireProgramsOf(const std::string& command);

struct ToolResult {
  int exitCode = -1;
  std::string out;  // stdout only; stderr goes to the test log
};

// Every program the command runs must be listed and installed (see
// requireTool), so a missing one fails with its name, not as a wrong result.
inline ToolResult runTool(const std::string& command) {
  requireProgramsOf(command);
  ToolResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The tool's output; a std::runtime_error naming the command when it fails.
inline std::string mustRunTool(const std::string& command) {
  ToolResult r = runTool(command);
  if (r.exitCode != 0) throw std::runtime_error("command failed (" + std::to_string(r.exitCode) + "): " + command);
  return r.out;
}

// Quotes one argument for /bin/sh.
inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// In blocks: a character at a time through stream iterators costs minutes
// on the disk images of the image tests in a sanitizer build.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << f.rdbuf();
  return std::move(out).str();
}

}  // namespace strxtest
