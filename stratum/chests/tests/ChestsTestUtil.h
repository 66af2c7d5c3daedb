#pragma once
// Small helpers of the storage tests: local URIs of temporary files, hex
// digests, and the outside decoder of stored files.

#include <functional>
#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "reliq/DigestManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace chesttest {

inline basq::CURI uriOf(const std::string& hostPath) { return basq::CURI(basq::fromHostPath(hostPath), false); }

inline std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string md5Hex(const void* data, size_t n) {
  auto b = reliq::CDigestManager::get().getType(u"md5")->digestOf(data, n);
  return hexOf(b.getData(), b.getUsed());
}
inline std::string md5Hex(const std::string& s) { return md5Hex(s.data(), s.size()); }

inline basq::TBuffer<unsigned char> bytesOf(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Lines of tab-separated fields printed by a command.
inline std::vector<std::vector<std::string>> rowsOf(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    std::vector<std::string> fields;
    size_t f = 0;
    for (;;) {
      size_t tab = line.find_first_of("\t|", f);
      fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
      if (tab == std::string::npos) break;
      f = tab + 1;
    }
    rows.push_back(fields);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

// Runs chests/tests/storage_decode.py (tests run in stratum/) and splits its
// output into lines of tab-separated fields.
inline std::vector<std::vector<std::string>> decode(const std::string& kind, const std::vector<std::string>& files) {
  std::string cmd = "python3 chests/tests/storage_decode.py " + kind;
  for (const auto& f : files) cmd += " " + strxtest::shellQuote(f);
  strxtest::ToolResult r = strxtest::runTool(cmd);
  if (r.exitCode != 0) return {};
  return rowsOf(r.out);
}

}  // namespace chesttest

namespace chesttest {

// The local file system with answers a test sets: the free space, and a
// failure for folderExists.
class CTunedFileSystem : public basq::CFileSystem {
 public:
  int64_t freeSpace = -2;  // -2: ask the disk
  std::function<void()> onFreeSpace;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override {
    if (onFreeSpace) onFreeSpace();
    return freeSpace == -2 ? basq::CFileSystem::getFreeSpaceInFolder(uri) : freeSpace;
  }
  // Called before each file deletion; may throw (a kill stands in).
  std::function<void(const basq::CURI&)> onDeleteFile;
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override {
    if (onDeleteFile) onDeleteFile(uri);
    basq::CFileSystem::deleteFile(uri, ignoreNotFound);
  }
  // Called before each folder is made sure of (a stored file's place is,
  // before the file moves there); may throw.
  std::function<void(const basq::CURI&)> onEnsureFolder;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override {
    if (onEnsureFolder) onEnsureFolder(uri);
    return basq::CFileSystem::ensureFolderExists(uri, mode);
  }
  // Called before each stream is made (another process's work between two
  // opens stands in).
  std::function<void(const basq::CURI&)> onCreateStream;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    if (onCreateStream) onCreateStream(uri);
    return basq::CFileSystem::createStream(uri, access, flags);
  }
};


}  // namespace chesttest
