// Activation, failures, aborts and what a controller holds while active:
// sleep prevention, the watchdog's actions, the report mailer's set-up.
#include <gtest/gtest.h>

#include "PlanControlTestSupport.h"
#include "basq/SystemManager.h"
#include "strx/BackupFileSystemFactory.h"
#include "strx/PowerManager.h"

namespace plancontroltest {
namespace {

using strx::IBackupPlanController;

class CCountingWatchDog : public basq::CBase, public virtual strx::IActionWatchDog {
 public:
  void onActionBegin(const basq::String& name, const basq::CTime&) override { begun.push_back(name.toUTF8()); }
  void onActionEnd(const basq::CTime&) override { ++ended; }
  std::vector<std::string> begun;
  int ended = 0;
};

class CFailingChestFactory : public basq::CBase, public virtual strx::IBackupChestFactory {
 public:
  P<strx::IBackupChest> createChestObject(const strx::IBackupLocation*, const strx::CNativePath&,
                                          strx::BackupFormat) override {
    throw basq::CError("no chest today");
  }
};

struct Lifecycle : PlanWorld {
  std::vector<std::string> structlogEntries() { return entries(control + "/structlog.txt"); }
};

TEST_F(Lifecycle, SleepIsHeldOffWhileAPreventingPlanRunsAndOtherwiseNot) {
  P<strx::IPowerManager> power(new strx::CPowerManager());
  basq::CSystemManager& system = basq::CSystemManager::get();
  struct Case {
    int mode;
    bool held;
    const char16_t* logged;
  };
  for (const Case& k : {Case{strx::sleepPrevent, true, u"Initializing computer sleep management: prevent"},
                        Case{strx::sleepAllow, false, u"Initializing computer sleep management: allow"},
                        Case{strx::sleepAllowInBatteryMode, true, u"allowInBatteryMode"},
                        Case{3, false, u"Error setting up computer sleep management."}}) {
    SCOPED_TRACE(k.mode);
    plan->getOptions()->setSleepManagement(static_cast<strx::SleepManagement>(k.mode));
    const int before = system.getPreventSleepCount();
    P<CTestController> c = controller(power.get());
    basq::CLogCapture log;
    P<strx::IOperation> op;
    ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
    c->activate();
    EXPECT_TRUE(c->isActive()) << "sleep management never stops an activation";
    EXPECT_EQ(c->getSleepPreventer() != nullptr, k.held);
    EXPECT_EQ(system.getPreventSleepCount(), before + (k.held ? 1 : 0));
    EXPECT_TRUE(log.contains(k.logged));
    c->deactivate();
    EXPECT_EQ(system.getPreventSleepCount(), before);
    op = nullptr;
    c = nullptr;
  }
  // Without a power manager nothing is said.
  P<CTestController> c = controller();
  basq::CLogCapture log;
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  c->activate();
  EXPECT_FALSE(log.contains(u"Initializing computer sleep management"));
}

TEST_F(Lifecycle, ActivationCountsOnceTheLastStepIsAWatchedActionAndAStepErrorEndsTheRun) {
  P<CCountingWatchDog> watchDog(new CCountingWatchDog());
  P<CTestController> c(
      new CTestController(plan.get(), params.get(), chests.get(), nullptr, watchDog.get(), nullptr, nullptr));
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  c->activate();
  c->activate();
  EXPECT_EQ(c->getActivateCounter(), 1) << "an active controller does not activate again";
  const basq::CError broken(u"the disk said no", u"test", 7);
  c->setTestErrorForActivate(&broken);
  c->workBackup();
  EXPECT_THROW(c->workBackup(), basq::CError);
  EXPECT_EQ(watchDog->begun, std::vector<std::string>{"CBackupPlanController::workActivateFinalize"});
  EXPECT_EQ(watchDog->ended, 1) << "ended also on the error";
  EXPECT_FALSE(c->isActive());
  EXPECT_EQ(c->getActivateState(), IBackupPlanController::activateInactive);
  const std::vector<std::string> log = structlogEntries();
  EXPECT_EQ(std::count(log.begin(), log.end(), "E:test:7+fatal"), 1) << "the error that ended the run";
  // A step of an inactive controller does nothing.
  c->workBackup();
  EXPECT_EQ(c->getWorkCounter(), 3);
}

TEST_F(Lifecycle, AFailedActivationLeavesTheControllerInactiveAndLogsWhy) {
  chests = new CFailingChestFactory();
  P<CTestController> c = controller();
  EXPECT_THROW(c->activate(), basq::CError);
  EXPECT_FALSE(c->isActive());
  const std::vector<std::string> log = structlogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "I:ACTIVATING-START");
  EXPECT_NE(log[1].find("+fatal"), std::string::npos);
  EXPECT_EQ(log[2], "I:PAUSED");
}

TEST_F(Lifecycle, AnAbortedRunIsLoggedAndForgotten) {
  for (int f = 0; f < 30; ++f) put(data + "/more/f" + std::to_string(f) + "/x.txt", std::string(4000, 'x'));
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  c->activate();
  for (int i = 0; i < 3; ++i) c->workBackup();
  ASSERT_TRUE(c->isBackupInProgress());
  c->abortBackup();
  EXPECT_FALSE(c->isActive());
  EXPECT_FALSE(c->isBackupInProgress());
  EXPECT_FALSE(fs::exists(control + "/backupTimeState"));
  const std::vector<std::string> log = structlogEntries();
  EXPECT_EQ(log.back(), "I:ABORTED");
  EXPECT_EQ(entries(control + "/reports/0/report.txt").back(), "I:ABORTED") << "the run's own report";
}

TEST_F(Lifecycle, ReportMailOverSMTPIsSaidOnceInsteadOfDroppedSilently) {
  // The shipped configuration turns SMTP mail off when a plan is checked;
  // a configuration that allows it reaches the writers with it.
  plan->getOptions()->setReportMailType(strx::backupReportMailSMTP);
  basq::CLogCapture log;
  P<CTestController> c = controller();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(c->createStandardBackupReportWriter(false, strx::reportTypeShort, nullptr));
  int warnings = 0;
  for (const basq::CLogRecord& r : log.records())
    if (r.level == basq::LogWarning && r.message.find(u"report mails over SMTP") != basq::String::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST(BackupFileSystemFactory, EachCallMakesAFileSystemOfItsOwn) {
  P<basq::IFileSystem> files(new basq::CFileSystem());
  strx::CPathToURIMapper mapper;
  P<strx::CBackupFileSystemFactory> factory(new strx::CBackupFileSystemFactory(files.get(), &mapper));
  P<strx::IBackupFileSystem> a = factory->createFileSystem(nullptr), b = factory->createFileSystem(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
}  // namespace plancontroltest
