// The scheduler over real file plan controllers and local storages, on the
// real clock with schedule entries seconds ahead; user commands as real
// shell commands; shutdowns over a utmp fixture (the stand-in only logs
// them); wake timers as the system manager records them.
#include <gtest/gtest.h>

#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "PlanControlTestSupport.h"
#include "basq/DeviceManager.h"
#include "basq/FileSystem.h"
#include "basq/SystemManager.h"
#include "basq/Thread.h"
#include "strx/BackupStarter.h"
#include "strx/BackuperBootStrapper.h"
#include "strx/ImageBackupPlanController.h"
#include "strx/InternalEncrypt.h"
#include "strx/LocalStorageVerifier.h"
#include "strx/PowerManager.h"
#include "strx/Schedule.h"
#include "strxtest/WaitFor.h"

namespace plancontroltest {
namespace {

using basq::CTime;
using basq::CTimeSpan;
using strx::BackupActivateResult;
using strx::CBackupStarter;
using strx::IBackupPlanController;

// Makes the single steps of an activation attempt public, so a test can ask one plan directly and
// read the result without waiting for a scan to reach it.
class CTestStarter : public CBackupStarter {
 public:
  using CBackupStarter::CBackupStarter;
  using CBackupStarter::addController;
  using CBackupStarter::beginTryActivateController;
  using CBackupStarter::findControllerByPlanID;
  using CBackupStarter::waitTryActivateControllerFinished;
};

// A controller whose ready check fails when polled.
class CThrowingReadyCheck : public basq::CBase, public virtual strx::IOperation {
 public:
  bool waitFinished(int) override { throw basq::CError("ready check exploded"); }
  basq::P<basq::IBase> getResult() override { return nullptr; }
};

// Gives the tests a world in which nobody is logged on, through an empty utmp file, and helpers
// that build plans with separate folders and drive a starter step by step. The destructor takes
// the utmp file out of use again, since the system manager is shared by the process.
struct StarterWorld : PlanWorld {
  P<strx::IPowerManager> power = new strx::CPowerManager();
  std::string utmp = machine.hostFolder("utmp") + "/utmp";

  StarterWorld() {
    writeUtmp(utmp, {});
    basq::CSystemManager::get().setUtmpFileForTests(basq::String(utmp));
  }
  ~StarterWorld() override { basq::CSystemManager::get().setUtmpFileForTests(basq::String()); }

