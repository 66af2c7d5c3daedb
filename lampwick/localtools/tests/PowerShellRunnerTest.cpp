// The PowerShell runner against the machine's powershell.exe: the wrapper
// it writes, the events it reads from the wrapper's lines, the result it
// decides from them and the exit code, and what it leaves behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "LocalToolsTestSupport.h"
#include "lampwick/PowerShellRunner.h"
#include "strxtest/RunTool.h"
#include "strxtest/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace LampwickLib::Util;
using Step = PowerShellEventStream::Step;

// The text of an event.
struct EventText {
  std::string operator()(const PowerShellProgress& p) const {
    return "progress " + std::to_string(p.Percent) + " " + p.Activity + "|" + p.Status;
  }
  std::string operator()(const PowerShellWarning& w) const { return "warning " + w.Message; }
  std::string operator()(const PowerShellInformation& i) const { return "information " + i.Message; }
  std::string operator()(const PowerShellError& e) const {
    return "error " + e.Message + " [" + e.ErrorId.value_or("(none)") + "]";
  }
  std::string operator()(const PowerShellCompleted& c) const {
    return std::string("completed ") + (c.Succeeded ? "true" : "false") + " errors " +
           std::to_string(c.ErrorList.size());
  }
};

// Every event of the stream, in order, as short texts.
std::vector<std::string> readAll(PowerShellEventStream& stream) {
  std::vector<std::string> texts;
  PowerShellEvent event;
  Lampwick::CancellationToken none;
  // Each look waits up to a minute for the stream itself.
  EXPECT_TRUE(strxtest::waitFor(
      "the stream's end",
      [&] {
        const Step step = stream.Next(none, std::chrono::seconds(60), event);
        if (step == Step::Item) texts.push_back(std::visit(EventText{}, event));
        return step == Step::End;
      },
      [&] { return "the events so far " + strxtest::describe(texts); }, std::chrono::seconds(300),
      std::chrono::milliseconds(0)));
  return texts;
}

std::string read(const std::string& path) { return strxtest::readFile(path); }

TEST(PowerShellWrapper, IsTheGoldenScriptWithTheCommandInPlace) {
  const std::string golden = read("localtools/tests/golden/wrapper-repair-volume.ps1");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(PowerShellRunner::GeneratePowershellScriptCode("Repair-Volume -DriveLetter E -Scan"), golden);
}

struct PowerShellRuns : ::testing::Test, localtoolstest::PowerShellMachine {};

TEST_F(PowerShellRuns, TurnLinesAndExitCodesIntoEventsAndAResult) {
  struct Case {
    const char* what;
    std::string stdoutText, stderrText, exitCode;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"progress, then a clean end",
       R"({"type":"progress","percent":40,"activity":"Scan","status":"half"}\n)"
       R"({"type":"completed","state":"Completed","hadErrors":false,"succeeded":true}\n)",
       "", "0", {"progress 40 Scan|half", "completed true errors 0"}},
      {"a non-terminating error",
       R"({"type":"error","message":"Access denied","errorId":"Denied,Repair-Volume"}\n)"
       R"({"type":"completed","state":"Completed","hadErrors":true,"succeeded":false}\n)",
       "", "1", {"error Access denied [Denied,Repair-Volume]", "completed false errors 1"}},
      {"exit code 1, nothing said", "", "", "1",
       {"error Powershell command failed with exit code 1 [PowerShell.ExitCode 1]", "completed false errors 1"}},
      {"exit code 2 with standard error", "", "  The wrapper broke.\\n", "2",
       {"error The wrapper broke. [PowerShell.ExitCode 2]", "completed false errors 1"}},
      {"failure reported, exit code 0",
       R"({"type":"completed","state":"Stopped","hadErrors":false,"succeeded":false}\n)", "", "0",
       {"error Command failed with an unknown problem. Final state: Stopped [(none)]", "completed false errors 1"}},
      {"success reported, exit code 3",
       R"({"type":"completed","state":"Completed","hadErrors":false,"succeeded":true}\n)", "", "3",
       {"error Powershell command failed with exit code 3 [PowerShell.ExitCode 3]", "completed false errors 1"}},
      {"no completed line, no error", R"({"type":"warning","message":"slow disk"}\n)", "", "0",
       {"warning slow disk", "completed true errors 0"}},
      {"plain text, blank lines and broken lines are skipped",
       "WARNING: not JSON\\n\\n[1,2]\\n"
       R"({"type":"progress","percent":"40","activity":"a","status":"b"}\n)"
       R"({"type":"progress","percent":4294967296,"activity":"a","status":"b"}\n)"
       R"({"type":"progress","percent":7,"activity":"a"}\n)"
       R"({"type":"information","message":3}\n)"
       R"({"type":"error","message":"no id"}\n)"
       R"({"type":"mystery","message":"x"}\n)"
       R"({"type":"progress","percent":-1,"activity":null,"status":null}\n)"
       R"({"type":"information","message":null}\n)"
       R"({"type":"error","message":"E","errorId":null}\n)",
       "", "0", {"progress -1 |", "information ", "error E [(none)]", "completed false errors 1"}},
      {"a last line without its line end", R"({"type":"information","message":"tail"})", "", "0",
       {"information tail", "completed true errors 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    control("[File]\nstdout=" + c.stdoutText + "\nstderr=" + c.stderrText + "\nexit=" + c.exitCode + "\n");
    auto stream = PowerShellRunner::RunReturningEventsAsync("Get-Date", Lampwick::CancellationToken());
    const fs::path folder = stream->Folder();
    EXPECT_EQ(readAll(*stream), c.events);
    EXPECT_FALSE(fs::exists(folder));
  }
  // Started as the Windows program with the wrapper's path, the script
  // written where the line names it.
  EXPECT_NE(calls().find("File\tpowershell.exe -NoProfile -ExecutionPolicy Bypass -File " + tmp + "/powershell-"),
            std::string::npos)
      << calls();
}

// The processes of the group still alive (zombies count as gone).
std::vector<int> groupMembers(pid_t group) {
  std::vector<int> alive;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') alive.push_back(std::stoi(name));
  }
  return alive;
}

