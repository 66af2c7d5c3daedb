#include <gtest/gtest.h>

#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/SimulatedMachine.h"
#include "win/FileVersion.h"
#include "win/ProcessApi.h"

namespace {

using namespace win;

std::u16string toU16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
    } else {
      // The tests' non-ASCII text is two-byte UTF-8.
      out += static_cast<char16_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
    }
  }
  return out;
}

// Runs a command line as CreateProcessW does; the exit code.
DWORD runLine(const std::string& line, const std::string& folder = std::string()) {
  PROCESS_INFORMATION pi;
  std::u16string cmd = toU16(line), cwd = toU16(folder);
  if (!CreateProcessW(nullptr, cmd.c_str(), nullptr, nullptr, 0, CREATE_NO_WINDOW, nullptr,
                      folder.empty() ? nullptr : cwd.c_str(), nullptr, &pi))
    return 0xFFFF0000u | GetLastError();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}

struct CmdCase {
  const char* name;
  std::string batch;      // written to C:\Temp\t.bat (bytes as given) and called; empty: line alone
  std::string line;       // after "cmd.exe /C "
  DWORD exitCode;
  std::string outFile;    // C:\Temp\out.txt afterwards
};

void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.name; }

class CommandInterpreter : public ::testing::TestWithParam<CmdCase> {};