  // A plan with a control folder and storage of its own over C:\data.
  P<strx::CBackupPlan> filePlan(const std::string& id) {
    machine.hostFolder("ctl-" + id);
    machine.hostFolder("st-" + id);
    P<strx::CBackupPlan> p = makePlan(String(id), String("st-" + id));
    p->setControlFolder(String("C:\\ctl-" + id));
    strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                              strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(String("C:\\ctl-" + id))));
    return p;
  }
  // With a hold-off of zero the starter scans for due plans at once. Tests that want nothing to
  // start except on request pass an hour.
  P<CTestStarter> starter(CTimeSpan holdOff = CTimeSpan::zero()) {
    // The -1 is the bound of a source's size; the test that needs other bounds constructs its
    // starter itself.
    P<CTestStarter> s(new CTestStarter(params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr, holdOff, 120, 180,
                                       nullptr, power.get(), -1, nullptr, nullptr, nullptr));
    // Polling every second keeps the tests short whose schedule entries lie a few seconds ahead.
    s->setPlanActivationPollInterval(CTimeSpan::fromSeconds(1));
    return s;
  }
  P<IBackupPlanController> controllerOf(CTestStarter& s, const std::string& id) {
    // A negative index means that no controller has this ID, and the result is null. Most callers
    // dereference it directly, so they have to add the plan first.
    const int p = s.findControllerByPlanID(String(id));
    return p < 0 ? nullptr : s.getControllers()[static_cast<size_t>(p)];
  }
  // Steps until the condition holds; the IDs of the plans that became
  // active, in order.
  template <class F>
  std::vector<std::string> stepUntil(CBackupStarter& s, F done, int seconds = 120) {
    std::vector<std::string> order;
    const CTime end = CTime::now() + CTimeSpan::fromSeconds(seconds);
    while (!done() && CTime::now() < end) {
      s.work();
      const std::string active = s.getActivePlanID().toUTF8();
      // An ID is noted when it differs from the last one, so a plan that runs twice in a row
      // appears once; tests that care count log lines instead. The controller is looked at between
      // steps, so one that came and went within a single work call would be missed.
      if (s.getActiveController() && (order.empty() || order.back() != active)) order.push_back(active);
    }
    // The condition is evaluated once more after the loop, so it has to hold still once reached. A
    // condition on a passing state needs a flag that stays set.
    EXPECT_TRUE(done()) << "not reached in " << seconds << " s";
    return order;
  }
  std::string log(const std::string& id) {
    // A plan that never started has no log, and the empty text then counts as zero matches.
    const std::string path = machine.hostFolder("ctl-" + id) + "/structlog.txt";
    return fs::exists(path) ? strxtest::readFile(path) : std::string();
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count as well: "aa" is found
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  static void scheduleAt(strx::CBackupPlan& plan, CTime when) {
    // The entry keeps whole seconds only. A time of 10:00:03.7 becomes an entry for 10:00:03, so a
    // plan may start up to a second before the time passed in.
    basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(when);
    P<strx::CSchedule> schedule(new strx::CSchedule());
    // The schedule counts as enabled an hour before the entry, so that the entry's time today
    // falls after it.
    schedule->setEnableTime(when - CTimeSpan::fromHours(1));
    schedule->getEntries().add(
        strx::CScheduleEntry(strx::CScheduleEntry::daily, f.hour, f.minute, f.second, basq::CTimeFields::monday, 1, 1));
    plan.setSchedule(schedule.get());
  }
  static void enableConfig(const char* key) { strx::CAppConfig::get()->setValueNonPersistent(String(key), u"1"); }
};

TEST(BackupStarterResults, TextsOfEveryResult) {
  // The texts stand in the order of the enum's values 0 to 12; a value inserted in the middle
  // shifts this table too.
  const char* texts[] = {"ok", "backup plan not found", "scheduled time not yet reached", "temporary problem",
                         "backup plan is disabled", "storage is unavailable", "not enough free space",
                         "unexpected error (logged)", "unexpected error (unlogged)",
                         "all image backup source volumes are inaccessible", "backup plan is currently blocked",
                         "user command failed", "storage speed limit exceeded"};
  for (int r = 0; r <= 12; ++r)
    EXPECT_EQ(CBackupStarter::activateResultToString(static_cast<BackupActivateResult>(r)), String(texts[r])) << r;
  // 13 is the first number without a text. The answer then carries the number itself, so a log
  // line still tells which result it was.
  EXPECT_EQ(CBackupStarter::activateResultToString(static_cast<BackupActivateResult>(13)),
            u"backup activation failed, but result code is unknown: 13");
}

TEST_F(StarterWorld, DuePlansRunInOrdinalIDOrderAndADisabledOneIsPassedOver) {
  P<CTestStarter> s = starter();
  const CTime due = CTime::now() + CTimeSpan::fromSeconds(3);
  for (const char* id : {"a", "c", "B"}) {
    P<strx::CBackupPlan> p = filePlan(id);
    scheduleAt(*p, due);
    s->addPlan(p.get());
  }
  controllerOf(*s, "c")->disableUntil(CTime::now() + CTimeSpan::fromHours(1));
  // The disabled plan, asked directly as a scan asks it.
  s->beginTryActivateController(s->findControllerByPlanID(u"c"), false);
  EXPECT_TRUE(s->waitTryActivateControllerFinished(100));
  // The disabled state has to be reported whether or not the entry's time has come, where an
  // enabled plan would answer that it is not due.
  EXPECT_EQ(s->getTryActivateResult(), strx::ActivateFailPlanDisabled);
  // Each step of a scan asks one plan with the time of that step, so a scan
  // that began before the entries' time and ended after it would meet "B"
  // not yet due and "a" due: the order is only fixed for plans due when
  // their scan begins.
  while (CTime::now() < due) basq::CThread::sleep(50);

  // FINISHED appears in the log while the starter may still hold the controller, so the condition
  // also waits for the controller to be released.
  std::vector<std::string> order = stepUntil(*s, [&] {
    return count(log("a"), "FINISHED") == 1 && count(log("B"), "FINISHED") == 1 && !s->getActiveController();
  });
  // The comparison goes by character code: "B" is 66 and "a" is 97. The order in which the plans
  // were added, a before B, plays no part.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a"})) << "upper case sorts first";
  EXPECT_FALSE(fs::exists(machine.hostFolder("ctl-c") + "/structlog.txt")) << "the disabled plan never started";
  // The second of slack is for the fraction that scheduleAt cuts off.
  EXPECT_TRUE(controllerOf(*s, "a")->getLastStartTime() >= due - CTimeSpan::fromSeconds(1));
  // The wake timer stands at tomorrow's start of the entries.
  const std::vector<CTime> wake = basq::CSystemManager::get().getWakeTimes();
  ASSERT_FALSE(wake.empty());
  // Tomorrow's start normally lies 24 hours after due, less the fraction cut off. A bound of 23
  // hours accepts it and rejects a timer still set to today's entry.
  EXPECT_GE(wake.back(), due + CTimeSpan::fromHours(23));
}

// An image plan's controller takes the starter's bound of a source's size,
// which the service sets from the configuration's switch for sources over
// 2 TiB, where every plan had 2 TiB.
TEST_F(StarterWorld, AnImagePlanTakesTheStartersSourceSizeBound) {
  // 1 << 41 is 2 TiB and 5 << 40 is 5 TiB. The -1 has to arrive unchanged too and must not be
  // replaced by a default on the way.
  for (const int64_t bound : {int64_t{-1}, int64_t{1} << 41, int64_t{5} << 40}) {
    SCOPED_TRACE(bound);
    // Constructed here because the helper starter() fixes the bound at -1.
    P<CTestStarter> s(new CTestStarter(params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr,
                                       CTimeSpan::zero(), 120, 180, nullptr, power.get(), bound, nullptr, nullptr,
                                       nullptr));
    machine.hostFolder("ctl-image");
    P<strx::CImageBackupPlan> plan(new strx::CImageBackupPlan(u"image"));
    plan->setControlFolder(u"C:\\ctl-image");
    s->addPlan(plan.get());
    P<strx::CImageBackupPlanController> controller = basq::dynamicCast<strx::CImageBackupPlanController>(controllerOf(*s, "image"));
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getMaxSourceObjectSize(), bound);
  }
}

