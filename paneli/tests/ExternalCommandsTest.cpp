// External commands: delegates, helper files and programs, and the
// fallbacks over the simulated machine, each started program a Python
// script that records the arguments it got.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "paneli/ExternalCommandManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/WaitFor.h"

using basq::String;
using namespace paneli;
namespace fs = std::filesystem;

namespace {

class ExposedManager : public CExternalCommandManager {
 public:
  using CExternalCommandManager::CExternalCommandManager;
  using CExternalCommandManager::finalizeExecCommandForHelper;
};

class Delegate : public basq::CBase, public CExternalCommandManager::IDelegate {
 public:
  explicit Delegate(bool handles) : m_handles(handles) {}
  bool openFileBrowser(const String&, bool) override { return seen("openFileBrowser"); }
  bool openFileBrowserAtDiskList() override { return seen("openFileBrowserAtDiskList"); }
  bool openWebBrowser(const String& url) override { return seen("openWebBrowser " + url.toUTF8()); }
  bool openPartitionManager() override { return seen("openPartitionManager"); }
  bool openCommandPrompt() override { return seen("openCommandPrompt"); }
  std::vector<std::string> calls;

 private:
  bool seen(const std::string& call) {
    calls.push_back(call);
    return m_handles;
  }
  bool m_handles;
};

class ExternalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    fs::create_directories(host("win"));
    paneli_test::writeFile(m_root.file("folders.ini"), "[windows]\nmain=" + host("win") + "\n");
    ::setenv("BASQ_URL_OPENER", recorder("default").c_str(), 1);
    fs::create_directories(host("helpers"));
    manager = new ExposedManager(win("helpers"));
  }
  void TearDown() override {
    ::unsetenv("WINSIM_ROOT");
    ::unsetenv("BASQ_URL_OPENER");
  }

  std::string host(const std::string& name) const { return m_dir.file(name); }
  // The Windows path of a name in the temp folder (C: is the host's root).
  String win(const std::string& name) const {
    std::string p = "C:" + m_dir.file(name);
    for (char& c : p)
      if (c == '/') c = '\\';
    return String(p);
  }
  // A program that records its arguments in <tag>.args, one per NUL.
  std::string recorder(const std::string& tag, const std::string& file = std::string()) {
    const std::string path = file.empty() ? host(tag + ".py") : file;
    const std::string out = host(tag + ".args");
    paneli_test::writeFile(path, "#!/usr/bin/env python3\nimport os, sys\n"
                                 "data = b'\\0'.join(a.encode() for a in sys.argv[1:])\n"
                                 "with open('" + out + ".tmp', 'wb') as f: f.write(data)\n"
                                 "os.rename('" + out + ".tmp', '" + out + "')\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // What the recorder of that tag got; waits for the detached program.
  std::vector<std::string> recorded(const std::string& tag) {
    const std::string file = host(tag + ".args");
    // The recorder renames its whole record into place.
    if (!strxtest::waitFor(
            "the record of " + tag + " in " + file, [&] { return fs::exists(file); },
            [] { return std::string("no record"); }))
      return {"<not run>"};
    const std::string data = paneli_test::readFile(file);
    fs::remove(file);
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i <= data.size(); ++i)
      if (i == data.size() || data[i] == '\0') {
        args.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    return args;
  }
  bool ran(const std::string& tag) const { return fs::exists(host(tag + ".args")); }
  void helperFile(const std::string& name, const std::string& text) {
    paneli_test::writeFile(host("helpers/" + name), text);
  }

  basq::P<ExposedManager> manager;

 private:
  paneli_test::TempDir m_dir, m_root;
};

const String kURL("https://example.test/a?q=1");

}  // namespace

