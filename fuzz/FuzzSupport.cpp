/*
 * Hands a harness its input as a stream or a file, and keeps its files under one temporary folder,
 * made on the first call of privateFolder. That call also sets WINSIM_ROOT, so it has to come
 * before code that reads the variable; emptyFolder and writeInput make the call themselves. A
 * static owner removes the folder at normal exit.
 */
#include "FuzzSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace strxfuzz {

std::map<std::string, unsigned char>& writtenSelectors() {
  static std::map<std::string, unsigned char> selectors;
  return selectors;
}

basq::P<basq::CBufferStream> streamOf(const uint8_t* data, size_t size) {
  basq::P<basq::CBufferStream> s = new basq::CBufferStream;
  if (size) s->write(data, static_cast<int64_t>(size));
  s->seek(0);
  return s;
}

namespace {
// Removes the folder when the process ends normally.
struct CFolderOfProcess {
  std::string path;
  ~CFolderOfProcess() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};
}  // namespace

const std::string& privateFolder() {
  static CFolderOfProcess owner;
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/strx-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::string root = pattern + "/machine";
    ::mkdir(root.c_str(), 0700);
    setenv("WINSIM_ROOT", root.c_str(), 1);
    owner.path = pattern;
    return pattern;
  }();
  return folder;
}

void emptyFolder(const std::string& path) {
  namespace fs = std::filesystem;
  // weakly_canonical resolves links and .. even when the tail does not exist yet.
  const fs::path folder = fs::weakly_canonical(path);
  const fs::path own = fs::canonical(privateFolder());
  // Compares whole path components, so /tmp/ab does not count as inside /tmp/a. Stopping before
  // own's end means outside; a path with nothing left after it is the private folder itself, which
  // is refused too.
  const auto [end, rest] = std::mismatch(own.begin(), own.end(), folder.begin(), folder.end());
  if (end != own.end() || rest == folder.end()) {
    std::fprintf(stderr, "refusing to empty '%s', outside %s\n", path.c_str(), own.c_str());
    std::abort();
  }
  fs::remove_all(folder);
  fs::create_directories(folder);
}

std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = privateFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace strxfuzz