TEST_F(StarterWorld, ResultsOfActivationAttempts) {
  // The hour of hold-off keeps scans out, so each result below belongs to the request just made.
  P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
  for (const char* id : {"due", "blocked", "nostore"}) s->addPlan(filePlan(id).get());
  EXPECT_EQ(s->syncActivatePlan(u"unknown"), strx::ActivateFailPlanNotFound);

  // Not forced and not due.
  s->beginTryActivateController(s->findControllerByPlanID(u"due"), false);
  EXPECT_TRUE(s->waitTryActivateControllerFinished(100));
  EXPECT_EQ(s->getTryActivateResult(), strx::ActivateFailNotDue);

  CSwitchPresser presser("blocked");
  ASSERT_EQ(presser.firstLine(), "pressed");
  // The presser has reported the press, but the controller learns of it some time later, so its
  // state is polled before the activation is tried.
  EXPECT_TRUE(strxtest::waitFor(
      "the held switch's block (blocked)", [&] { return controllerOf(*s, "blocked")->isBlocked(); },
      [](bool blocked) { return blocked; }));
  EXPECT_EQ(s->syncActivatePlan(u"blocked"), strx::ActivateFailPlanBlocked);

  // The storage goes away after the plan was added, so it is the activation that has to find it
  // missing.
  fs::remove_all(machine.hostFolder("st-nostore"));
  basq::P<basq::CError> error;
  EXPECT_EQ(s->syncActivatePlan(u"nostore", &error), strx::ActivateFailStorageUnavailable);

  // A disabled plan is enabled again by a start request.
  controllerOf(*s, "due")->disableUntil(CTime::now() + CTimeSpan::fromHours(1));
  EXPECT_EQ(s->syncActivatePlan(u"due"), strx::ActivateOk);
  EXPECT_EQ(s->getState(), CBackupStarter::Backup);
  EXPECT_EQ(s->getActivePlanID(), u"due");
  stepUntil(*s, [&] { return count(log("due"), "FINISHED") == 1 && !s->getActiveController(); });
}

