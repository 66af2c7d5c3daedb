#pragma once
// What the local tools' tests share: a logger that keeps every entry.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lampwick/ApiLogger.h"
#include "strxtest/TestMachine.h"
#include "win/DeploymentKit.h"

namespace localtoolstest {

class RecordingLogger : public Lampwick::IApiLogger {
 public:
  struct Entry {
    Lampwick::LogLevel level;
    std::string message;
  };
  void Log(Lampwick::LogLevel level, const std::string& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back({level, message});
  }
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  std::string All() const {
    std::string all;
    for (const auto& e : Entries()) all += e.message + "\n";
    return all;
  }
  // The level of the first entry that begins with the prefix.
  std::optional<Lampwick::LogLevel> LevelOf(const std::string& prefix) const {
    for (const auto& e : Entries())
      if (e.message.rfind(prefix, 0) == 0) return e.level;
    return std::nullopt;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// A machine whose system folder holds its powershell.exe, with a
// temporary folder of its own (TMPDIR).
struct PowerShellMachine {
  strxtest::CTestMachine machine;
  std::string tmp = machine.hostFolder("tmp");

  PowerShellMachine() {
    machine.write("folders.ini", "[windows]\nsystem=" + (machine.root() / "System32").string() + "\n");
    machine.setEnv("TMPDIR", tmp);
    win::installSystemTools();
  }
  void control(const std::string& text) {
    std::filesystem::create_directories(machine.root() / "powershell");
    machine.write("powershell/control.ini", text);
  }
  std::string calls() const { return strxtest::readFile((machine.root() / "powershell/calls.log").string()); }
};

}  // namespace localtoolstest