TEST_P(CommandInterpreter, RunsTheBatchSubsetAsCmdDoes) {
  strxtest::SimulatedMachine machine;
  const CmdCase& c = GetParam();
  if (!c.batch.empty()) strxtest::writeFile(machine.c("Temp/t.bat"), c.batch);
  strxtest::writeFile(machine.c("Temp/inner.cmd"), "@exit /b 7\r\n");
  EXPECT_EQ(runLine("cmd.exe /C " + c.line, "C:\\Temp"), c.exitCode);
  const std::string out = machine.c("Temp/out.txt");
  EXPECT_EQ(std::filesystem::exists(out) ? strxtest::readFile(out) : std::string(), c.outFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandInterpreter,
    ::testing::Values(
        // Redirections apply left to right: "2>&1 > f" leaves errors on the console.
        CmdCase{"ErrorsFollowOutputIntoTheFile", "", "\"set NOPE_X > \"C:\\Temp\\out.txt\" 2>&1\"", 1,
                "Environment variable NOPE_X not defined\r\n"},
        CmdCase{"ErrorsBeforeTheFileStayOnTheConsole", "", "\"set NOPE_X 2>&1 > \"C:\\Temp\\out.txt\"\"", 1, ""},
        // An undefined name stays on a command line and vanishes in a batch.
        CmdCase{"UndefinedOnCommandLine", "", "\"echo %NOPE_X%> C:\\Temp\\out.txt\"", 0, "%NOPE_X%\r\n"},
        CmdCase{"UndefinedInBatchEchoesTheEchoState", "echo %NOPE_X% > \"C:\\Temp\\out.txt\"\r\n",
                "C:\\Temp\\t.bat", 0, "ECHO is on.\r\n"},
        CmdCase{"EchoParenthesisWritesTheEmptyValue", "@echo(%NOPE_X%> \"C:\\Temp\\out.txt\"\r\n", "C:\\Temp\\t.bat",
                0, "\r\n"},
        // The exit code of a called batch, and echo's text up to the redirection.
        CmdCase{"ExitCodeOfACalledBatch",
                "@echo off\r\ncall \"C:\\Temp\\inner.cmd\"\r\necho e%ERRORLEVEL% > \"C:\\Temp\\out.txt\"\r\n",
                "C:\\Temp\\t.bat", 7, "e7 \r\n"},
        // A byte-order mark spoils the first line, as it does in cmd.
        CmdCase{"ByteOrderMarkSpoilsTheFirstCommand",
                "\xEF\xBB\xBF" "chcp 65001>nul\r\n@echo e%ERRORLEVEL%> \"C:\\Temp\\out.txt\"\r\n", "C:\\Temp\\t.bat",
                9009, "e9009\r\n"},
        CmdCase{"UnknownProgram", "", "\"nosuchtool.exe > \"C:\\Temp\\out.txt\" 2>&1\"", 9009,
                "'nosuchtool.exe' is not recognized as an internal or external command,\r\noperable program or batch "
                "file.\r\n"},
        // Windows exit codes are 32 bits.
        CmdCase{"WideExitCode", "", "\"exit 3010\"", 3010, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines are read in the code page in force when cmd reaches them: a UTF-8
// name means itself only after chcp 65001.
TEST(CommandInterpreterCodePage, Utf8NamesNeedChcp) {
  strxtest::SimulatedMachine machine;
  strxtest::writeFile(machine.c("Temp/t.bat"), "@echo a> \"C:\\Temp\\\xC3\xB6.txt\"\r\n");
  EXPECT_EQ(runLine("cmd.exe /C C:\\Temp\\t.bat"), 0u);
  EXPECT_FALSE(std::filesystem::exists(machine.c("Temp/\xC3\xB6.txt")));
  strxtest::writeFile(machine.c("Temp/t.bat"), "chcp 65001>nul\r\n@echo J\xC3\xB6rg> \"C:\\Temp\\\xC3\xB6.txt\"\r\n");
  EXPECT_EQ(runLine("cmd.exe /C C:\\Temp\\t.bat"), 0u);
  EXPECT_EQ(strxtest::readFile(machine.c("Temp/\xC3\xB6.txt")), "J\xC3\xB6rg\r\n");
}

TEST(CommandInterpreterStart, WaitsForTheProgramAndTakesItsExitCode) {
  strxtest::SimulatedMachine machine;
  strxtest::writeFile(machine.c("Temp/inner.cmd"), "@exit /b 1618\r\n");
  strxtest::writeFile(machine.c("Temp/t.bat"),
                      "@start /min /wait /machine amd64 cmd.exe /C \"C:\\Temp\\inner.cmd\"\r\n"
                      "@echo e%ERRORLEVEL%> \"C:\\Temp\\out.txt\"\r\n");
  // The batch's last ERRORLEVEL is cmd's exit code.
  EXPECT_EQ(runLine("cmd.exe /C C:\\Temp\\t.bat"), 1618u);
  EXPECT_EQ(strxtest::readFile(machine.c("Temp/out.txt")), "e1618\r\n");
}

TEST(ProgramVersion, StubCarriesItsVersionResource) {
  strxtest::SimulatedMachine machine(false);
  makeBuiltinStub(machine.c("tool.exe"), "winsim_kit dism", CFileVersion{{10, 1, 22621, 1}},
                  CFileVersion{{10, 2, 3, 4}});
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\tool.exe", 0, size, block.data()));
  void* fixed = nullptr;
  unsigned len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &fixed, &len));
  ASSERT_GE(len, 52u);
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwFileVersionMS, (10u << 16) | 1u);
  EXPECT_EQ(info->dwFileVersionLS, (22621u << 16) | 1u);
  EXPECT_EQ(info->dwProductVersionMS, (10u << 16) | 2u);
  EXPECT_EQ(info->dwProductVersionLS, (3u << 16) | 4u);
  // objdump reads it as a PE32+ image with a resource section.
  const std::string dump = strxtest::mustRunTool("objdump -h " + strxtest::shellQuote(machine.c("tool.exe")));
  EXPECT_NE(dump.find("pei-x86-64"), std::string::npos) << dump;
  EXPECT_NE(dump.find(".rsrc"), std::string::npos) << dump;

  strxtest::writeFile(machine.c("plain.exe"), "#!/bin/true\n");
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\plain.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\missing.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsCommandLine, SplitsAndQuotesAsCommandLineToArgv) {
  EXPECT_EQ(splitWindowsCommandLine(R"(a "b c" d\"e "f\\" g\\h "")"),
            (std::vector<std::string>{"a", "b c", "d\"e", "f\\", "g\\\\h", ""}));
  for (const std::string arg : {"plain", "two words", "quote\"inside", "trailing\\", "both \\\" here", ""})
    EXPECT_EQ(splitWindowsCommandLine("x " + quoteWindowsArgument(arg)), (std::vector<std::string>{"x", arg}));
}

}  // namespace
