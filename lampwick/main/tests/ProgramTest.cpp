// The built program as its callers meet it: the option checks and exit
// codes, the URL on stdout or in its file, serving until stopped or until
// the parent ends, the launcher and the elevated helper. Each test has a
// machine root of its own; elevation.ini makes the machine's programs run
// as a standard user and answers the elevation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "../../handlers/tests/RunningProgram.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/RunTool.h"
#include "strxtest/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using strxtest::shellQuote;

// A shipped build refuses the development options before anything else.
constexpr bool kDevelopmentOptions = LAMPWICK_DEV_OPTIONS;
constexpr const char* kDevelopmentOptionNames[] = {"--enable-external-connect", "--dev-server-key",
                                                   "--dev-pretend-admin"};

std::optional<std::string> developmentOptionIn(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    for (const char* name : kDevelopmentOptionNames)
      if (a == name) return a;
  return std::nullopt;
}

#define SKIP_WITHOUT_DEVELOPMENT_OPTIONS() \
  if (!kDevelopmentOptions) GTEST_SKIP() << "this build refuses the development options the test starts with"

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

class ProgramTest : public handlerstest::ProgramFolder {
 protected:
  ProgramRun run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{m_program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun r;
    r.code = strxtest::runChildProgram(argv, -1, path("out.txt"), path("err.txt"));
    r.out = strxtest::readFile(path("out.txt"));
    r.err = strxtest::readFile(path("err.txt"));
    return r;
  }
};

TEST_F(ProgramTest, OptionChecksAndExitCodes) {
  elevation("standardUser=1\nmode=runas\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--launch", "--quit"}, 1, "--quit and --launch are mutually exclusive."},
      {{"--launch", "--port", "5"}, 1, "--port and --launch are mutually exclusive."},
      {{"--launch", "--port", "-5"}, 1, "--port and --launch are mutually exclusive."},
      {{"--launch", "--enable-external-connect"}, 1, "--enable-external-connect and --launch are mutually exclusive."},
      {{"--launch", "--dev-internal-service"}, 1, "--dev-internal-service cannot be used with --launch."},
      {{"--quit", "--port", "5"}, 1, "--port and --quit are mutually exclusive."},
      {{"--quit", "--port", "-5"}, 1, "--port and --quit are mutually exclusive."},
      {{"--quit", "--enable-external-connect"}, 1, "--enable-external-connect and --quit are mutually exclusive."},
      {{"--quit", "--dev-internal-service"}, 1, "--dev-internal-service cannot be used with --quit."},
      {{"--quit", "--admin-helper"}, 1, "--admin-helper cannot be used with --quit."},
      {{"--quit", "--url-file", "u"}, 1, "--url-file cannot be used with --quit."},
      {{"--quit", "--dev-server-key", "k"}, 1, "--dev-server-key cannot be used with --quit."},
      {{"--quit", "--parent-process-id", "7"}, 1, "--parent-process-id cannot be used with --quit."},
      {{"--quit", "--parent-process-id", "0"}, 0, ""},
      {{"--admin-helper"}, 11, "Must be run with administrator rights / elevated."},
      {{"--enable-external-connect"}, 11,
       "Must be run with administrator rights / elevated when --enable-external-connect is specified."},
      {{"--dev-internal-service"}, 11,
       "Must be run with administrator rights / elevated when --dev-internal-service is specified."},
      {{"--go-target", "elsewhere"}, 10, "Exception: "},
  };
  for (Case c : cases) {
    if (auto option = developmentOptionIn(c.args); option && !kDevelopmentOptions)
      c = {c.args, 1, *option + " is available in development builds only."};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--exit-code-file", path("exit.txt")});
    const ProgramRun r = run(args);
    const std::string what = c.args[0] + " " + c.args[1 % c.args.size()];
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(strxtest::readFile(path("exit.txt")), std::to_string(c.code)) << what;
    // Standard output ends every run with one empty line.
    EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n") << what;
  }
  EXPECT_EQ(run({"--quit"}).out, "No running client process found.\n\n");

  // The parser's own refusals write no exit-code file.
  fs::remove(path("exit.txt"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--port", "x"}, {"extra"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--exit-code-file", path("exit.txt")});
    EXPECT_NE(run(all).code, 0) << args[0];
    EXPECT_FALSE(fs::exists(path("exit.txt"))) << args[0];
  }
  const ProgramRun help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Lampwick API"), std::string::npos);
  EXPECT_NE(help.out.find("--dev-admin-helper-start-timeout"), std::string::npos);
}

const std::regex kUrl(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/)");

// A server of the program beside the test, its stdout read line by line.
struct Serving {
  explicit Serving(std::vector<std::string> argv, const std::string& errFile) : child(std::move(argv), errFile) {}
  strxtest::CChildProcess child;
};

std::string curl(const std::string& url) { return strxtest::mustRunTool("curl -s " + shellQuote(url)); }