bool waitUntilGone(pid_t group) {
  return strxtest::waitFor(
      "the end of process group " + std::to_string(group) + " (its processes)", [group] { return groupMembers(group); },
      [](const std::vector<int>& alive) { return alive.empty(); });
}

struct HeldScan : PowerShellRuns {
  std::string image = machine.hostFolder("disks") + "/fat.img";
  void SetUp() override {
    strxtest::runTool("mkfs.fat -C " + strxtest::shellQuote(image) + " 4096 >/dev/null");
    machine.write("devices.ini", "[volume.e]\nid=\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\\nimage=" + image +
                                     "\nmount=E:\\\nfilesystem=FAT32\n");
    control("[job]\nhold=1\n");
  }
  // The stream's first event: the job's progress record, while the job waits.
  std::unique_ptr<PowerShellEventStream> started(Lampwick::CancellationToken token = {}) {
    auto stream = PowerShellRunner::RunReturningEventsAsync(
        "Get-CimInstance -Namespace root/cimv2 -ClassName Win32_Volume -Filter 'DriveLetter = ''E:''' | "
        "Invoke-CimMethod -MethodName Chkdsk -Arguments @{ FixErrors=$False; VigorousIndexCheck=$True; "
        "SkipFolderCycle=$False; ForceDismount=$False; RecoverBadSectors=$False; OkToRunAtBootUp=$False }",
        token);
    PowerShellEvent event;
    Step step = Step::Pending;
    // Each look waits up to a second for the stream itself.
    EXPECT_TRUE(strxtest::waitFor(
        "the job's first event (the stream's step)",
        [&] { return step = stream->Next(Lampwick::CancellationToken(), std::chrono::seconds(1), event); },
        [](Step s) { return s != Step::Pending; }, strxtest::defaultWaitBound, std::chrono::milliseconds(0)));
    EXPECT_EQ(step, Step::Item);

    EXPECT_TRUE(std::holds_alternative<PowerShellProgress>(event));
    return stream;
  }
};

TEST_F(HeldScan, AReaderThatStopsEarlyLeavesNoProcessAndNoFolder) {
  auto stream = started();
  const pid_t group = stream->ProcessId();
  const fs::path folder = stream->Folder();
  ASSERT_FALSE(groupMembers(group).empty());
  // The waiting job says nothing more: the reader may ping meanwhile.
  PowerShellEvent pending;
  EXPECT_EQ(stream->Next(Lampwick::CancellationToken(), std::chrono::milliseconds(20), pending), Step::Pending);
  stream->Dispose();
  EXPECT_TRUE(waitUntilGone(group));
  EXPECT_FALSE(fs::exists(folder));
  // Nothing more comes after the end.
  PowerShellEvent event;
  EXPECT_EQ(stream->Next(Lampwick::CancellationToken(), std::chrono::milliseconds(0), event), Step::End);
}

TEST_F(HeldScan, EitherCancellationEndsTheStreamAndTheProcessTree) {
  for (bool readerSide : {false, true}) {
    SCOPED_TRACE(readerSide ? "the reader's token" : "the run's token");
    Lampwick::CancellationSource run, reader;
    auto stream = started(run.Token());
    const pid_t group = stream->ProcessId();
    const fs::path folder = stream->Folder();
    (readerSide ? reader : run).Cancel();
    PowerShellEvent event;
    EXPECT_THROW(stream->Next(reader.Token(), std::chrono::seconds(60), event), Lampwick::OperationCanceledError);
    EXPECT_TRUE(waitUntilGone(group));
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(PowerShellMissing, FailsToStart) {
  strxtest::CTestMachine machine;
  machine.write("folders.ini", "[windows]\nsystem=" + (machine.root() / "System32").string() + "\n");
  machine.setEnv("TMPDIR", machine.hostFolder("tmp"));
  try {
    PowerShellRunner::RunReturningEventsAsync("Get-Date", Lampwick::CancellationToken());
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to start powershell.exe");
  }
  // The folder made for the run is gone again.
  EXPECT_TRUE(fs::is_empty(machine.hostFolder("tmp")));
}

}  // namespace
