// The service operations of the core against a backup service running in
// the test's process, and against none.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "basq/Files.h"
#include "basq/IPCSemaphore.h"
#include "basq/UniqueID.h"
#include "hgwy/ApiCore.h"
#include "hgwy/JsonText.h"
#include "hgwy/StatusClients.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/ServiceConfiguration.h"

using basq::CTime;
using basq::P;
using basq::String;
using coretest::errorText;
using coretest::json;
namespace fs = std::filesystem;

struct InProcessService : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");

  InProcessService() {
    strxtest::writeFile(data + "/a.txt", "a");
    // The admin helper: no application IPC server to meet other tests'.
    initCore(core, {.ipcSuffix = u"-svc", .serviceInProcess = true});
  }
  static json status(hgwy::BackupServiceStatusReceiver& receiver) { return coretest::statusOf(receiver); }
  // hostFolder is called for making the folders, its result unused. The id "due" gives C:\st-due
  // and C:\ctl-due, and the deregistration below names that control folder again.
  P<strx::CBackupPlan> plan(const std::string& id) {
    machine.hostFolder("ctl-" + id);
    machine.hostFolder("st-" + id);
    return coretest::makeFilePlan(id, "C:\\data", "C:\\st-" + id, "C:\\ctl-" + id);
  }
};

TEST_F(InProcessService, RunsInAControlFolderOfTheUsersAndPausesWhileHeld) {
  ASSERT_TRUE(core.isServiceInProcess());
  const std::string control = core.getConfiguration()->getControlFolder().toString().toUTF8();
  EXPECT_NE(control.find("internal_daemon_control"), std::string::npos) << control;
  EXPECT_NE(core.getPlansFolder().toString().toUTF8().find("internal_daemon_client_plans"), std::string::npos);

  std::shared_ptr<hgwy::BackupServiceStatusReceiver> receiver = core.createServiceStatusReceiver();
  // The service must be seen as ok first, so that the paused state waited for next can be put down
  // to setBackupPaused.
  ASSERT_TRUE(coretest::waitForNewStatus(*receiver, "state \"ok\"", [](const json& s) { return s["state"] == "ok"; }));
  core.setBackupPaused(true);
  ASSERT_TRUE(strxtest::waitFor(
      "the client's pause", [&] { return status(*receiver); },
      [](const json& s) { return s["state"] == "paused" && s["pauseReasons"]["pausedByClient"] == true; }));
  core.setBackupPaused(false);
  EXPECT_TRUE(strxtest::waitFor(
      "the end of the pause", [&] { return status(*receiver); }, [](const json& s) { return s["state"] == "ok"; }));

  // Automatic pausing is a marker file in the service's control folder.
  const basq::TPathImpl<basq::CWindowsPathTraits> marker = core.getConfiguration()->getEnableStealthFilePath();
  EXPECT_FALSE(core.getAutomaticPausingEnabled());
  core.setAutomaticPausingEnabled(true);
  EXPECT_TRUE(basq::fileExists(marker));
  EXPECT_TRUE(core.getAutomaticPausingEnabled());
  core.setAutomaticPausingEnabled(false);
  // Switching off twice is meant: the second call finds no marker file and must still succeed.
  core.setAutomaticPausingEnabled(false);
  EXPECT_FALSE(basq::fileExists(marker));
}

TEST_F(InProcessService, NextStartTimeAsksTheServiceThenTheSchedule) {
  const CTime now = CTime::now();
  P<strx::CBackupPlan> scheduled = plan("sched");
  coretest::scheduleAt(*scheduled, now + basq::CTimeSpan::fromHours(2));
  // Known to the client's directory alone: nothing activates this plan with the service, so its
  // time has to come from the schedule.
  core.getPlanDirectory()->add(scheduled.get());
  P<strx::CBackupPlan> unscheduled = plan("none");
  // A schedule with nothing set has no next start, which is reported as 0 and not as an error.
  unscheduled->setSchedule(P<strx::CSchedule>(new strx::CSchedule()).get());
  core.getPlanDirectory()->add(unscheduled.get());
  // Due now, and known to the service.
  P<strx::CBackupPlan> due = plan("due");
  coretest::scheduleAt(*due, now - basq::CTimeSpan::fromMinutes(1));
  // Activated with the service but not added to the client's directory, so an answer for it has to
  // come from the service.
  core.getServiceController()->activateBackupPlan(due.get(), nullptr);

  // As the plan file keeps the schedule.
  CTime next;
  // Taken from the plan as the directory gives it back, not from the time set above, which may be
  // finer than what the file stores.
  ASSERT_TRUE(static_cast<const strx::IBackupPlanBase&>(*core.findPlan(u"sched")).getSchedule()->getNextStartTime(
      next, CTime::now()));
  // Microseconds are cut to whole seconds: 7200999999 becomes 7200.
  EXPECT_EQ(core.getNextBackupPlanStartTime("sched"), next.toMicros() / 1000000);
  EXPECT_EQ(core.getNextBackupPlanStartTime("none"), 0);
  EXPECT_EQ(errorText([&] { core.getNextBackupPlanStartTime("missing"); }), "Plan not found [lwk:planNotFound]");
  // The clock is read on both sides of the call because the call takes time. The service answers
  // with one second before the time it was asked: with 1000 before and 1003 after, 999 to 1002 is
  // accepted.
  const int64_t before = CTime::now().toMicros() / 1000000;
  const int64_t startsAt = core.getNextBackupPlanStartTime("due");
  const int64_t after = CTime::now().toMicros() / 1000000;
  EXPECT_GE(startsAt, before - 1) << "a second before the time asked";
  EXPECT_LE(startsAt, after - 1);
  // Deregistered, the plan is the service's no more (and not the client's).
  Ziza::DeregisterPlanFromServiceRequest request;
  request.setPlanId("due");
  request.setControlFolder("C:\\ctl-due");
  core.deregisterPlanFromService(request);
  EXPECT_FALSE(basq::fileExists(core.getConfiguration()->getBackupPlansFolder() << "backupplan-due.xml"));
  EXPECT_EQ(errorText([&] { core.getNextBackupPlanStartTime("due"); }), "Plan not found [lwk:planNotFound]");
}

