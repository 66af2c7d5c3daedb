#pragma once
// A unique temporary folder for one test, removed with everything in it when
// the object goes.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace strxtest {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Inside base; memory() is tmpfs where there is one, where syncs cost
  // nothing (tests that store many checkpoints).
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "strxtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    m_text = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  static std::filesystem::path memory() {
    return std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                     : std::filesystem::temp_directory_path();
  }

  const std::filesystem::path& path() const { return m_path; }
  // The folder as text, and a name inside it.
  const std::string& str() const { return m_text; }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::filesystem::path m_path;
  std::string m_text;
};

}  // namespace strxtest
