// The plan tasks against the backup service in the test's process and real
// storages: a plan's backup moved to a new folder (checked with diff, the
// verifier and a run of the service there), the destinations refused, a
// move dropped mid-copy, and the deletion of a plan.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/StatusClients.h"
#include "strx/BackupPlan.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/LocalStorageVerifier.h"
#include "strx/StorageFileSystems.h"

using basq::P;
using basq::String;
using coretest::errorText;
namespace fs = std::filesystem;

namespace {

std::string errorOf(hgwy::LongTask& task) { return task.getError() ? task.getError()->what() : std::string(); }

}  // namespace

// A file plan "mover" over C:\data into C:\old\backup, created with its
// storage and known to the service.
struct PlanTasks : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");

  PlanTasks() {
    strxtest::writeFile(data + "/a.txt", "a");
    strxtest::writeFile(machine.hostFolder("data/sub") + "/b.txt", std::string(300000, 'b'));
    initCore(core, {.ipcSuffix = u"-tasks", .serviceInProcess = true});
    machine.hostFolder("old");
    machine.hostFolder("ctl-mover");
    P<strx::CBackupPlan> plan = coretest::makeFilePlan("mover", "C:\\data", "C:\\old", "C:\\ctl-mover");
    P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
    core.createPlanExceptRegisteringWithService(*plan, u"pw", String(), *logins);
  }
  // The service runs the plan as the client directory has it now.
  void runBackup() {
    core.getServiceController()->activateBackupPlan(core.findPlan(u"mover").get(), nullptr);
    ASSERT_TRUE(coretest::backUpAndWaitForTheReport(core, "mover"));
  }
  std::shared_ptr<hgwy::LongTask> move(const std::string& to, bool copy) {
    return core.beginChangeBackupLocationExceptInServiceRegistration("mover", to, Ziza::WStringMap(), copy);
  }
  std::string location() { return core.getPlanLocation("mover")->getUri(); }
  // Restores the storage's newest revision with the user's tool; the names
  // of the restored files.
  std::set<std::string> restored(const std::string& storage) {
    machine.setEnv("STRX_PASSWORD", "pw");
    const std::string into = machine.hostFolder("restored-" + std::to_string(++m_restores));
    const strxtest::ToolResult r = strxtest::runTool(strxtest::shellQuote(coretest::buildDir() + "/tools/strx_restore") +
                                                     " " + strxtest::shellQuote(storage) + " " +
                                                     strxtest::shellQuote(into));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(into))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }

 private:
  int m_restores = 0;
};

TEST_F(PlanTasks, ACopiedStorageVerifiesCleanAndTheServiceBacksUpThere) {
  runBackup();
  std::shared_ptr<hgwy::LongTask> task = move("file:///C:/new/moved", true);
  ASSERT_TRUE(coretest::waitUntilFinished(*task, std::chrono::seconds(600)));
  ASSERT_EQ(errorOf(*task), "");
  EXPECT_EQ(task->getProgress(), 1.0);
  EXPECT_EQ(location(), "file:///C:/new/moved");
  const fs::path moved = machine.hostFolder("new") + "/moved";
  // The same tree; saving the plan there rewrote its index and plan item.
  const fs::path old = machine.hostFolder("old") + "/backup";
  const strxtest::ToolResult diff = strxtest::runTool("diff -rq " + strxtest::shellQuote(old.string()) + " " +
                                                      strxtest::shellQuote(moved.string()));
  EXPECT_EQ(diff.out.find("Only in"), std::string::npos) << diff.out;
  // The files' times come along (to the microsecond the engine keeps).
  int same = 0;
  for (const auto& e : fs::recursive_directory_iterator(old)) {
    const fs::path copy = moved / fs::relative(e.path(), old);
    if (!e.is_regular_file() || strxtest::readFile(e.path().string()) != strxtest::readFile(copy.string())) continue;
    ++same;
    using std::chrono::floor;
    using std::chrono::microseconds;
    EXPECT_EQ(floor<microseconds>(e.last_write_time().time_since_epoch()),
              floor<microseconds>(fs::last_write_time(copy).time_since_epoch()))
        << e.path();
  }
  EXPECT_GT(same, 3);

  P<basq::IFileSystem> files = strx::createFileSystemForBackup();
  strxtest::TempDir work;
  P<strx::CLocalStorageVerifier> verifier(new strx::CLocalStorageVerifier(
      files.get(), basq::CURI(basq::fromHostPath(moved.string()), false), basq::CURI(basq::fromHostPath(work.str()), false)));
  while (!verifier->isFinished()) verifier->work();
  EXPECT_EQ(verifier->getErrorList().size(), 0u);

  strxtest::writeFile(data + "/after-move.txt", "c");
  runBackup();
  EXPECT_EQ(restored(moved.string()).count("after-move.txt"), 1u) << "the service ran the plan at its new place";
}

