// The backup-and-shutdown task: against a scripted service (statuses,
// errors, the pace of its requests, the abort of a dropped task) and
// against the backup service running three real plans in the test's
// process.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupAndShutdownTask.h"
#include "hgwy/LongTask.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupDaemonControllerBase.h"
#include "strx/BackupPlanDirectory.h"
#include "strxtest/FakeBackupDaemonController.h"

using basq::P;
using basq::String;
namespace fs = std::filesystem;

namespace {

// A service whose batch reports the scripted pending counts, one per
// request; the last one repeats.
class BatchService : public strxtest::CFakeBackupDaemonController {
 public:
  // The answer to one status request: how many backups are pending and whether a shutdown is to
  // follow them.
  struct Pass {
    int pending;
    bool shutdownFollows;
  };
  // The script needs at least one entry, since the last one is found through size() - 1.
  explicit BatchService(std::vector<Pass> script) : m_script(std::move(script)) {}

  bool daemonOk = true;
  // An empty pointer means that the call succeeds. A test sets them before it creates the task, as
  // the task calls the service from its start on.
  P<basq::CError> startFailure, statusFailure, abortFailure;
  // Atomic because the test reads the counts while the task still works.
  std::atomic<int> statusRequests{0}, aborts{0};
  basq::TArray<String> started;

  bool isDaemonOk() override { return daemonOk; }
  void startBackupsAndShutDown(const basq::TArray<String>& ids) override {
    // Noted before the failure is thrown, so a refused start still shows what was asked for.
    started = ids;
    if (startFailure) startFailure->throwClone();
  }
  const basq::TArray<String> getPendingBatchModeBackups(bool& shutdownFollows) override {
    // Counted before a failure is thrown, so failed requests are included in the number.
    const int n = statusRequests++;
    if (statusFailure) statusFailure->throwClone();
    // With a script of four entries, requests 0 to 3 take one each and request 4 and later ones
    // get entry 3 again.
    const Pass& pass = m_script[std::min<size_t>(n, m_script.size() - 1)];
    shutdownFollows = pass.shutdownFollows;
    basq::TArray<String> pending;
    // The names p0, p1 and so on are not the plans' ids, so the task can follow the batch by the
    // number pending alone.
    for (int i = 0; i < pass.pending; ++i) pending.add(String("p") + basq::toString(i));
    return pending;
  }
  void abortShutDownBackup() override {
    // An abort that fails counts too, which lets a test tell a single failed attempt from a
    // repeated one.
    ++aborts;
    if (abortFailure) abortFailure->throwClone();
  }

 private:
  std::vector<Pass> m_script;
};

std::list<String> ids(int n) {
  std::list<String> out;
  for (int i = 0; i < n; ++i) out.push_back(String("plan") + basq::toString(i));
  return out;
}

// Returns what follows the fixed beginning of the status records. That beginning has 34
// characters, all ASCII, so it is also 34 bytes of the UTF-8 text.
std::vector<std::string> statusLines(const basq::CLogCapture& log) {
  std::vector<std::string> out;
  for (const basq::CLogRecord& r : log.records())
    if (r.message.startsWith(u"New 'Backup and Shutdown' status: ")) out.push_back(r.message.toUTF8().substr(34));
  return out;
}

}  // namespace

