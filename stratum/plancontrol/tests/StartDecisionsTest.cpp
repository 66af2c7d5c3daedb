// When a plan starts (drive arrival, folder changes) and when it stops on
// its own (removal of a volume it uses), against the simulated machine's
// device table and real inotify watches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PlanControlTestSupport.h"
#include "basq/DeviceManager.h"
#include "basq/Thread.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupFileSystemWatcher.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/DeviceManagerStorageSystem.h"
#include "strx/VirtualRootFileSystems.h"
#include "strxtest/WaitFor.h"

namespace plancontroltest {
namespace {

using strx::IBackupPlanController;

struct ClockGuard {
  ~ClockGuard() { basq::CTime::setClock(nullptr); }
};

struct StartDecisions : PlanWorld {
  // Drive D: exists only while the device table lists it.
  const std::string driveD = machine.hostFolder("driveD");
  void setDriveD(bool present) {
    std::string text;
    if (present)
      text = "[volume.d]\nid=\\\\?\\Volume{dddddddd-0000-0000-0000-000000000046}\\\nfolder=" + driveD +
             "\nmount=D:\\\n";
    machine.write("devices.ini", text);
    basq::CDeviceManager::get()->rescan();
  }
  void setLastStart(basq::CTime time) {
    P<strx::CBackupPlanStatusChecker> checker(new strx::CBackupPlanStatusChecker(
        u"plan-46", basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\control"), strx::backupFormatStandard));
    checker->setLastStartTime(time, IBackupPlanController::triggerSchedule);
  }
};

TEST_F(StartDecisions, ADriveArrivalInsideTheWindowStartsThePlan) {
  fs::create_directories(driveD + "/storage");
  setDriveD(false);
  plan->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                        u"storage", strx::CVolumeBasedURI(),
                        basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"D:\\"), false)))
                        .get());
  plan->getOptions()->setStartOnDriveConnect(true);
  plan->getOptions()->setStartOnDriveConnectMinTimeBeforeStart(basq::CTimeSpan::fromMinutes(1));
  const basq::CTime ten = basq::CTime::fromCTime(1'800'000'000);
  basq::CTime now = ten;
  ClockGuard guard;
  basq::CTime::setClock([&] { return now; });
  setLastStart(ten);
  struct Case {
    int arrivalSeconds;  // after the last start, 10:00
    bool starts;
  };
  // Now is 10:02 and d is a minute: earliest 10:01 and latest 10:01 meet, so
  // the window reaches back to the last start.
  for (const Case& k : {Case{30, true}, Case{-30, false}}) {
    SCOPED_TRACE(k.arrivalSeconds);
    setDriveD(false);
    P<CTestController> c = controller();
    ASSERT_TRUE(c->waitsForDriveConnect());
    now = ten + basq::CTimeSpan::fromSeconds(k.arrivalSeconds);
    setDriveD(true);
    now = ten + basq::CTimeSpan::fromMinutes(2);
    EXPECT_EQ(c->shouldStart(now), k.starts);
    if (k.starts) {
      EXPECT_EQ(c->getPendingBackupStartTrigger(), IBackupPlanController::triggerDriveConnect);
    }
    c = nullptr;
  }
  // Without an arrival: every minute from now.
  setDriveD(false);
  P<CTestController> c = controller();
  basq::CTime next;
  ASSERT_TRUE(c->getTimeToCheckForStart(next, now));
  EXPECT_EQ(next, now + basq::CTimeSpan::fromMinutes(1));
}