// The service's start of a plan whose storage holds another plan's
// backups: the activation fails with the refusal, the plan's log says so,
// and the storage is as the other plan left it.
TEST_F(StarterWorld, APlanStartedIntoAnotherPlansStorageFailsItsActivation) {
  P<CTestStarter> s = starter();
  s->addPlan(filePlan("first").get());
  ASSERT_EQ(s->syncActivatePlan(u"first"), strx::ActivateOk);
  stepUntil(*s, [&] { return count(log("first"), "FINISHED") == 1 && !s->getActiveController(); });
  // The second plan keeps its own control folder and log and takes just the location of the first.
  // The inner filePlan call makes another plan object for "first" only to get that location.
  P<strx::CBackupPlan> second = filePlan("second");
  second->setLocation(filePlan("first")->getLocation().get());
  s->addPlan(second.get());
  const std::string storage = machine.hostFolder("st-first");
  // Path and content of each file are kept, so an added, a removed and a changed file all make the
  // two maps differ.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(storage))
    if (e.is_regular_file()) before[e.path().string()] = strxtest::readFile(e.path().string());

  basq::P<basq::CError> error;
  // The refusal has no result code of its own. The domain and the message of the error are what
  // tell it apart from other unexpected errors.
  EXPECT_EQ(s->syncActivatePlan(u"second", &error), strx::ActivateFailUnexpetedError);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->getDomain(), u"storageplan");
  EXPECT_NE(error->getMessage().find(u"holds backups that another plan made"), String::npos)
      << error->getMessage().toUTF8();
  EXPECT_FALSE(s->getActiveController());
  EXPECT_EQ(count(log("second"), ",E,storageplan,1,"), 1) << log("second");
  // The refusal comes before a run begins, so the plan's log may hold neither a start nor an end.
  EXPECT_EQ(count(log("second"), "STARTED") + count(log("second"), "FINISHED"), 0) << log("second");
  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(storage))
    if (e.is_regular_file()) after[e.path().string()] = strxtest::readFile(e.path().string());
  EXPECT_TRUE(after == before) << "the refused start changed the storage";
}

// Ready checks that throw when polled: ten are logged, then the notice.
class CExplodingController : public CTestController {
 public:
  using CTestController::CTestController;
  basq::P<strx::IOperation> beginCheckReadyWithLogging(bool) override { return new CThrowingReadyCheck(); }
};

TEST_F(StarterWorld, TenReadyCheckExceptionsAreLoggedThenTheNoticeOnce) {
  P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
  P<strx::CBackupPlan> p = filePlan("boom");
  // Added as a ready-made controller, because addPlan would create a regular one whose ready check
  // does not throw.
  s->addController(P<IBackupPlanController>(
                       new CExplodingController(p.get(), params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr))
                       .get());
  basq::CLogCapture capture;
  // Twelve attempts go two past the limit of ten, so an eleventh logged exception or a repeated
  // notice would both show up in the counts. The result stays the same for the caller after
  // logging has stopped.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s->syncActivatePlan(u"boom"), strx::ActivateFailUnexpetedError);
  int logged = 0, notices = 0;
  for (const auto& r : capture.records()) {
    logged += r.message == u"Exception waiting for ready check to finish. Ignoring.";
    notices += r.message == u"Too many readycheck exceptions. Not logging future readycheck exceptions.";
  }
  EXPECT_EQ(logged, 10);
  EXPECT_EQ(notices, 1);
}