TEST_F(ProgramTest, ServesUntilStoppedAndPublishesItsUrl) {
  SKIP_WITHOUT_DEVELOPMENT_OPTIONS();
  // A random key when the development key is empty; the URL on stdout.
  {
    Serving s({m_program, "--dev-server-key", ""}, path("serve.err"));
    const std::string url = s.child.line();
    EXPECT_TRUE(std::regex_match(url, kUrl)) << url;
    EXPECT_EQ(curl(url + "stop"), "{\"result\":\"ok\"}");
    EXPECT_EQ(s.child.line(), "");
    EXPECT_EQ(s.child.finish(), 0);
    const std::string err = strxtest::readFile(path("serve.err"));
    EXPECT_NE(err.find("URL was written to stdout"), std::string::npos);
    EXPECT_NE(err.find("Server has stopped."), std::string::npos);
    EXPECT_EQ(err.find(url.substr(url.find('/', 8) + 1, 36)), std::string::npos) << "the key is never logged";
  }
  // A stale URL file goes at once; the new URL arrives whole, 0600.
  const std::string urlFile = path("url.txt");
  strxtest::writeFile(urlFile, "http://127.0.0.1:1/stale/");
  Serving s({m_program, "--url-file", urlFile}, path("serve2.err"));
  // The new URL replaces the stale one whole: once there, it stays.
  ASSERT_TRUE(strxtest::waitFor(
      "the new URL in " + urlFile,
      [&] {
        if (!fs::exists(urlFile)) return false;
        const std::string text = strxtest::readFile(urlFile);
        return !text.empty() && text.find("stale") == std::string::npos;
      },
      [&] { return fs::exists(urlFile) ? "\"" + strxtest::readFile(urlFile) + "\"" : std::string("no file"); }));
  const std::string url = strxtest::readFile(urlFile);
  EXPECT_TRUE(std::regex_match(url, kUrl)) << url;
  struct stat st {};
  ASSERT_EQ(::stat(urlFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(urlFile + ".tmp"));
  curl(url + "stop");
  EXPECT_EQ(s.child.finish(), 0);
}

TEST_F(ProgramTest, EndsWithItsParent) {
  // A parent that is gone before the start stops the server at once.
  Serving gone({m_program, "--parent-process-id", "999999999"}, path("gone.err"));
  EXPECT_TRUE(std::regex_match(gone.child.line(), kUrl));
  EXPECT_EQ(gone.child.finish(), 0);
  EXPECT_NE(strxtest::readFile(path("gone.err")).find("Parent process has exited, so we also exit now."),
            std::string::npos);

  strxtest::CChildProcess parent({"sleep", "100000"});
  Serving s({m_program, "--parent-process-id", std::to_string(parent.pid())}, path("parent.err"));
  const std::string url = s.child.line();
  EXPECT_EQ(curl(url + "stop/"), "{\"result\":\"ok\"}") << "serves while the parent lives";
  parent.finish(SIGKILL);
  EXPECT_EQ(s.child.finish(), 0);
}

TEST_F(ProgramTest, LaunchesAServerAndTheElevatedHelper) {
  SKIP_WITHOUT_DEVELOPMENT_OPTIONS();
  // A plain server: the launcher passes its URL on and ends; it serves on.
  const ProgramRun launched = run({"--launch", "--dev-server-key", "launched-key", "--url-file", path("launch-url.txt")});
  EXPECT_EQ(launched.code, 0) << launched.err;
  const std::string url = strxtest::readFile(path("launch-url.txt"));
  EXPECT_EQ(url.substr(url.size() - 14), "/launched-key/");
  EXPECT_NE(launched.err.find("Server is ready."), std::string::npos);
  EXPECT_EQ(curl(url + "stop"), "{\"result\":\"ok\"}");

  // The helper, on a standard-user machine: elevated when the user agrees.
  // The folder through which it told its URL is gone once the launcher
  // has it.
  fs::create_directories(path("tmp"));
  {
    const strxtest::ScopedEnv temp("TMPDIR", path("tmp"));
    elevation("standardUser=1\nmode=runas\n");
    const ProgramRun helper = run({"--launch", "--admin-helper", "--dev-server-key", "helper-key"});
    EXPECT_EQ(helper.code, 0) << helper.err;
    const std::string helperUrl = helper.out.substr(0, helper.out.find('\n'));
    EXPECT_EQ(helperUrl.substr(helperUrl.size() - 12), "/helper-key/");
    EXPECT_TRUE(fs::is_empty(path("tmp")));
    EXPECT_EQ(curl(helperUrl + "stop"), "{\"result\":\"ok\"}");
  }

  // Declined or refused elevation is 12.
  struct Case {
    std::string ini;
    std::vector<std::string> extra;
    int code;
    std::string message;
  } cases[] = {
      {"standardUser=1\nmode=runas\nanswer=decline\n", {}, 12, "User has declined admin elevation"},
      {"standardUser=1\nmode=refuse\n", {}, 12, "User has declined admin elevation"},
  };
  for (const Case& c : cases) {
    elevation(c.ini);
    std::vector<std::string> args{"--launch", "--admin-helper"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.code, c.code) << c.ini << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.ini << r.err;
  }
}

}  // namespace