TEST_F(StartDecisions, TheFolderWatcherCountsChangesOfThePlansItemsOnly) {
  // The destination lies inside the source here: the backup's own writes
  // must never count.
  plan = makePlan(u"plan-46", u"dest", u"C:\\data");
  fs::create_directories(data + "/dest");
  put(data + "/gone.txt", "soon deleted");
  P<strx::IBackupFileSystem> files(new strx::CBackupFileSystem(nullptr, nullptr));
  P<strx::CBackupFileSystemWatcher> watcher(new strx::CBackupFileSystemWatcher(
      plan.get(), strx::aggregateFileSystemWithVirtualFileSystems(files.get(), plan.get()).get()));
  ASSERT_TRUE(watcher->isWatching());
  const basq::CTime t1 = basq::CTime::fromCTime(1'800'000'000), t2 = t1 + basq::CTimeSpan::fromSeconds(10);
  std::atomic<int64_t> now{t1.toMicros()};
  ClockGuard guard;
  basq::CTime::setClock([&] { return basq::CTime::fromMicros(now.load()); });
  const basq::CTime noStart, far = t2 + basq::CTimeSpan::fromHours(1);

  put(data + "/dest/index", "storage");
  put(data + "/dest/sub/D-1", "storage");
  basq::CThread::sleep(300);
  EXPECT_FALSE(watcher->hasSomethingChanged(noStart, far)) << "writes in the destination";

  put(data + "/a.txt", "first");
  ASSERT_TRUE(strxtest::waitFor(
      "the change of a.txt at t1 (changed at t1)", [&] { return watcher->hasSomethingChanged(noStart, t1); },
      [](bool c) { return c; }));
  // A second change of the same path moves its one event to the later time.
  now = t2.toMicros();
  put(data + "/a.txt", "second");
  EXPECT_TRUE(strxtest::waitFor(
      "the change moved on to t2 (changed at t1)", [&] { return watcher->hasSomethingChanged(noStart, t1); },
      [](bool c) { return !c; }))
      << "the first change still counts on its own";
  EXPECT_TRUE(watcher->hasSomethingChanged(noStart, t2));
  // Events older than the start are dropped.
  EXPECT_FALSE(watcher->hasSomethingChanged(t2 + basq::CTimeSpan::fromSeconds(1), far));

  // A deleted item is judged by its name.
  watcher->cleanUpOldEvent(far);
  fs::remove(data + "/gone.txt");
  EXPECT_TRUE(strxtest::waitFor(
      "the deletion of gone.txt (changed)", [&] { return watcher->hasSomethingChanged(noStart, far); },
      [](bool c) { return c; }))
      << "a deleted \"gone.txt\" counts as a file";
  watcher->stopWatching();
  EXPECT_FALSE(watcher->isWatching());
}

// The watcher's thread notes changes while the question runs: one it notes
// between dropping the old events and reading the rest is just as old.
TEST_F(StartDecisions, AChangeOlderThanTheStartNeverCountsHoweverLateItIsNoted) {
  P<strx::IBackupFileSystem> files(new strx::CBackupFileSystem(nullptr, nullptr));
  P<strx::CBackupFileSystemWatcher> watcher(new strx::CBackupFileSystemWatcher(
      plan.get(), strx::aggregateFileSystemWithVirtualFileSystems(files.get(), plan.get()).get()));
  ASSERT_TRUE(watcher->isWatching());
  const basq::CTime old = basq::CTime::fromCTime(1'800'000'000), start = old + basq::CTimeSpan::fromSeconds(1),
                    far = start + basq::CTimeSpan::fromHours(1);
  ClockGuard guard;
  basq::CTime::setClock([&] { return old; });
  put(data + "/first.txt", "x");
  ASSERT_TRUE(strxtest::waitFor(
      "the first change (changed)", [&] { return watcher->hasSomethingChanged(basq::CTime(), far); },
      [](bool c) { return c; }));

  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) put(data + "/f" + std::to_string(i % 64) + ".txt", std::to_string(i));
    written = true;
  });
  int asked = 0, counted = 0;
  for (; !written.load() || asked < 100; ++asked)
    if (watcher->hasSomethingChanged(start, far)) ++counted;
  writer.join();
  EXPECT_EQ(counted, 0) << "of " << asked << " questions, changes at " << old.toString().toUTF8()
                        << " counted after a start at " << start.toString().toUTF8();
  watcher->stopWatching();
}