TEST_F(StarterWorld, BatchesRunTheirQueueAndRefuseWhatCannotRun) {
  P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
  for (const char* id : {"x", "y"}) s->addPlan(filePlan(id).get());
  struct Refused {
    std::vector<std::string> ids;
    bool shutDown;
    int result;
  };
  // By the table of texts above, 1 is a plan that was not found and 10 a blocked one. The first
  // batch has no known ID. The second asks for a shutdown without backupOnShutDownEnabled, which
  // the shutdown test below switches on before the same kind of request succeeds.
  for (const Refused& r : {Refused{{"nope", ""}, false, 1}, Refused{{"x"}, true, 10}}) {
    basq::TArray<String> ids;
    for (const std::string& id : r.ids) ids.add(String(id));
    EXPECT_EQ(s->startBackupBatchMode(ids, r.shutDown), r.result);
    basq::TArray<String> pending;
    // Starts as true, so the check below shows that the call really wrote false.
    bool shutDown = true;
    s->getBatchModeStatus(pending, shutDown);
    EXPECT_TRUE(pending.isEmpty());
    EXPECT_FALSE(shutDown);
  }
  basq::TArray<String> twice;
  // The queue keeps duplicates: the same ID twice means two runs, one after the other.
  twice.add(u"x");
  twice.add(u"x");
  EXPECT_EQ(s->startBackupBatchMode(twice, false), strx::ActivateOk);
  EXPECT_EQ(s->getState(), CBackupStarter::TryActivateNextBackupInList);
  EXPECT_TRUE(s->planShouldStart(u"x", CTime::now())) << "queued, whatever its schedule";
  basq::CLogCapture capture;
  EXPECT_FALSE(s->planShouldStart(u"nope", CTime::now()));
  std::vector<std::string> order = stepUntil(*s, [&] {
    basq::TArray<String> pending;
    bool shutDown;
    s->getBatchModeStatus(pending, shutDown);
    // An empty queue alone is not the end, since the last plan may still be running or being
    // tried.
    return pending.isEmpty() && !s->getActiveController() && s->getState() != CBackupStarter::TryActivateNextBackupInList;
  });
  // The runs are counted from the log because stepUntil notes a plan that follows itself just
  // once.
  int finished = 0;
  for (const auto& r : capture.records())
    finished += r.message.toUTF8().rfind("Deactivating backup plan controller because it has finished (plan ID: x,", 0) == 0;
  EXPECT_EQ(finished, 2) << "the plan ran twice";
  EXPECT_TRUE(fs::exists(machine.hostFolder("ctl-x") + "/reports/1/summary.txt")) << "a report of its own each";
  EXPECT_EQ(s->getState(), CBackupStarter::Waiting) << "back to the hold-off";
}

TEST_F(StarterWorld, BackupAndShutdownEndsInAShutdownWhenNobodyIsLoggedOn) {
  enableConfig("backupOnShutDownEnabled");
  P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
  for (const char* id : {"x", "y"}) s->addPlan(filePlan(id).get());
  basq::CLogCapture capture;
  basq::TArray<String> ids;
  // The IDs are queued against their sort order, which shows that a batch keeps the caller's order
  // where a scan would sort them.
  ids.add(u"y");
  ids.add(u"x");
  EXPECT_EQ(s->startBackupBatchMode(ids, true), strx::ActivateOk);
  basq::TArray<String> pending;
  bool shutDown = false;
  s->getBatchModeStatus(pending, shutDown);
  EXPECT_TRUE(shutDown);
  // Two plans and one marker for the shutdown. Code that shows the pending list has to expect this
  // last entry, which is not a plan ID.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0], u"y");
  EXPECT_EQ(pending[2], u"--autoShutDownPending--");
  // The shutdown state is passed through and left again, so the flag remembers that it was seen.
  // Testing only for another state would be true before the first backup.
  bool sawAutoShutDown = false;
  std::vector<std::string> order = stepUntil(*s, [&] {
    sawAutoShutDown |= s->getState() == CBackupStarter::AutoShutDown;
    return sawAutoShutDown && s->getState() != CBackupStarter::AutoShutDown;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"y", "x"}));
  EXPECT_TRUE(capture.contains(u"No more backups in the to-do list. Starting Shutdown process..."));
  EXPECT_TRUE(capture.contains(u"Auto shutdown: shutdown successfully scheduled. Done."));
  EXPECT_TRUE(capture.contains(u"Shutdown in 10 s requested but not done: the machine's power switch is off"));
  s->getBatchModeStatus(pending, shutDown);
  EXPECT_FALSE(shutDown);
  EXPECT_EQ(s->getState(), CBackupStarter::Waiting) << "no scan for 5 minutes";
}

