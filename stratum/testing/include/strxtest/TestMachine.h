#pragma once
// A machine of its own for one test: $WINSIM_ROOT points at a fresh folder
// (drives, devices, folders and registry hives written by the test) and the
// cached environment is forgotten; both are restored afterwards.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "basq/Registry.h"
#include "basq/SystemPaths.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest {

class CTestMachine {
 public:
  CTestMachine() {
    if (const char* old = std::getenv("WINSIM_ROOT")) m_old = old, m_hadOld = true;
    ::setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    write("drives.ini", "[drives]\nC=" + m_work.path().string() + "\n");
    write("folders.ini", "");
    basq::CCachedEnvVars::clear();
  }
  ~CTestMachine() {
    for (const std::string& name : m_vars) ::unsetenv(name.c_str());
    if (m_hadOld)
      ::setenv("WINSIM_ROOT", m_old.c_str(), 1);
    else
      ::unsetenv("WINSIM_ROOT");
    basq::CCachedEnvVars::clear();
  }
  CTestMachine(const CTestMachine&) = delete;
  CTestMachine& operator=(const CTestMachine&) = delete;

  void write(const std::string& name, const std::string& text) {
    strxtest::writeFile((m_root.path() / name).string(), text);
  }
  // A host folder on drive C:, made; and its Windows path.
  std::string hostFolder(const std::string& relative) {
    std::filesystem::create_directories(m_work.path() / relative);
    return (m_work.path() / relative).string();
  }
  static std::string windowsPath(const std::string& relative) {
    std::string p = "C:\\" + relative;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  void setEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    m_vars.push_back(name);
    basq::CCachedEnvVars::clear();
  }
  static void setRegistryString(basq::CRegistryKey::Hive hive, const basq::String& key, const basq::String& name,
                                const basq::String& value) {
    basq::CRegistryKey(hive, key, basq::CRegistryKey::KEY_WRITE, true).setStringValue(name, value);
  }
  const std::filesystem::path& root() const { return m_root.path(); }

 private:
  strxtest::TempDir m_root, m_work;
  std::string m_old;
  bool m_hadOld = false;
  std::vector<std::string> m_vars;
};

}  // namespace strxtest
