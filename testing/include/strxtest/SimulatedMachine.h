#pragma once
// A machine root of its own for one test: drive C: is a fresh host folder,
// the Windows folder C:\Windows with System32 (and SysWOW64), the temporary
// folder C:\Temp; $WINSIM_ROOT and $TMPDIR point there while the object
// lives. With tools set, the machine's cmd.exe and diskpart.exe are
// installed into System32.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "win/DeploymentKit.h"

namespace strxtest {

class SimulatedMachine {
 public:
  explicit SimulatedMachine(bool tools = true) {
    namespace fs = std::filesystem;
    for (const char* d : {"root/registry", "c/Windows/System32", "c/Windows/SysWOW64", "c/Temp"})
      fs::create_directories(m_dir.path() / d);
    writeFile(m_dir / "root/drives.ini", "[drives]\nC=" + m_dir.file("c") + "\n");
    writeFile(m_dir / "root/folders.ini", "[windows]\nmain=" + m_dir.file("c/Windows") +
                                              "\nsystem=" + m_dir.file("c/Windows/System32") +
                                              "\ntemp=" + m_dir.file("c/Temp") + "\n");
    keep("WINSIM_ROOT", m_oldRoot, m_hadRoot);
    keep("TMPDIR", m_oldTmp, m_hadTmp);
    ::setenv("WINSIM_ROOT", m_dir.file("root").c_str(), 1);
    ::setenv("TMPDIR", m_dir.file("c/Temp").c_str(), 1);
    if (tools) win::installSystemTools();
  }
  ~SimulatedMachine() {
    restore("WINSIM_ROOT", m_oldRoot, m_hadRoot);
    restore("TMPDIR", m_oldTmp, m_hadTmp);
  }
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // Host paths: the root, and a path below drive C: ("Temp/x").
  std::string root() const { return m_dir.file("root"); }
  std::string rootFile(const std::string& name) const { return m_dir.file("root/" + name); }
  std::string c(const std::string& rest = std::string()) const { return m_dir.file("c/" + rest); }
  const TempDir& dir() const { return m_dir; }

 private:
  static void keep(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (v) value = v;
  }
  static void restore(const char* name, const std::string& value, bool had) {
    if (had)
      ::setenv(name, value.c_str(), 1);
    else
      ::unsetenv(name);
  }
  TempDir m_dir;
  std::string m_oldRoot, m_oldTmp;
  bool m_hadRoot = false, m_hadTmp = false;
};

}  // namespace strxtest