TEST_F(StarterWorld, AnAbortOfBackupAndShutdownOutsideItIsOnlyAWarning) {
  P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
  basq::CLogCapture capture;
  // This ID names the whole batch with its shutdown and not a plan, so it has nothing to act on
  // while no such batch runs.
  s->abortBackup(CBackupStarter::kBackupAndShutDownTaskID);
  EXPECT_TRUE(capture.contains(u"abortBackup: Not in Backup & Shutdown mode. Ignoring request.", basq::LogWarning));
  // The closing line of a handled abort must be missing, which shows that the request was dropped
  // early.
  EXPECT_FALSE(capture.contains(u"Done handling abortBackup request."));
}

TEST_F(StarterWorld, UserCommandsRunAroundEachRunWithItsResult) {
  const std::string trace = machine.hostFolder("trace") + "/commands.txt";
  const std::string to = " >> " + strxtest::shellQuote(trace);
  enum Ending { finishes, stoppedEarly, itemFails, runFails };
  struct Case {
    const char* name;
    bool failConnect;
    Ending ending;
    const char* expected;
    // The result of the activation and not of the run: a run that fails later was still activated,
    // so it has 0 here.
    int result;
  };
  // The number after afterStop is BACKUP_RESULT: 0 for a finished run, 1 for one stopped early,
  // 100 when an item failed and 101 when the run itself failed. A failing connect ends the
  // activation with 11, a failed user command, and neither the other commands nor disconnect run.
  const Case cases[] = {
      {"a finished run", false, finishes, "connect\nbeforeStart\nafterStop 0\ndisconnect\n", 0},
      {"a run stopped early", false, stoppedEarly, "connect\nbeforeStart\nafterStop 1\ndisconnect\n", 0},
      {"a run with a failed item", false, itemFails, "connect\nbeforeStart\nafterStop 100\ndisconnect\n", 0},
      {"a run that fails", false, runFails, "connect\nbeforeStart\nafterStop 101\ndisconnect\n", 0},
      {"a failing connect", true, finishes, "connect\n", 11},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands append to the trace, so the lines of the case before have to go first.
    fs::remove(trace);
    // A name no restore could give back fails its own item only.
    const std::string bad = data + "/bad\\name.txt";
    // Cases share the data folder, so the bad name is also removed again. Left behind, it would
    // give the next run a failed item of its own.
    if (c.ending == itemFails)
      put(bad, "x");
    else
      fs::remove(bad);
    P<CTestStarter> s = starter(CTimeSpan::fromHours(1));
    // The number gives each case a plan with fresh folders, cmd0 to cmd4, so no case finds the log
    // or the backups of another.
    P<strx::CBackupPlan> p = filePlan("cmd" + std::to_string(n++));
    strx::CBackupUserCommands commands;
    commands.setConnectCommand(strx::CUserCommand(String("echo connect" + to + (c.failConnect ? "; exit 3" : "")), true));
    commands.setBeforeStartCommand(strx::CUserCommand(String("echo beforeStart" + to), false));
    commands.setAfterStopCommand(strx::CUserCommand(String("echo afterStop $BACKUP_RESULT" + to), false));
    commands.setDisconnectCommand(strx::CUserCommand(String("echo disconnect" + to), false));
    *p->getUserCommands() = commands;
    s->addPlan(p.get());
    const String id = p->getID();
    EXPECT_EQ(s->syncActivatePlan(id), c.result);
    if (c.result == 0) {
      const std::runtime_error failure("the disk caught fire");
      if (c.ending == runFails)
        dynamic_cast<strx::CBackupPlanController&>(*controllerOf(*s, id.toUTF8())).setTestExceptionForWork(&failure);
      // A request with an empty ID stops the active plan. The trace is read right afterwards
      // without further steps, so the call has to return after the afterStop and disconnect
      // commands have run.
      if (c.ending == stoppedEarly)
        s->syncActivatePlan(String());
      else
        stepUntil(*s, [&] { return !s->getActiveController(); });
    }
    // The whole trace is compared, which checks the order of the commands and also that no other
    // one ran.
    EXPECT_EQ(strxtest::readFile(trace), c.expected);
  }
}