TEST_F(StartDecisions, AFolderChangeStartsAWatchingPlanWithItsOwnTrigger) {
  plan->getOptions()->setAutoStartOnFolderChange(true);
  plan->getOptions()->setAutoStartMinTimeBeforeStart(basq::CTimeSpan::zero());
  P<CTestController> c = controller();
  ASSERT_TRUE(c->isWatchingFileSystem());
  EXPECT_FALSE(c->shouldStart(basq::CTime::now()));
  put(data + "/a/new.txt", "new");
  EXPECT_TRUE(strxtest::waitFor(
      "the folder change's start (should start)",
      [&] { return c->shouldStart(basq::CTime::now() + basq::CTimeSpan::fromSeconds(1)); },
      [](bool start) { return start; }));
  EXPECT_EQ(c->getPendingBackupStartTrigger(), IBackupPlanController::triggerFolderChange);
  EXPECT_EQ(c->getAutoStartMinTimeBeforeStart(), basq::CTimeSpan::zero());
}

struct VolumeRemoval : PlanWorld {
  basq::CVolumeID driveC() { return basq::COnDemandVolumeInfo::fromRoot(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\"))->getID(); }
  // Activated and in its run.
  void startRun(CTestController& c) {
    P<strx::IOperation> op;
    ASSERT_EQ(readyState(c, op), IBackupPlanController::readyReady);
    c.activate();
    op = nullptr;
    while (c.getActivateState() != IBackupPlanController::activateActualBackup) c.workBackup();
  }
};

TEST_F(VolumeRemoval, ARemovalQueryDuringARunDeactivatesThePlanForTwoMinutes) {
  for (int f = 0; f < 40; ++f) put(data + "/many/f" + std::to_string(f) + "/x.txt", std::string(5000, 'x'));
  P<CTestController> c = controller();
  basq::TArray<basq::CVolumeID> ids;
  c->getIDsOfAllReferencedVolumes(ids);
  ASSERT_EQ(ids.size(), 2u) << "the sources' and the storage's volume";
  basq::CLogCapture log;
  startRun(*c);
  EXPECT_TRUE(log.contains(u"Installing volume removal listener for volume '" + driveC().toString() + u"'"));
  EXPECT_EQ(log.records().size() > 0, true);
  std::atomic<bool> answered{false}, answer{false};
  std::thread device([&] {
    answer = P<strx::CDeviceManagerStorageSystem>(new strx::CDeviceManagerStorageSystem())->queryVolumeRemove(driveC());
    answered = true;
  });
  // The work thread carries the request out in its next step.
  for (int i = 0; i < 100000 && c->isActive(); ++i) c->workBackup();
  device.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(answer) << "the removal may go on";
  EXPECT_FALSE(c->isActive());
  EXPECT_TRUE(c->isDisabled());
  const basq::CTimeSpan left = c->getDisabledUntil() - basq::CTime::now();
  EXPECT_GT(left, basq::CTimeSpan::fromSeconds(60));
  EXPECT_LE(left, basq::CTimeSpan::fromMinutes(2));
  EXPECT_EQ(entries(control + "/structlog.txt").back(), "I:PAUSED");
  EXPECT_TRUE(c->isBackupInProgress()) << "the run continues later";
  // The listener went with the deactivation.
  EXPECT_TRUE(P<strx::CDeviceManagerStorageSystem>(new strx::CDeviceManagerStorageSystem())->queryVolumeRemove(driveC()));
}

TEST_F(VolumeRemoval, WhileThePlanIsPausedTheQueryReturnsWithinItsBound) {
  P<CTestController> c = controller();
  startRun(*c);
  c->onPause();
  c->setVolumeRemovalWaitLimit(basq::CTimeSpan::fromMillis(200));
  basq::CLogCapture log;
  EXPECT_TRUE(P<strx::CDeviceManagerStorageSystem>(new strx::CDeviceManagerStorageSystem())->queryVolumeRemove(driveC()));
  EXPECT_TRUE(log.contains(u"Plan did not deactivate within", basq::LogWarning));
  EXPECT_TRUE(c->isActive()) << "nothing deactivated it yet";
  c->onUnpause();
  c->workBackup();
  EXPECT_FALSE(c->isActive()) << "the request stayed for the next step";
  EXPECT_TRUE(c->isDisabled());
}

}  // namespace
}  // namespace plancontroltest