TEST(BackupAndShutdownTask, StatusIsWrittenOnlyWhenThePendingCountChanges) {
  struct Case {
    const char* name;
    int plans;
    std::vector<BatchService::Pass> script;
    std::vector<std::string> lines;
    std::string action;
    double progress;
  };
  // In the first case 3 pending of 3 writes "0 / 3", the repeated 3 writes nothing and 2 writes "1
  // / 3 (33 %)". The last answer ends the batch without a line, so action and progress stay at one
  // third. With no plans the share is 100 %, not a division by zero, and 2 pending of 1 plan
  // counts as 0 done, not -1.
  const Case cases[] = {
      {"three plans", 3, {{3, true}, {3, true}, {2, true}, {0, false}}, {"0 / 3 (0 %)", "1 / 3 (33 %)"}, "1 / 3",
       1.0 / 3},
      {"no plans, a shutdown to follow", 0, {{0, true}, {0, false}}, {"0 / 0 (100 %)"}, "0 / 0", 1.0},
      {"no plans, nothing to follow", 0, {{0, false}}, {}, "", -1.0},
      {"more pending than given", 1, {{2, true}, {0, false}}, {"0 / 1 (0 %)"}, "0 / 1", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P<basq::CLogCapture> log(new basq::CLogCapture());
    P<BatchService> service(new BatchService(c.script));
    hgwy::BackupAndShutdownTask task(service.get(), ids(c.plans));
    ASSERT_TRUE(coretest::waitUntilFinished(task));
    EXPECT_FALSE(task.getError());
    // The task has no result of its own; success is the absence of an error.
    EXPECT_EQ(task.getResultJson(), "");
    EXPECT_EQ(statusLines(*log), c.lines);
    EXPECT_EQ(task.getAction(), c.action);
    EXPECT_NEAR(task.getProgress(), c.progress, 1e-9);
    EXPECT_TRUE(log->contains(u"Backup and shutdown is finished.", basq::LogInfo));
    // A batch that ended by itself must not be aborted when the task is over.
    EXPECT_EQ(service->aborts, 0);
    // The size is checked first so that the loop can index the list; the plans must arrive in the
    // order given.
    ASSERT_EQ(service->started.size(), size_t(c.plans));
    for (int i = 0; i < c.plans; ++i) EXPECT_EQ(service->started[i], String("plan") + basq::toString(i));
  }
}

TEST(BackupAndShutdownTask, FailuresOfTheServiceEndTheTask) {
  {
    P<BatchService> service(new BatchService({{0, false}}));
    // The connection is checked before the start, so the list of started plans stays empty.
    service->daemonOk = false;
    hgwy::BackupAndShutdownTask task(service.get(), ids(1));
    ASSERT_TRUE(coretest::waitUntilFinished(task));
    ASSERT_TRUE(task.getError());
    EXPECT_STREQ(task.getError()->what(), "No connection to backup service [:-1] [lwk:unknownError]");
    EXPECT_EQ(service->started.size(), 0u);
  }
  {
    // The batch never began: nothing to abort.
    P<BatchService> service(new BatchService({{0, false}}));
    service->startFailure = new basq::CError("refused");
    hgwy::BackupAndShutdownTask task(service.get(), ids(2));
    ASSERT_TRUE(coretest::waitUntilFinished(task));
    ASSERT_TRUE(task.getError());
    EXPECT_STREQ(task.getError()->what(), "refused [:-1] [lwk:unknownError]");
    EXPECT_EQ(service->aborts, 0);
  }
  {
    // A failure while following aborts the batch once; a failing abort is
    // only logged and the first error stays.
    P<basq::CLogCapture> log(new basq::CLogCapture());
    P<BatchService> service(new BatchService({{1, true}}));
    // Thrown at the first status request, after the start has succeeded, so there is a batch in
    // the service that has to be aborted.
    service->statusFailure = new strx::CBackupDaemonConnectionError();
    service->abortFailure = new basq::CError("abort refused");
    hgwy::BackupAndShutdownTask task(service.get(), ids(2));
    ASSERT_TRUE(coretest::waitUntilFinished(task));
    ASSERT_TRUE(task.getError());
    // The connection error keeps its own key, whereas the plain errors above come out as
    // unknownError.
    EXPECT_STREQ(task.getError()->what(), "Error connecting to backup service [lwk:errorConnectingToBackupService]");
    EXPECT_EQ(service->aborts, 1);
    EXPECT_TRUE(log->contains(u"Exception in 'Backup and Shutdown' task. Aborting daemon task.", basq::LogError));
    EXPECT_TRUE(log->contains(u"Daemon abort failed with exception. Ignoring and letting original error through.",
                              basq::LogError));
  }
}

// The service is asked at most once a second while a batch runs (it was
// one request after another), and a dropped task aborts the batch once,
// at once.
TEST(BackupAndShutdownTask, AskesTheServiceOnceASecondAndADropAbortsOnce) {
  P<basq::CLogCapture> log(new basq::CLogCapture());
  // The one entry repeats for ever, so this batch cannot end by itself and only the drop below can
  // stop the task.
  P<BatchService> service(new BatchService({{2, true}}));
  const basq::CTime begun = basq::CTime::now();
  auto task = std::make_shared<hgwy::BackupAndShutdownTask>(service.get(), ids(2));
  // Three requests have at least two pauses between them, enough to see whether the task keeps its
  // pace.
  ASSERT_TRUE(strxtest::waitFor(
      "three status requests", [&] { return service->statusRequests.load(); }, [](int n) { return n >= 3; }));
  // Lets go of the test's only reference while the batch is running, which is what triggers the
  // abort.
  task.reset();
  // The abort is waited for through the log, since there is no task left to ask. The record says
  // finished successfully, so a drop is not logged as a failure.
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"Long task BackupAndShutdown finished successfully"));
  const double seconds = double((basq::CTime::now() - begun).toMicros()) / 1e6;
  // The bound grows with the time taken: 2.3 seconds allow 2 + 2 = 4 requests, where one at once
  // and one after each full second make 3.
  EXPECT_LE(service->statusRequests, int(seconds) + 2) << "over " << seconds << " s";
  EXPECT_EQ(service->aborts, 1);
  EXPECT_TRUE(log->contains(u"Aborting 'Backup and Shutdown' operation.", basq::LogInfo));
  EXPECT_TRUE(log->contains(u"'Backup and Shutdown' successfully aborted.", basq::LogInfo));
}