TEST_F(PlanTasks, DestinationsInTheBackupFolderOrNotEmptyAreRefusedBeforeAnythingIsMade) {
  fs::create_directories(machine.hostFolder("full"));
  strxtest::writeFile(machine.hostFolder("full") + "/thesis.txt", "mine");
  struct Case {
    const char* uri;
    bool copy;
    std::string error;      // the start of the task's error
    const char* notMade;    // a host folder the refusal must not have made
  };
  const Case cases[] = {
      {"file:///C:/old/backup", true, "The new backup location must not be the current backup folder", nullptr},
      {"file:///C:/old/backup/inside", true, "The new backup location must not be the current backup folder",
       "old/backup/inside"},
      {"file:///c:/OLD/Backup/x/../inside", false, "The new backup location must not be the current backup folder",
       "old/backup/inside"},
      {"file:///C:/full", true, "The destination folder should be empty. [lwk:folderNotEmpty]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::shared_ptr<hgwy::LongTask> task = move(c.uri, c.copy);
    ASSERT_TRUE(coretest::waitUntilFinished(*task, std::chrono::seconds(600)));
    EXPECT_EQ(errorOf(*task).rfind(c.error, 0), 0u) << errorOf(*task);
    if (c.error.find("backup folder") != std::string::npos) {
      EXPECT_NE(errorOf(*task).find("[lwk:invalidRequestData]"), std::string::npos);
    }
    if (c.notMade) {
      EXPECT_FALSE(fs::exists(machine.hostFolder("") + "/" + c.notMade));
    }
    EXPECT_EQ(location(), "file:///C:/old/backup");
  }
  EXPECT_EQ(strxtest::readFile(machine.hostFolder("full") + "/thesis.txt"), "mine");
}

TEST_F(PlanTasks, HiddenFilesOnlyAreAnEmptyFolderAndWithoutACopyTheProgressIsUnknown) {
  const std::string fresh = machine.hostFolder("fresh");
  strxtest::writeFile(fresh + "/.hidden", "h");
  std::shared_ptr<hgwy::LongTask> task = move("file:///C:/fresh", false);
  std::vector<double> seen;
  ASSERT_TRUE(strxtest::waitFor(
      "the move to finish",
      [&] {
        task->updateCachedStatusInfo();
        seen.push_back(task->getProgress());
        return task->isFinished();
      },
      [&] { return coretest::taskStatus(*task); }));
  ASSERT_EQ(errorOf(*task), "");
  seen.pop_back();
  for (double p : seen) EXPECT_EQ(p, -1.0);
  EXPECT_EQ(task->getProgress(), 1.0);
  EXPECT_EQ(location(), "file:///C:/fresh");
  EXPECT_TRUE(fs::exists(fresh + "/.hidden"));
  runBackup();
  EXPECT_EQ(restored(fresh).count("a.txt"), 1u) << "an empty storage was made there";
}

// A pipe in the backup folder holds the copy at its open until the test
// opens the other end, which it does only after dropping the task and
// waiting out the copy's half-second between checks: the copy cannot end
// before it sees the drop.
TEST_F(PlanTasks, AMoveDroppedMidCopyLeavesThePlanWhereItWas) {
  const std::string pipe = machine.hostFolder("old") + "/backup/zz-pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  P<basq::CLogCapture> log(new basq::CLogCapture());
  move("file:///C:/new/aborted", true).reset();
  basq::CThread::sleep(600);
  int writer = -1;
  ASSERT_TRUE(strxtest::waitFor(
      "the dropped move's abort in the log",
      [&] {
        if (log->contains(u"ChangeBackupLocationExceptInServiceRegistrationTask failed: Operation was aborted"))
          return true;
        if (writer < 0) writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // once the copy waits at the pipe
        return false;
      },
      [&] {
        return std::string(writer < 0 ? "the pipe not opened; " : "the pipe opened; ") + strxtest::lastRecords(*log);
      }));
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(location(), "file:///C:/old/backup");
  EXPECT_TRUE(log->contains(u"Exception in FileSystemCopyThread", basq::LogError));
  EXPECT_FALSE(log->contains(u"Saving backup plan..."));
}

TEST_F(PlanTasks, DeletingAMissingPlanFailsAtOnceAndADroppedDeletionStillEnds) {
  EXPECT_EQ(errorText([&] { core.beginDeletePlanExceptServiceRegistration("missing", true); }),
            "Plan not found [lwk:planNotFound]");
  runBackup();
  P<basq::CLogCapture> log(new basq::CLogCapture());
  core.beginDeletePlanExceptServiceRegistration("mover", true).reset();
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"Long task DeletePlan finished successfully"));
  EXPECT_FALSE(core.tryFindPlan(u"mover"));
  EXPECT_FALSE(fs::exists(machine.hostFolder("old") + "/backup"));
}