// An abort of a plan the client does not know is no success: the service
// would take it as a plan with nothing to abort.
TEST_F(InProcessService, AnAbortOfAnUnknownPlanIsPlanNotFound) {
  // In the client's directory but never activated, so the service has nothing to abort; the call
  // still succeeds.
  core.getPlanDirectory()->add(plan("known").get());
  EXPECT_EQ(errorText([&] { core.abortBackup("known"); }), "no error");
  EXPECT_EQ(errorText([&] { core.abortBackup("missing"); }), "Plan not found [lwk:planNotFound]");
}

TEST_F(InProcessService, AShutdownAbortIdSplitsAtItsFirstTwoCommas) {
  const String app(u"hgwy.test." + basq::CUniqueID::newID().toString());
  // Must exist with value 0 before the abort, which raises it by one. Its name holds commas to
  // test where the splitting stops.
  P<basq::CIPCSemaphoreServer> semaphore(new basq::CIPCSemaphoreServer(basq::CIPCAddress(app, u"abort,a,b", true), 0));
  // Splits into the application, the flag true and the name abort,a,b. The name keeps its own
  // commas, since splitting ends at the second one; a split at every comma would look for a
  // semaphore called abort.
  core.abortBackupShutdown(app + u",true,abort,a,b");
  EXPECT_EQ(semaphore->getValue(), 1);
  // No comma and one comma: both leave fewer than the three parts needed.
  for (const char* bad : {"no-comma", "one,comma"})
    EXPECT_EQ(errorText([&] { core.abortBackupShutdown(String(bad)); }),
              "Shutdown abort id has an invalid format: " + std::string(bad) + " [:-1]");
  EXPECT_NE(errorText([&] { core.abortBackupShutdown(app + u",maybe,abort"); }), "no error") << "the flag must parse";
}

// A core whose service is not there.
struct NoService : coretest::CoreMachine {
  hgwy::ApiCore core;
  NoService() {
    initCore(core, {.ipcSuffix = u"-none"});
  }
};

TEST_F(NoService, ALostConnectionIsTheApiErrorExceptForAStart) {
  // The plan p was never added here, yet the error is the lost connection and not planNotFound: an
  // unreachable service is reported ahead of an unknown plan.
  EXPECT_EQ(errorText([&] { core.abortBackup("p"); }),
            "Error connecting to backup service [lwk:errorConnectingToBackupService]");
  EXPECT_EQ(errorText([&] { core.setBackupPaused(true); }),
            "Error connecting to backup service [lwk:errorConnectingToBackupService]");
  const std::string start = errorText([&] { core.startBackup("p"); });
  EXPECT_EQ(start.rfind("Error connecting to backup service", 0), 0u) << start;
  EXPECT_EQ(start.find("[lwk:"), std::string::npos) << "the engine's own text";
  // The next start falls back to the client's plans.
  EXPECT_EQ(errorText([&] { core.getNextBackupPlanStartTime("solo"); }), "Plan not found [lwk:planNotFound]");
  std::shared_ptr<hgwy::BackupServiceStatusReceiver> receiver = core.createServiceStatusReceiver();
  ASSERT_TRUE(coretest::waitForChange(*receiver));
  // A status receiver does not throw for a missing service; it delivers a status whose state is
  // notRunning.
  EXPECT_EQ(json::parse(Ziza::toJsonText(receiver->getServiceStatus()->toJson()))["state"], "notRunning");
}
