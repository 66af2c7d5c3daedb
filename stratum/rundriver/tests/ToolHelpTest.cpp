// Every user's program explains itself: --help and -h print the same help
// on stdout and exit 0, naming every option and environment variable the
// program's source reads, and a wrong option exits 2 with the usage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fs = std::filesystem;
using strxtest::shellQuote;

namespace {

struct Output {
  int code = -1;
  std::string out, err;
};

Output runProgram(const std::string& name, const std::string& args) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  const fs::path program = (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal();
  strxtest::TempDir temp;
  const fs::path err = temp.path() / "stderr.txt";
  const strxtest::ToolResult r =
      strxtest::runTool(shellQuote(program.string()) + " " + args + " 2>" + shellQuote(err.string()));
  return Output{r.exitCode, r.out, strxtest::readFile(err.string())};
}

// The options ("--name" literals) and environment variables (getenv) a
// program's source reads, with those of the shared headers it calls on.
std::set<std::string> namesReadBy(const std::string& program) {
  const std::string source = strxtest::readFile("../tools/" + program + ".cpp");
  std::set<std::string> names;
  static const std::regex option("\"(--[A-Za-z][A-Za-z-]*)"), variable("getenv\\(\"([A-Z_]+)\"\\)");
  for (const std::regex* re : {&option, &variable})
    for (std::sregex_iterator it(source.begin(), source.end(), *re), end; it != end; ++it) names.insert((*it)[1]);
  if (source.find("httpLoginOption()") != std::string::npos) names.insert("--allow-http-login");
  if (source.find("progressOptions(") != std::string::npos) names.insert({"--progress", "--quiet"});
  if (source.find("storageEnvironment(") != std::string::npos)
    names.insert({"STRX_PASSWORD", "STRX_STORAGE_USER", "STRX_STORAGE_PASSWORD", "WINSIM_ROOT"});
  return names;
}

TEST(ToolHelp, EveryProgramExplainsEveryOptionItReads) {
  const std::vector<std::string> programs = {"strx_backup",     "strx_restore",       "strx_storage",
                                             "strx_image",      "strx_image_restore", "strx_service",
                                             "strx_daemonctl",  "strx_serviceplan",   "strx_oauth",
                                             "strx_sample",     "strx_rescue_media",  "strx_widget_demo"};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const Output help = runProgram(program, "--help");
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: " + program + " ", 0), 0u) << help.out;
    for (const char* section : {"\nOptions:\n", "\nExit codes:\n", "\nExamples:\n  " /* one use at least */})
      EXPECT_NE(help.out.find(section), std::string::npos) << section << "\n" << help.out;
    const std::set<std::string> names = namesReadBy(program);
    for (const std::string& name : names) {
      // An option stands at the start of its help line; a variable in the
      // environment section.
      const bool isOption = name.rfind("--", 0) == 0;
      EXPECT_NE(help.out.find(isOption ? "\n  " + name : name), std::string::npos) << name << " has no help";
    }
    EXPECT_EQ(runProgram(program, "-h").out, help.out);

    const Output wrong = runProgram(program, "--no-such-option");
    EXPECT_EQ(wrong.code, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find(program + ": unknown argument '--no-such-option'\nusage: " + program + " "),
              std::string::npos)
        << wrong.err;
    EXPECT_NE(wrong.err.find(program + " --help for more\n"), std::string::npos) << wrong.err;
  }
}

// A default the help names is the one the program takes when the option is
// left out.
TEST(ToolHelp, ThreadDefaultsAreThoseTheProgramsUse) {
  struct Case {
    std::string program, defaultText;
  } cases[] = {
      {"strx_image", "0, one per usable CPU up to 8"},
      {"strx_backup", "0, one per usable CPU"},
      {"strx_restore", "0, one per usable CPU up to 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string help = runProgram(c.program, "--help").out;
    const size_t at = help.find("\n  --threads ");
    ASSERT_NE(at, std::string::npos) << help;
    // The help wraps its lines.
    const std::string option =
        std::regex_replace(help.substr(at, help.find("\n  --", at + 1) - at), std::regex("\\s+"), " ");
    EXPECT_NE(option.find(c.defaultText), std::string::npos) << option;
  }
}

// A value the option cannot take is a usage error that names the option,
// not a run with a zero.
TEST(ToolHelp, AWrongOptionValueIsAUsageError) {
  struct Case {
    std::string program, args, message;
  } cases[] = {
      {"strx_backup", "s t c --threads many", "--threads takes a whole number from 0, not 'many'"},
      {"strx_backup", "s t c --format tar", "unknown format 'tar'"},
      {"strx_backup", "s t c --threads", "--threads needs its N"},
      {"strx_backup", "s t", "too few arguments"},
      {"strx_restore", "s d extra", "unexpected argument 'extra'"},
      {"strx_storage", "repair s", "unknown command 'repair'"},
      {"strx_image", "b c v --format standard", "not an image format: 'standard'"},
      {"strx_backup", "s t c --password pw", "pass the storage password in STRX_PASSWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    const Output o = runProgram(c.program, c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(c.program + ": " + c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--help for more"), std::string::npos) << o.err;
  }
}

}  // namespace
