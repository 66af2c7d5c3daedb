#pragma once
// Runs the probe program (probe/AppProbe.cpp), one application-object
// scenario per process, with a home, a machine root and a spare folder of
// the test's own, on the display the test process has.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PaneliTestPaths.h"
#include "TestSupport.h"
#include "strxtest/RunTool.h"

namespace paneli_test {

namespace fs = std::filesystem;

struct ProbeRun {
  int exitCode = -1;
  std::string out, err;
  bool says(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
};

// A home, a machine root and a spare folder per test; the probe runs with
// them on the display the test process has.
class UIApp : public paneli_test::UIFixture {
 protected:
  std::string home() const { return m_dir.file("home"); }
  std::string spare() const { return m_dir.file("spare"); }
  std::string logFile() const { return home() + "/data/App/logs/prog.xml"; }
  // The Windows form of a host path (C: is the host's root here).
  static std::string windowsPath(const std::string& host) {
    std::string p = "C:" + host;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }

  // extraEnv: more NAME=value words for env, shell-quoted by the caller.
  ProbeRun run(const std::string& scenario, const std::string& arg = "", const std::string& program = panelitest::appProbe(),
               const std::string& extraEnv = "") {
    fs::create_directories(home());
    fs::create_directories(spare());
    fs::create_directories(m_dir.file("root"));
    const std::string out = m_dir.file("out.txt"), err = m_dir.file("err.txt");
    using strxtest::shellQuote;
    // The leak checker's summary would mix into what the probe prints.
    std::string command = "env LSAN_OPTIONS=\"$LSAN_OPTIONS:print_suppressions=0\" HOME=" + shellQuote(home()) + " XDG_DATA_HOME=" + shellQuote(home() + "/data") +
                          " XDG_CONFIG_HOME=" + shellQuote(home() + "/config") +
                          " WINSIM_ROOT=" + shellQuote(m_dir.file("root")) + " PROBE_ARG=" + shellQuote(arg) +
                          " PROBE_DIR=" + shellQuote(spare()) + " " + extraEnv + " " + shellQuote(program) + " " + scenario + " >" +
                          shellQuote(out) + " 2>" + shellQuote(err);
    ProbeRun r;
    r.exitCode = strxtest::runTool(command).exitCode;
    r.out = strxtest::readFile(out);
    r.err = strxtest::readFile(err);
    return r;
  }

  std::string logText() const { return fs::exists(logFile()) ? strxtest::readFile(logFile()) : std::string(); }
  std::string machineRoot() const { return m_dir.file("root"); }
  std::string file(const std::string& name) const { return m_dir.file(name); }
  // The probe installed as App\bin\prog.exe; returns the program.
  std::string installProbe() {
    fs::create_directories(file("App/bin"));
    if (!fs::exists(file("App/bin/prog.exe"))) fs::copy_file(panelitest::appProbe(), file("App/bin/prog.exe"));
    return file("App/bin/prog.exe");
  }

  paneli_test::TempDir m_dir;
};


}  // namespace paneli_test
