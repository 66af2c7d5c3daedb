// The real chain: the backup program (tools/strx_backup) drives its plan
// through the plan controller in a child process, killed with SIGKILL
// inside checkpoints and at random moments, started again until a run
// finishes. The logs it leaves are read by the independent grammar reader,
// the storage by the verifier, and a restore must give the tree again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "PlanControlTestSupport.h"
#include "strx/BackupStateDB.h"
#include "basq/IPC.h"
#include "basq/LockFile.h"
#include "strx/LocalStorageVerifier.h"
#include "strx/PlanEndpoints.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/TempDir.h"

namespace plancontroltest {
namespace {

std::string tool(const char* name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}

struct Result {
  int status;  // exit code, or -signal
  std::string out;  // standard output, then standard error
};

// Runs the program; kills it after killAfterMillis when that is not -1.
Result run(const std::vector<std::string>& args, int killAfterMillis = -1) {
  static int calls = 0;
  const std::string outFile =
      (fs::temp_directory_path() / ("strx-plan-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++calls)))
          .string();
  const std::string errFile = outFile + "-err";
  const int status = strxtest::runChildProgram(args, killAfterMillis, outFile, errFile);
  Result r{status, ""};
  for (const std::string& file : {outFile, errFile}) {
    if (fs::exists(file)) r.out += strxtest::readFile(file);
    fs::remove(file);
  }
  return r;
}

struct PlanThroughTool : ::testing::Test {
  strxtest::TempDir dir;
  fs::path source = dir.path() / "source", storage = dir.path() / "storage", control = dir.path() / "control";
  std::mt19937 random{std::random_device{}()};

  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{tool("strx_backup"), source.string(), storage.string(), control.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void writeTree() {
    for (int f = 0; f < 10; ++f)
      for (int i = 0; i < 12; ++i) {
        std::string text(static_cast<size_t>(random() % (i == 0 ? 200000 : 5000)), 'a');
        for (char& c : text) c = static_cast<char>('a' + random() % 26);
        PlanWorld::put(
            (source / ("f" + std::to_string(f)) / ("s" + std::to_string(f % 3)) / ("file" + std::to_string(i) + ".txt"))
                .string(),
            text);
      }
  }
  static std::string summaryOf(const Result& r) {
    const size_t at = r.out.find("summary ");
    return at == std::string::npos ? "" : r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  }
  bool runInProgress() {
    return strx::CBackupStateDB::blobExistsInDB(basq::fromHostPath((control / "stateDB").string()).toString(),
                                                u"backuperState", 0);
  }
  std::vector<std::string> log(const std::string& name = "structlog.txt") {
    return PlanWorld::entries((control / name).string());
  }
  void expectSoundAndRestorable() {
    basq::P<basq::IFileSystem> files(new basq::CFileSystem());
    basq::P<strx::CLocalStorageVerifier> verifier(
        new strx::CLocalStorageVerifier(files.get(), basq::CURI(basq::fromHostPath(storage.string()), false),
                                        basq::CURI(basq::fromHostPath(dir.path().string()), false)));
    while (!verifier->isFinished()) verifier->work();
    for (const auto& e : verifier->getErrorList())
      if (e.getType() != strx::CLocalStorageVerifier::CVerifyError::missingDBEntry)
        ADD_FAILURE() << "verification error of kind " << int(e.getType()) << " for file " << e.getFileID();
    const fs::path restored = dir.path() / "restored";
    fs::remove_all(restored);
    ASSERT_EQ(run({tool("strx_restore"), storage.string(), restored.string()}).status, 0);
    std::vector<fs::path> roots;
    for (const auto& e : fs::directory_iterator(restored)) roots.push_back(e.path());
    ASSERT_EQ(roots.size(), 1u);
    const strxtest::ToolResult diff = strxtest::runTool("diff -r " + strxtest::shellQuote(source.string()) + " " +
                                                        strxtest::shellQuote(roots[0].string()));
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
  }
};

size_t count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

TEST_F(PlanThroughTool, KilledRunsResumeThroughANewControllerAndLeaveReadableLogs) {
  ASSERT_TRUE(fs::exists(tool("strx_backup")));
  writeTree();
  // Killed inside the second checkpoint: the first one holds the run.
  ASSERT_EQ(run(args({"--each-folder", "--kill-at-checkpoint-step", "6"})).status, -SIGKILL);
  // Killed at random moments: during activation, work or deactivation.
  int finished = -1;
  bool killedAfterItsEnd = false;
  for (int round = 0; round < 30 && finished < 0; ++round) {
    const Result r = run(args({"--each-folder"}), round < 8 ? static_cast<int>(random() % 1200) : -1);
    if (r.status == 0)
      finished = round;
    else
      EXPECT_EQ(r.status, -SIGKILL) << "the run failed by itself in round " << round;
    // A kill during deactivation can come after the run dropped its state and
    // before its report says so: the run is over, and the next start is a new run.
    if (r.status != 0 && !runInProgress()) {
      finished = round;
      killedAfterItsEnd = true;
    }
  }
  ASSERT_GE(finished, 0) << "no run finished";
  const std::vector<std::string> entries = log();
  EXPECT_EQ(count(entries, "I:ACTIVATING-START"), 1u) << "one run, started once";
  EXPECT_EQ(count(entries, "I:STARTED"), 1u);
  EXPECT_GE(count(entries, "I:ACTIVATING-RESUME"), 1u);
  // A kill can fall between an activation's entry and the run's resumption: then the log fixer
  // closes that part instead, so each activation is followed by the resumption or a pause.
  EXPECT_LE(count(entries, "I:RESUMED"), count(entries, "I:ACTIVATING-RESUME"));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] != "I:ACTIVATING-RESUME") continue;
    size_t next = i + 1;
    while (next < entries.size() && entries[next] != "I:RESUMED" && entries[next] != "I:PAUSED" &&
           entries[next] != "I:ACTIVATING-RESUME")
      ++next;
    EXPECT_TRUE(next < entries.size() && entries[next] != "I:ACTIVATING-RESUME")
        << "activation at entry " << i << " is neither resumed nor closed";
  }
  EXPECT_GE(count(entries, "I:PAUSED"), 1u) << "the log fixer closes each killed run's part";
  const std::vector<std::string> report = log("reports/0/report.txt");
  if (!killedAfterItsEnd) {
    EXPECT_EQ(entries.back(), "I:FINISHED");
    EXPECT_EQ(report.back(), "I:FINISHED");
  }
  // A kill between finalising and the end makes the resumed run finalise again, so the summary can hold
  // more statistics than one; the report header reads the first.
  EXPECT_GE(count(log("reports/0/summary.txt"), "N"), 1u);
  expectSoundAndRestorable();

  // An incremental run after changes: a new report, a new log.
  fs::remove(source / "f1" / "s1" / "file3.txt");
  PlanWorld::put((source / "f0" / "new.txt").string(), "new");
  const Result r = run(args());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(summaryOf(r), (control / "reports" / "1" / "summary.txt").string());
  EXPECT_EQ(log().front(), "I:ACTIVATING-START");
  EXPECT_EQ(count(log(), "I:ACTIVATING-RESUME"), 0u);
  expectSoundAndRestorable();
}

TEST_F(PlanThroughTool, ReportFoldersRotateAndReportTypesChooseTheirFiles) {
  PlanWorld::put((source / "a.txt").string(), "a");
  struct Rotation {
    const char* maxReports;
    std::vector<std::string> folders;
  };
  for (const Rotation& k :
       {Rotation{"5", {"0", "1", "2", "3", "4", "0"}}, Rotation{"0", {"0", "0"}}, Rotation{"-1", {"0", "1", "2"}}}) {
    SCOPED_TRACE(k.maxReports);
    fs::remove_all(control / "reports");
    for (const std::string& want : k.folders) {
      const Result r = run(args({"--report-type", "summary", "--max-reports", k.maxReports}));
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(summaryOf(r), (control / "reports" / want / "summary.txt").string());
    }
  }
  struct Type {
    const char* name;
    bool summary, report, items;
  };
  for (const Type& k : {Type{"none", false, false, false}, Type{"summary", true, false, false},
                        Type{"short", true, true, false}, Type{"full", true, true, true}}) {
    SCOPED_TRACE(k.name);
    fs::remove_all(control / "reports");
    const Result r = run(args({"--report-type", k.name}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(fs::exists(control / "reports" / "0" / "summary.txt"), k.summary);
    EXPECT_EQ(fs::exists(control / "reports" / "0" / "report.txt"), k.report);
    if (k.report) {
      EXPECT_EQ(count(log("reports/0/report.txt"), "T") > 0, k.items);
    }
    EXPECT_EQ(log().back(), "I:FINISHED");
  }
}

TEST_F(PlanThroughTool, AStorageThatIsNotReadySaysWhyAndRunsNothing) {
  PlanWorld::put((source / "a.txt").string(), "a");
  ASSERT_EQ(run(args()).status, 0);
  fs::remove_all(storage);
  fs::create_directories(storage.parent_path());
  // The program makes a missing storage folder; a file in its place is no storage.
  strxtest::writeFile(storage.string(), "not a folder");
  const Result r = run(args());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("processedFiles"), std::string::npos);
}


// Two control folders are two plans, which run side by side on one machine:
// each has an ID of its own that names its endpoints there. A second run of
// one plan is refused while the first runs, and changes nothing.
TEST_F(PlanThroughTool, PlansOfTwoControlFoldersRunSideBySideAndEachRunsOnceAtATime) {
  // One machine root for every run, with drive C: the host's root as the
  // program's own machine has it.
  const fs::path machine = dir.path() / "machine";
  fs::create_directories(machine);
  strxtest::writeFile((machine / "drives.ini").string(), "[drives]\nC=/\n");
  strxtest::writeFile((machine / "folders.ini").string(), "");
  const char* before = std::getenv("WINSIM_ROOT");
  const std::string kept = before ? before : "";
  ::setenv("WINSIM_ROOT", machine.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("WINSIM_ROOT", value.c_str(), 1) : ::unsetenv("WINSIM_ROOT"); }
  } restore{before != nullptr, kept};

  PlanWorld::put((source / "a.txt").string(), "a");
  ASSERT_EQ(run(args()).status, 0);
  const std::string id = strxtest::readFile((control / "planID").string());
  const fs::path otherControl = dir.path() / "control2", otherStorage = dir.path() / "storage2";
  {
    // The first plan is under way: its block switch listens, its run holds the plan.
    basq::P<basq::CIPCPressureSwitch> blockSwitch(
        new basq::CIPCPressureSwitch(strx::getBlockSwitchIPCAddress(String::fromUTF8(id.substr(0, id.find('\n')))), true));
    basq::CLockFile running(basq::fromHostPath((control / "run.lock").string()), basq::CLockFile::lockTypeWrite);

    const Result other = run({tool("strx_backup"), source.string(), otherStorage.string(), otherControl.string()});
    EXPECT_EQ(other.status, 0) << other.out;
    EXPECT_NE(strxtest::readFile((otherControl / "planID").string()), id);

    PlanWorld::put((source / "b.txt").string(), "b");
    const Result second = run(args());
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.out.find("another run of the plan of the control folder '" + control.string() +
                              "' is under way; this one can start once it has ended"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("processedFiles"), std::string::npos);
  }
  // Once the first has ended, the plan runs again under the ID it has.
  const Result again = run(args());
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("processedFiles 2"), std::string::npos) << again.out;
  EXPECT_EQ(strxtest::readFile((control / "planID").string()), id);
}

}  // namespace
}  // namespace plancontroltest
