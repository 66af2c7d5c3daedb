#pragma once
// The API program running beside a test as its clients meet it: its URL
// the first line it prints, its standard error in a file, asked to stop
// through its stop route when the object goes; ProgramFolder, a machine
// root of the test's own for it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/ScopedEnv.h"
#include "strxtest/TempDir.h"

namespace handlerstest {

inline std::string programPath() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/lampwick";
}

class RunningProgram {
 public:
  // argv: the program and its options.
  RunningProgram(std::vector<std::string> argv, const std::string& errFile)
      : m_errFile(errFile), m_process(std::move(argv), errFile), m_url(m_process.line()) {}
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Empty when it ended before it served.
  const std::string& url() const { return m_url; }
  pid_t pid() const { return m_process.pid(); }
  std::string errors() const { return strxtest::readFile(m_errFile); }
  // A shipped build refuses the options of development builds.
  bool refusedDevelopmentOptions() const {
    return m_url.empty() && errors().find("available in development builds only") != std::string::npos;
  }
  // Asks it to stop, the first time only; the stop route's answer.
  std::string stop() {
    if (m_url.empty()) return std::string();
    const std::string answer = strxtest::runTool("curl -s " + strxtest::shellQuote(m_url + "stop")).out;
    m_url.clear();
    return answer;
  }
  // Waits for it to end; its exit code.
  int finish() { return m_process.finish(); }

 private:
  std::string m_errFile;
  strxtest::CChildProcess m_process;
  std::string m_url;
};

// WINSIM_ROOT at a folder of the test's own, whose elevation.ini answers
// the program's elevation; the user's IPC endpoints in a folder of their
// own, out of reach of another test's --quit.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINSIM_ROOT", m_dir.path().c_str(), 1);
    std::filesystem::create_directories(path("run"));
    ::chmod(path("run").c_str(), 0700);
    m_runtime.emplace("XDG_RUNTIME_DIR", path("run"));
  }
  void TearDown() override {
    m_runtime.reset();
    ::unsetenv("WINSIM_ROOT");
  }
  void elevation(const std::string& ini) { strxtest::writeFile(path("elevation.ini"), "[elevation]\n" + ini); }
  std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

  std::string m_program = programPath();
  strxtest::TempDir m_dir;
  std::optional<strxtest::ScopedEnv> m_runtime;
};

}  // namespace handlerstest
