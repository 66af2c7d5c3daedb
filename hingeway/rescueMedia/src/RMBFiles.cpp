#include "RMBFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "win/ServiceControl.h"

namespace RescueMediaBuilderLibrary::files {

namespace fs = std::filesystem;

// The platform form of a path (CWindowsPathTraits::toAPIPath) is the host
// path already.
std::string hostOf(const basq::String& windowsPath) {
  const std::string p = windowsPath.toUTF8();
  return !p.empty() && p[0] == '/' ? p : win::hostPathOfWindowsPath(p);
}

bool isFile(const basq::String& path) {
  std::error_code ec;
  const std::string h = hostOf(path);
  return !h.empty() && fs::is_regular_file(h, ec);
}

bool isFolder(const basq::String& path) {
  std::error_code ec;
  const std::string h = hostOf(path);
  return !h.empty() && fs::is_directory(h, ec);
}

int64_t sizeOf(const basq::String& path) {
  std::error_code ec;
  auto size = fs::file_size(hostOf(path), ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

bool readBytes(const basq::String& path, std::string& bytes) {
  std::ifstream in(hostOf(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  bytes = ss.str();
  return !in.bad();
}

bool writeBytes(const basq::String& path, const std::string& bytes) {
  const std::string h = hostOf(path);
  if (h.empty()) return false;
  std::ofstream out(h, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return !out.fail();
}

bool copyFile(const basq::String& from, const basq::String& to) {
  std::error_code ec;
  const std::string a = hostOf(from), b = hostOf(to);
  if (a.empty() || b.empty()) return false;
  fs::copy_file(a, b, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

int64_t folderTotalSize(const basq::String& folder) {
  std::error_code ec;
  int64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(hostOf(folder), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  return total;
}

std::vector<basq::String> allFilesEndingWith(const basq::String& folder, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::path root = hostOf(folder);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(fs::relative(it->path(), root, ec).string());
  }
  std::sort(found.begin(), found.end());
  std::vector<basq::String> out;
  basq::String base = folder;
  while (base.endsWith(u"\\") || base.endsWith(u"/")) base = base.left(base.size() - 1);
  for (auto& rel : found) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    out.push_back(base + "\\" + basq::String::fromUTF8(rel));
  }
  return out;
}

bool makeFolders(const basq::String& folder) {
  std::error_code ec;
  const std::string h = hostOf(folder);
  if (h.empty()) return false;
  fs::create_directories(h, ec);
  return fs::is_directory(h, ec);
}

bool removeFile(const basq::String& path) {
  std::error_code ec;
  return fs::remove(hostOf(path), ec);
}

}  // namespace RescueMediaBuilderLibrary::files
