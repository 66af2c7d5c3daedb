#pragma once
// The storage password of the small programs: $STRX_PASSWORD, else the
// "password=" line of strx-tools.ini beside the program. Never an argument:
// other users see a process's arguments.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace strxtools {

inline std::filesystem::path settingsFile() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "strx-tools.ini";
}

inline std::string storagePassword() {
  if (const char* p = std::getenv("STRX_PASSWORD"); p && *p) return p;
  std::ifstream in(settingsFile());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("password=", 0) == 0) return line.substr(9);
  throw std::runtime_error("No storage password: set STRX_PASSWORD or \"password=\" in " + settingsFile().string());
}

// True (after a message) when the arguments hold a password.
inline bool refusePasswordArgument(const std::string& arg) {
  if (arg != "--password") return false;
  std::fprintf(stderr, "Pass the storage password in STRX_PASSWORD, not on the command line.\n");
  return true;
}

}  // namespace strxtools