TEST_F(StarterWorld, TheWakeTimerFollowsSchedulesOnlyWhilePollingTimesStillEndTheWait) {
  P<CTestStarter> s = starter();
  const CTime in2h = CTime::now() + CTimeSpan::fromHours(2);
  P<strx::CBackupPlan> scheduled = filePlan("sched");
  scheduleAt(*scheduled, in2h);
  s->addPlan(scheduled.get());
  // A plan that waits for its drive (D:, not there) is polled a minute
  // ahead, always.
  machine.write("devices.ini", "");
  // The rescan makes the emptied device list take effect before the plan on D: is added.
  basq::CDeviceManager::get()->rescan();
  P<strx::CBackupPlan> drive = filePlan("drive");
  // Without the default weekly Monday 00:00 entry, which would come first on a Sunday night.
  drive->setSchedule(P<strx::CSchedule>(new strx::CSchedule()).get());
  drive->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                         u"storage", strx::CVolumeBasedURI(),
                         basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"D:\\"), false)))
                         .get());
  drive->getOptions()->setStartOnDriveConnect(true);
  drive->getOptions()->setStartOnDriveConnectMinTimeBeforeStart(CTimeSpan::fromMinutes(1));
  s->addPlan(drive.get());
  int sleepMillis = 0;
  // workNoIdleSleep hands back the time to sleep and does not spend it, so reaching the wait takes
  // no real time. Ten steps are the limit for getting there.
  for (int i = 0; i < 10 && s->getState() != CBackupStarter::Waiting; ++i) s->workNoIdleSleep(sleepMillis);
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(in2h);
  const std::vector<CTime> wake = basq::CSystemManager::get().getWakeTimes();
  ASSERT_FALSE(wake.empty());
  // Compared as local date and time text, because the entry dropped the fraction of a second that
  // in2h still has.
  EXPECT_EQ(basq::CTimeFields::fromTimeLocal(wake.back()).toISODateTime(false), f.toISODateTime(false));
  ASSERT_TRUE(controllerOf(*s, "drive")->waitsForDriveConnect());
  // The poll lies about one minute ahead; the second minute is slack for a slow machine.
  EXPECT_LT(s->getNextBackupStartTime(), CTime::now() + CTimeSpan::fromMinutes(2))
      << "the drive poll ends the wait early";
  // Thirty minutes separates the two kinds of time: a poll would lie about one minute ahead, the
  // schedule's start two hours.
  for (const CTime& t : wake) EXPECT_GT(t, CTime::now() + CTimeSpan::fromMinutes(30)) << "no wake for a poll";
}

// The plan of the kill test, as parent and child both make it.
P<strx::CBackupPlan> killPlan() {
  // ID and folders must be the same in both processes, since the parent's starter finds the
  // interrupted run through the control folder.
  P<strx::CBackupPlan> p = PlanWorld::makePlan(u"k", u"st-k");
  p->setControlFolder(u"C:\\ctl-k");
  return p;
}

// A plain TEST, because StarterWorld would bring a machine of its own while this process has to
// work in the parent's. In an ordinary run the variable is not set and the test is skipped.
TEST(StarterKillChild, DiesAtTheSecondCommitOfItsRun) {
  if (!std::getenv("STRX_STARTER_KILL_CHILD")) GTEST_SKIP() << "run by StarterWorld.AStarterKilledMidRun...";
  // The configuration is read before the parent's drives apply.
  const std::string root = std::getenv("WINSIM_ROOT");
  ::unsetenv("WINSIM_ROOT");
  // Environment values are cached, so the cache is cleared after each change. Without this the
  // configuration would still see the parent's root, and the run further down would miss it.
  basq::CCachedEnvVars::clear();
  strx::CAppConfig::get();
  strx::CInternalEncrypt::get();
  ::setenv("WINSIM_ROOT", root.c_str(), 1);
  basq::CCachedEnvVars::clear();
  int commits = 0;
  P<strx::CRunHooks> hooks(new strx::CRunHooks());
  hooks->checkpointStep = [&](const char* step) {
    // The counter moves on "commit" steps only, as the left side is tested first. SIGKILL cannot
    // be caught, so no destructor or handler gets to tidy up, and the first commit leaves the next
    // starter something to resume.
    if (std::string(step) == "commit" && ++commits == 2) ::raise(SIGKILL);
  };
  P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setUseShadowFileSystem(false);
  P<strx::IBackupChestFactory> chests(new strx::CBackupChestFactory(nullptr, false));
  P<CBackupStarter> s(new CBackupStarter(params.get(), chests.get(), nullptr, nullptr, nullptr, nullptr,
                                         CTimeSpan::fromHours(1), 120, 180, nullptr, nullptr, -1, nullptr, nullptr,
                                         nullptr));
  // Called for a plan's run options; the hooks object is shared, so the commits are counted across
  // all runs of this process.
  s->setRunOptionsOfPlan([hooks](const strx::IBackupPlanBase&) {
    strx::CRunOptions options;
    options.hooks = hooks;
    return options;
  });
  s->addPlan(killPlan().get());
  ASSERT_EQ(s->syncActivatePlan(u"k"), strx::ActivateOk);
  for (int i = 0; i < 1000000 && s->getActiveController(); ++i) s->work();
  // Reached only if the kill did not happen. The process then ends normally, and the parent's
  // check for SIGKILL fails as well.
  FAIL() << "the run ended without its second commit";
}

