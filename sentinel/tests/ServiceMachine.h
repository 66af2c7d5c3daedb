#pragma once
// A machine of the test's own for the services control manager: a private
// root with short supervisor times, the test service program, and the
// clean-up of every service the test left installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basq/Path.h"
#include "basq/SystemPaths.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "snlx/DaemonController.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"
#include "win/Ini.h"
#include "win/ServiceControl.h"

namespace sentineltest {

namespace fs = std::filesystem;

inline std::string binaryDir() {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct ServiceMachine : ::testing::Test {
  strxtest::TempDir root, work;
  std::string oldRoot;
  bool hadRoot = false;
  std::vector<std::string> services;

  ServiceMachine() {
    if (const char* r = std::getenv("WINSIM_ROOT")) oldRoot = r, hadRoot = true;
    ::setenv("WINSIM_ROOT", root.path().c_str(), 1);
    write("drives.ini", "[drives]\nC=" + work.path().string() + "\nD=/\n");
    write("folders.ini", "[windows]\nprofiles=" + work.path().string() + "/profiles\n");
    write("services.ini",
          "[supervisor]\nstopSeconds=2\nkillSeconds=2\nrestartLimit=2\nrestartDelayMillis=200\nwatchdogSeconds=2\n"
          "[systemd]\nunitFolder=" +
              root.path().string() + "/systemd\n");
    basq::CCachedEnvVars::clear();
  }
  ~ServiceMachine() override {
    for (const std::string& name : services) {
      snlx::CDaemonController c(basq::String::fromUTF8(name), basq::CWindowsPath());
      try {
        c.uninstall();
        c.waitUninstalled(30000);
      } catch (const std::exception&) {
      }
    }
    // Whatever survived the uninstall.
    for (const std::string& name : services) {
      const win::CIniFile s = win::CIniFile::load(statePath(name));
      for (const char* key : {"pid", "supervisorPid"})
        if (const long long pid = s.getInt("state", key, 0); pid > 0) ::kill(pid_t(key[0] == 'p' ? -pid : pid), SIGKILL);
    }
    if (hadRoot)
      ::setenv("WINSIM_ROOT", oldRoot.c_str(), 1);
    else
      ::unsetenv("WINSIM_ROOT");
    basq::CCachedEnvVars::clear();
  }

  void write(const std::string& name, const std::string& text) { strxtest::writeFile((root.path() / name).string(), text); }
  std::string statePath(const std::string& name) const { return (root.path() / "services" / (name + ".state")).string(); }
  std::string recordPath(const std::string& name) const { return (root.path() / "services" / (name + ".ini")).string(); }
  win::CIniFile state(const std::string& name) const { return win::CIniFile::load(statePath(name)); }
  long long pidOf(const std::string& name) const { return state(name).getInt("state", "pid", 0); }
  std::vector<std::string> history(const std::string& name) const {
    return linesOf(readText((root.path() / "services" / (name + ".history")).string()));
  }
  std::string output(const std::string& name) const {
    return readText((root.path() / "services" / (name + ".out")).string());
  }
  static bool alive(long long pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }
  static bool waitGone(long long pid) {
    return strxtest::waitFor(
        "the end of process " + std::to_string(pid) + " (alive)", [pid] { return alive(pid); },
        [](bool running) { return !running; });
  }
  // Waits for the supervisor of the service to be gone from its state.
  bool waitSupervisorGone(const std::string& name) {
    return strxtest::waitFor(
        "the end of the supervisor of " + name + " (its pid)",
        [&] { return state(name).getInt("state", "supervisorPid", 1); }, [](long long pid) { return pid == 0; });
  }

  static std::string testServiceProgram() { return binaryDir() + "/sentinel_test_service"; }

  // Installs the test service under the name with the arguments (its mode
  // first).
  snlx::CDaemonController install(const std::string& name, const std::vector<std::string>& args,
                                  bool needsLAN = false) {
    services.push_back(name);
    snlx::CDaemonInfo info;
    info.setDisplayName("Test service " + basq::String::fromUTF8(name));
    info.setDescription("A service of the tests");
    info.setExePath(basq::fromHostPath(testServiceProgram()));
    info.setNeedsLANAccess(needsLAN);
    for (const std::string& a : args) info.getParams().add(basq::String::fromUTF8(a));
    const basq::String id = basq::String::fromUTF8(name);
    snlx::CDaemonController::install(info, id, basq::CWindowsPath(u"C:\\ctl"), basq::String(), basq::String(),
                                     basq::String(), basq::String());
    return snlx::CDaemonController(id, basq::CWindowsPath(u"C:\\ctl"));
  }
};

}  // namespace sentineltest