// Three file plans that the service of the test's process knows, in a
// product that offers backup and shutdown; the machine's power settings
// keep the shutdown a log line.
struct BatchInService : coretest::CoreMachine {
  // Set in a member initializer because members are built in the order they are declared: the
  // value has to be in place before the core below is constructed. Moving this line below the core
  // would break that.
  bool offered = (strx::CAppConfig::get()->setValueNonPersistent(u"backupOnShutDownEnabled", u"1"), true);
  hgwy::ApiCore core;
  std::list<String> planIds{u"b1", u"b2", u"b3"};

  ~BatchInService() override { strx::CAppConfig::get()->setValueNonPersistent(u"backupOnShutDownEnabled", u"0"); }
  BatchInService() {
    // The file the plans back up; C:\data in the plans is this folder of the test's machine.
    strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
    initCore(core, {.ipcSuffix = u"-batch", .serviceInProcess = true});
    for (const String& id : planIds) {
      const std::string name = id.toUTF8();
      // Called for the folders they set up, which are the C:\ctl- and C:\st- paths given to the
      // plan two lines below.
      machine.hostFolder("ctl-" + name);
      machine.hostFolder("st-" + name);
      P<strx::CBackupPlan> plan = coretest::makeFilePlan(name, "C:\\data", "C:\\st-" + name, "C:\\ctl-" + name);
      P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
      // Creating the plan leaves the service uninformed, so it is activated there in a second
      // step; without that the batch would ask for plans the service does not know.
      core.createPlanExceptRegisteringWithService(*plan, u"pw", String(), *logins);
      core.getServiceController()->activateBackupPlan(plan.get(), nullptr);
    }
  }
  // Takes the backup folder in the plan's own storage as proof that the plan ran, independent of
  // what the task reports.
  bool backedUp(const String& id) { return fs::exists(machine.hostFolder("st-" + id.toUTF8()) + "/backup"); }
};

TEST_F(BatchInService, RunsThePlansOneAfterAnotherThenFinishes) {
  // Started after the fixture has set up the plans, so the status lines are those of this batch.
  P<basq::CLogCapture> log(new basq::CLogCapture());
  std::shared_ptr<hgwy::LongTask> task = core.beginBackupAndShutdown(planIds);
  ASSERT_TRUE(coretest::waitUntilFinished(*task, std::chrono::seconds(600)));
  EXPECT_FALSE(task->getError()) << task->getError()->what();
  // The lines are compared as text below, which works because the number done comes first and has
  // one digit: "0 / 3 (0 %)" sorts before "1 / 3 (33 %)".
  const std::vector<std::string> lines = statusLines(*log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "0 / 3 (0 %)");
  // The service may count the running plan twice for a moment: "0 / 3"
  // again, never fewer done.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1], lines[i]) << "done only goes up";
  for (const String& id : planIds) EXPECT_TRUE(backedUp(id)) << id.toUTF8();
  // Preset to true so that the false checked below must have been written by the call.
  bool shutdownFollows = true;
  EXPECT_EQ(core.getServiceController()->getPendingBatchModeBackups(shutdownFollows).size(), 0u);
  EXPECT_FALSE(shutdownFollows);
}

TEST_F(BatchInService, ADroppedTaskAbortsTheBatchAndItsShutdown) {
  // Held paused, the batch cannot end by itself.
  core.setBackupPaused(true);
  P<basq::CLogCapture> log(new basq::CLogCapture());
  std::shared_ptr<hgwy::LongTask> task = core.beginBackupAndShutdown(planIds);
  // The task must have begun to follow the batch before it is dropped; the text ends before the
  // percentage, so only the count matters.
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"New 'Backup and Shutdown' status: 0 / 3 "));
  task.reset();
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"'Backup and Shutdown' successfully aborted."));
  // An empty list alone would not do: the shutdown has to be cancelled too, or the machine would
  // still go down after the abort.
  bool shutdownFollows = true;
  EXPECT_EQ(core.getServiceController()->getPendingBatchModeBackups(shutdownFollows).size(), 0u);
  EXPECT_FALSE(shutdownFollows);
  // Released after the checks, so the empty list is due to the abort and not to plans that ran on
  // meanwhile.
  core.setBackupPaused(false);
}