TEST_F(ExternalCommands, HelperFilesBuildTheirCommandFromTheirLines) {
  const String rec = win("rec.py");
  recorder("rec");
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> args;
  } cases[] = {
      {"only the program", rec.toUTF8(), {kURL.toUTF8()}},
      {"CRLF, blank and indented lines",
       "\r\n   " + rec.toUTF8() + "  \r\n\r\n\t--new-window \r\n  $1\r\n",
       {"--new-window", kURL.toUTF8()}},
      {"$1 twice", rec.toUTF8() + "\n--a=$1\n--b=$1\n", {"--a=" + kURL.toUTF8(), "--b=" + kURL.toUTF8()}},
      {"a later placeholder", rec.toUTF8() + "\n--app=$1\n--tail\n", {"--app=" + kURL.toUTF8(), "--tail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helperFile("openWebBrowser.basqcall", c.text);
    basq::P<basq::CLogCapture> log(new basq::CLogCapture);
    manager->openWebBrowser(kURL);
    EXPECT_EQ(recorded("rec"), c.args);
    EXPECT_TRUE(log->contains("Calling external command helper for 'openWebBrowser': ", basq::LogInfo));
  }
}

TEST_F(ExternalCommands, WhichHelperRuns) {
  recorder("file");
  recorder("exe", host("helpers/openWebBrowser.exe"));
  // Both kinds: the helper file wins.
  helperFile("openWebBrowser.basqcall", win("file.py").toUTF8());
  manager->openWebBrowser(kURL);
  EXPECT_EQ(recorded("file"), std::vector<std::string>{kURL.toUTF8()});
  EXPECT_FALSE(ran("exe"));
  // The program alone gets the argument.
  fs::remove(host("helpers/openWebBrowser.basqcall"));
  manager->openWebBrowser(kURL);
  EXPECT_EQ(recorded("exe"), std::vector<std::string>{kURL.toUTF8()});

  // A helper others could change is skipped: the default opener runs.
  ::chmod(host("helpers/openWebBrowser.exe").c_str(), 0757);
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  manager->openWebBrowser(kURL);
  EXPECT_EQ(recorded("default"), std::vector<std::string>{kURL.toUTF8()});
  EXPECT_FALSE(ran("exe"));
  EXPECT_TRUE(log->contains("Skipping external command helper", basq::LogWarning));
  ::chmod(host("helpers/openWebBrowser.exe").c_str(), 0755);
  ::chmod(host("helpers").c_str(), 0777);  // so is one in a folder others can write
  manager->openWebBrowser(kURL);
  EXPECT_EQ(recorded("default"), std::vector<std::string>{kURL.toUTF8()});
  ::chmod(host("helpers").c_str(), 0700);

  // No helper folder at all: the default opener.
  basq::P<ExposedManager> bare(new ExposedManager(win("missing")));
  bare->openWebBrowser(kURL);
  EXPECT_EQ(recorded("default"), std::vector<std::string>{kURL.toUTF8()});
}

TEST_F(ExternalCommands, DelegatesComeFirst) {
  recorder("exe", host("helpers/openWebBrowser.exe"));
  basq::P<Delegate> declines(new Delegate(false)), handles(new Delegate(true)), later(new Delegate(true));
  manager->addDelegate(declines);
  manager->addDelegate(handles);
  manager->addDelegate(later);
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  manager->openWebBrowser(kURL);
  manager->openCommandPrompt();
  EXPECT_EQ(declines->calls, (std::vector<std::string>{"openWebBrowser " + kURL.toUTF8(), "openCommandPrompt"}));
  EXPECT_EQ(handles->calls.size(), 2u);
  EXPECT_TRUE(later->calls.empty());
  EXPECT_TRUE(log->records().empty());
  EXPECT_FALSE(ran("exe"));
}

TEST_F(ExternalCommands, WebAddressesAreCheckedBeforeAnyoneSeesThem) {
  recorder("rec");
  helperFile("openWebBrowser.basqcall", win("rec.py").toUTF8());
  // Shell syntax arrives as one argument, unchanged: nothing runs a shell.
  const std::string tricky = "https://example.test/$(id)/`id`;x|y&z=$HOME";
  manager->openWebBrowser(String(tricky));
  EXPECT_EQ(recorded("rec"), std::vector<std::string>{tricky});

  basq::P<Delegate> delegate(new Delegate(true));
  manager->addDelegate(delegate);
  for (const char* bad : {"file:///etc/passwd", "-x", "--help", "https://a b.test/", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(manager->openWebBrowser(String(bad)), basq::CInvalidArgError);
  }
  EXPECT_TRUE(delegate->calls.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ran("rec"));
  EXPECT_FALSE(ran("default"));
}

TEST_F(ExternalCommands, FallbacksOverTheSimulatedMachine) {
  basq::P<ExposedManager> bare(new ExposedManager(win("missing")));
  EXPECT_THROW(CExternalCommandManager::getWindowsExplorerPath(), basq::CError);
  EXPECT_THROW(bare->openFileBrowser("C:\\Data", false), basq::CError);

  recorder("explorer", host("win/explorer.exe"));
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  bare->openFileBrowser("C:\\My Data\\photos", true);
  EXPECT_EQ(recorded("explorer"), std::vector<std::string>{"/e,/root,C:\\My Data\\photos"});
  EXPECT_TRUE(log->contains(String("No external command helper found for 'openFileBrowser'. Calling Windows Explorer "
                            "directly (exe: " +
                                host("win/explorer.exe") + ", args: /e,/root,\"C:\\My Data\\photos\")"),
                            basq::LogInfo));
  bare->openFileBrowser("C:\\Data", false);
  EXPECT_EQ(recorded("explorer"), std::vector<std::string>{"/e,C:\\Data"});
  bare->openFileBrowserAtDiskList();
  EXPECT_EQ(recorded("explorer"), std::vector<std::string>{"/E,::{20D04FE0-3AEA-1069-A2D8-08002B30309D}"});
  // The default application opens web addresses only.
  EXPECT_THROW(bare->openPartitionManager(), basq::CInvalidArgError);
}

TEST_F(ExternalCommands, ShippedHelpersNameTheDesktopPrograms) {
  const struct {
    const char* helper;
    std::vector<String> args;
    const char* program;
    std::vector<String> expected;
  } cases[] = {
      {"openWebBrowser", {kURL}, "xdg-open", {kURL}},
      {"openFileBrowser", {"C:\\Data"}, "xdg-open", {"C:\\Data"}},
      {"openFileBrowserAtDiskList", {}, "gnome-disks", {}},
      {"openPartitionManager", {}, "gnome-disks", {}},
      {"openCommandPrompt", {}, "x-terminal-emulator", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    const std::string shipped = "externalCommands/" + std::string(c.helper) + ".basqcall";
    ASSERT_TRUE(fs::exists(shipped));
    basq::CExecCommand command(String("C:" + fs::absolute(shipped).lexically_normal().string()), c.args);
    manager->finalizeExecCommandForHelper(command);
    EXPECT_EQ(command.getProgram(), String(c.program));
    EXPECT_EQ(command.getArgs(), c.expected);
  }
}