TEST_F(StarterWorld, AStarterKilledMidRunIsResumedByTheNextOneAndTheStorageIsSound) {
  machine.hostFolder("ctl-k");
  machine.hostFolder("st-k");
  // killPlan stores no password, so the folders and the password file have to exist before the
  // child starts.
  strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString("pw"),
                            strx::getControlFolderEncryptPasswordFilePath(strx::SecretsFolder(u"C:\\ctl-k")));
  // i / 8 spreads the 40 files over the folders f0 to f4 with eight files each. The sizes run from
  // 3000 to 3039 bytes, so no two files have the same content.
  for (int i = 0; i < 40; ++i)
    put(data + "/many/f" + std::to_string(i / 8) + "/n" + std::to_string(i) + ".txt", std::string(3000 + i, 'n'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child turns into a fresh process of this same test program that runs just the kill test.
  // If exec fails, _exit leaves with 127 without running the exit handlers copied from the parent.
  if (child == 0) {
    ::setenv("STRX_STARTER_KILL_CHILD", "1", 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=StarterKillChild.*", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WTERMSIG means something only if WIFSIGNALED holds, so that is tested first. Asking for
  // SIGKILL tells the planned death from a crash or a skipped test.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  P<CTestStarter> s = starter();
  s->addPlan(killPlan().get());
  // Checked before the first step: the new controller has to recognise the interrupted run from
  // what the killed process left on disk.
  ASSERT_TRUE(controllerOf(*s, "k")->isBackupInProgress());
  basq::CLogCapture capture;
  // Nobody asks for the plan here. With a hold-off of zero the scan itself has to pick up the
  // interrupted run.
  stepUntil(*s, [&] { return count(log("k"), "FINISHED") == 1 && !s->getActiveController(); });
  EXPECT_GE(count(log("k"), "ACTIVATING-RESUME"), 1) << log("k");
  // The child started the run through syncActivatePlan, which counts as manual. Resuming comes
  // from a scan, and that must not overwrite the trigger.
  EXPECT_EQ(controllerOf(*s, "k")->getLastBackupStartTrigger(), IBackupPlanController::triggerManual)
      << "a resumed run keeps the trigger of its start";

  basq::P<basq::IFileSystem> files(new basq::CFileSystem());
  // The verifier gets a folder of its own beside the storage it checks.
  basq::P<strx::CLocalStorageVerifier> verifier(new strx::CLocalStorageVerifier(
      files.get(), basq::CURI(basq::fromHostPath(machine.hostFolder("st-k")), false),
      basq::CURI(basq::fromHostPath(machine.hostFolder("verify")), false)));
  while (!verifier->isFinished()) verifier->work();
  // A storage whose run was cut off may show missingDBEntry, so that kind is tolerated. Errors of
  // other kinds are reported one by one, with the file's ID, and do not end the loop.
  for (const auto& e : verifier->getErrorList())
    if (e.getType() != strx::CLocalStorageVerifier::CVerifyError::missingDBEntry)
      ADD_FAILURE() << "verification error of kind " << int(e.getType()) << " for file " << e.getFileID();
}

}  // namespace
}  // namespace plancontroltest
