// Starting a program as administrator, each branch in a probe process of
// its own; the program records its effective user and arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AppProbeSupport.h"
#include "PaneliTestPaths.h"
#include "strxtest/WaitFor.h"

using paneli_test::ProbeRun;
using paneli_test::UIApp;
namespace fs = std::filesystem;

namespace {

class UIAdminLaunch : public UIApp {
 protected:
  std::string recorder() {
    const std::string path = file("record.py"), out = spare() + "/admin.args";
    fs::create_directories(spare());
    paneli_test::writeFile(path, "#!/usr/bin/env python3\nimport os, sys\n"
                                 "open('" + out + ".tmp', 'w').write(' | '.join(['euid=%d' % os.geteuid()] + sys.argv[1:]))\n"
                                 "os.rename('" + out + ".tmp', '" + out + "')\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // What the started program recorded, waiting for it; "" when it did not run.
  std::string started(bool expectRun) {
    const std::string out = spare() + "/admin.args";
    // The program renames its whole record into place.
    if (expectRun) {
      EXPECT_TRUE(strxtest::waitFor(
          "the started program's record " + out, [&] { return fs::exists(out); },
          [] { return std::string("no record"); }));
    }
    return fs::exists(out) ? strxtest::readFile(out) : std::string();
  }
  void elevation(const char* mode) {
    fs::create_directories(machineRoot());
    if (mode) paneli_test::writeFile(machineRoot() + "/elevation.ini", std::string("[elevation]\nmode=") + mode + "\n");
    else fs::remove(machineRoot() + "/elevation.ini");
  }
};

const char* kRan = "euid=0 | --flag | two words";

}  // namespace

TEST_F(UIAdminLaunch, EachBranch) {
  const struct {
    const char* name;
    const char* mode;  // elevation.ini, null for none
    bool nonAdmin;
    bool worker;
    const char* answers;
    bool runs;
    std::vector<std::string> lines;
  } cases[] = {
      {"administrator: at once", nullptr, false, false, "", true, {"admin result: started"}},
      {"UAC on: no dialog", "runas", true, false, "", true, {"admin result: started"}},
      {"refused", nullptr, true, false, "", false, {"admin error: 740 ShellExecuteEx: The requested operation requires elevation."}},
      {"credentials until one is an administrator",
       "prompt",
       true,
       false,
       "alice:wrong;carol:;dave:pw;corp\\alice:secret;.\\alice:secret",
       true,
       {"prompt: main thread=yes previous error=0", "box: Error | The user name or password is incorrect.",
        "prompt: main thread=yes previous error=1326", "box: Cannot use account | Unable to use the account 'carol'.",
        "prompt: main thread=yes previous error=1327",
        "box: Not an administrator | The selected user account is not an administrator account. Please specify an "
        "administrator account.",
        "admin result: started"}},
      {"cancel", "prompt", true, false, "cancel", false,
       {"admin error: 1223 CredUIPromptForWindowsCredentials: The operation was canceled by the user."}},
      {"a worker's call prompts on the main thread", "prompt", true, true, "alice:secret", true,
       {"prompt: main thread=yes previous error=0", "admin result: started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spare());
    fs::remove(machineRoot() + "/accounts.ini");
    elevation(c.mode);
    std::string env = "PROBE_COMMAND=" + strxtest::shellQuote(recorder());
    if (c.nonAdmin) env += " PROBE_NON_ADMIN=1";
    if (c.worker) env += " PROBE_WORKER=1";
    ProbeRun r = run("admin", c.answers, panelitest::appProbe(), env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << r.out;
      if (found != std::string::npos) at = found + line.size();
    }
    if (std::string(c.answers).empty()) {
      EXPECT_EQ(r.out.find("prompt:"), std::string::npos) << r.out;
    }
    EXPECT_EQ(started(c.runs), c.runs ? kRan : "");
  }
  // An empty password is refused with the hint about user account control.
  elevation("prompt");
  ProbeRun empty = run("admin", "carol:;cancel", panelitest::appProbe(),
                       "PROBE_NON_ADMIN=1 PROBE_COMMAND=" + strxtest::shellQuote(recorder()));
  EXPECT_NE(empty.out.find("Another solution would be to enable a Windows feature called 'User account control'"),
            std::string::npos)
      << empty.out;
}

TEST_F(UIAdminLaunch, AnActionDeletedAtExitFreesItsWaiter) {
  elevation("prompt");
  ProbeRun r = run("adminAtExit", "", panelitest::appProbe(),
                   "PROBE_NON_ADMIN=1 PROBE_COMMAND=" + strxtest::shellQuote(recorder()));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.says("admin error: -1 The administrator launch was not run: the application ended before it."))
      << r.out;
  EXPECT_EQ(r.out.find("prompt:"), std::string::npos);
  EXPECT_EQ(started(false), "");
}
