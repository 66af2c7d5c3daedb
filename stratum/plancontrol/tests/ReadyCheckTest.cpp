// The ready check of a plan controller against real storage folders, a
// second process holding the block switch, a tiny tmpfs and a chest that
// reports a speed limit; what it logs is read back from the basic log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "PlanControlTestSupport.h"
#include "basq/Thread.h"
#include "strx/PermissionFixingBackupChest.h"
#include "strx/Schedule.h"
#include "strxtest/MemoryUse.h"
#include "strxtest/WaitFor.h"

namespace plancontroltest {
namespace {

using strx::IBackupPlanController;

// A chest whose storage answers that its speed limit is exceeded.
class CSpeedLimitedChestFactory : public basq::CBase, public virtual strx::IBackupChestFactory {
 public:
  // Replaces just the reservation of resources; whatever else a chest does is left to the base
  // class. The error is thrown by the call itself, before there is an operation to wait for, so
  // the check has to turn an exception into a ready state here.
  class CChest : public strx::CPermissionFixingBackupChest {
   public:
    using CPermissionFixingBackupChest::CPermissionFixingBackupChest;
    P<strx::IChestResources> beginReserveResources() const override {
      throw strx::CStorageLostError(basq::CURI(), strx::CStorageLostError::storageSpeedLimitExceeded);
    }
  };
  // Builds a real chest with the inner factory and wraps it, so location, folder and format are
  // handled as in an ordinary run and the reservation is the one point that differs.
  P<strx::IBackupChest> createChestObject(const strx::IBackupLocation* location, const strx::CNativePath& folder,
                                          strx::BackupFormat format) override {
    return new CChest(m_inner->createChestObject(location, folder, format).get());
  }
  P<strx::IBackupChestFactory> m_inner = new strx::CBackupChestFactory(nullptr, false);
};

struct ReadyCheck : PlanWorld {
  // Gives the error entries of the basic log in order, as "E:domain:code". A log that does not
  // exist counts as no errors, which the cases that expect no entry rely on because the log is
  // deleted before each of them.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    if (!fs::exists(control + "/structlog.txt")) return out;
    for (const std::string& e : entries(control + "/structlog.txt"))
      if (e[0] == 'E') out.push_back(e);
    return out;
  }
  // Runs one check with a controller of its own. The operation is declared after the controller
  // and so is released before it; what remains for the caller is the state and the entries in the
  // log file.
  int check(bool force = false) {
    P<CTestController> c = controller();
    P<strx::IOperation> op;
    return readyState(*c, op, force);
  }
};

TEST_F(ReadyCheck, EachObstacleHasItsStateAndAllButDisabledAreLogged) {
  std::unique_ptr<CSwitchPresser> presser;
  struct Case {
    const char* name;
    // Anything that replaces the chest factory belongs here: controller() passes the current
    // factory to the constructor, so a later change of the member would not reach a controller
    // already made.
    std::function<void()> before;                  // before the controller is made
    std::function<void(CTestController&)> after;  // before its check
    int state;
    const char* logged;  // empty: nothing
  };
  const auto nothing = [] {};
  const auto none = [](CTestController&) {};
  const Case cases[] = {
      {"ready", nothing, none, IBackupPlanController::readyReady, ""},
      {"disabled", nothing,
       [](CTestController& c) { c.disableUntil(basq::CTime::now() + basq::CTimeSpan::fromHours(1)); },
       IBackupPlanController::readyDisabled, ""},
      {"blocked by another process", nothing,
       [&](CTestController& c) {
         // The presser is kept outside the lambda so that the switch stays held during the check
         // that follows. Its "pressed" line comes from the other process, hence the wait until
         // this controller sees the block too. A failed ASSERT leaves just the lambda, and the
         // check still runs.
         presser = std::make_unique<CSwitchPresser>("plan-46");
         ASSERT_EQ(presser->firstLine(), "pressed");
         ASSERT_TRUE(strxtest::waitFor(
             "the held switch's block (blocked)", [&] { return c.isBlocked(); }, [](bool blocked) { return blocked; }));
       },
       IBackupPlanController::readyBlocked, "E:basqbck:6"},
      {"storage folder gone", [&] { fs::remove_all(storage); }, none, IBackupPlanController::readyStorageUnavailable,
       "E:STORLOST:1"},
      {"speed limit", [&] { chests = new CSpeedLimitedChestFactory(); }, none,
       IBackupPlanController::readyStorageSpeedLimitExceeded, "E:STORLOST:2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Undoes what an earlier case left behind, before this case sets its own obstacle: the old log
    // would add its errors to this one's, and the removed folder or the replaced factory would
    // decide the state of the next case.
    fs::remove(control + "/structlog.txt");
    fs::create_directories(storage);
    chests = new strx::CBackupChestFactory(nullptr, false);
    k.before();
    P<CTestController> c = controller();
    k.after(*c);
    P<strx::IOperation> op;
    EXPECT_EQ(readyState(*c, op), k.state);
    const std::vector<std::string> logged = errors();
    if (*k.logged) {
      EXPECT_EQ(logged, std::vector<std::string>{k.logged});
    } else {
      EXPECT_TRUE(logged.empty()) << logged.size();
    }
    // Ends the second process, if there was one; a switch still held would block the next case as
    // well.
    presser.reset();
  }
}

TEST_F(ReadyCheck, ASmallTmpfsStorageLacksReasonableFreeSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=10m"), 0) << "mount: " << errno;
  // Declared after the mount has succeeded, so a failed mount is never unmounted. It runs when the
  // test body ends, before the fixture's members go, and MNT_DETACH lets it succeed even if
  // something still has the folder open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{storage};
  EXPECT_EQ(check(), IBackupPlanController::readyNotEnoughFreeSpace);
  EXPECT_EQ(errors(), std::vector<std::string>{"E:basqbck:1"});
}

TEST_F(ReadyCheck, AStorageFolderNamedAfterThePlanBesideTheRegisteredOneIsUsedOnce) {
  // The plan is registered with C:\old-name, which does not exist, while the storage folder gets
  // the plan's ID as its name. The check can be ready only by switching to that second folder.
  plan = makePlan(u"plan-46", u"old-name");
  fs::rename(storage, machine.hostFolder("") + "/plan-46");
  basq::CLogCapture log;
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  P<IBackupPlanController::CCheckReadyResult> result =
      dynamic_cast<IBackupPlanController::CCheckReadyResult*>(op->getResult().get());
  EXPECT_TRUE(result->getFallbackUsed());
  EXPECT_TRUE(log.contains(u"Successfully used Gen26 workaround. Actual location: "));
  // The activation takes the fallback chest of the live check.
  c->activate();
  op = nullptr;
  for (int i = 0; i < 100000 && !c->isBackupFinished(); ++i) c->workBackup();
  EXPECT_TRUE(c->isBackupFinished());
  // The run must have written to the folder the check switched to, and must not have created the
  // registered one on the way.
  EXPECT_TRUE(fs::exists(machine.hostFolder("") + "/plan-46/index"));
  EXPECT_FALSE(fs::exists(machine.hostFolder("") + "/old-name"));

  // Neither folder there: one switch, then unavailable, for the reason of
  // the registered folder; the fallback's error named a storage the user
  // never gave.
  fs::remove_all(machine.hostFolder("") + "/plan-46");
  // Cleared first, because assigning the new controller directly would construct it while the old
  // one for the same plan still exists.
  c = nullptr;
  c = controller();
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyStorageUnavailable);
  result = dynamic_cast<IBackupPlanController::CCheckReadyResult*>(op->getResult().get());
  ASSERT_TRUE(result);
  // Without an error the text is empty: the first expectation below would pass, but the second
  // then fails, so a missing error is noticed.
  const std::string said = result->getError() ? result->getError()->what() : std::string();
  EXPECT_EQ(said.find("plan-46"), std::string::npos) << said;
  EXPECT_NE(said.find("old-name"), std::string::npos) << said;
}

TEST_F(ReadyCheck, ARepeatedFailureIsLoggedOncePerScheduledStartAndAgainWhenForced) {
  // Daily at 10:00 local time, enabled long before.
  P<strx::CSchedule> schedule(new strx::CSchedule());
  schedule->setEnableTime(basq::CTime::fromCTime(1700000000));
  schedule->getEntries().add(strx::CScheduleEntry(strx::CScheduleEntry::daily, 10, 0, 0, basq::CTimeFields::monday, 1, 1));
  plan->setSchedule(schedule.get());
  basq::CTimeFields nine = basq::CTimeFields::fromTimeLocal(basq::CTime::now());
  nine.hour = 9;
  nine.minute = 0;
  nine.second = 0;
  basq::CTime now = nine.toTime();
  // The clock reads the local variable by reference, so assigning to it moves the time for the
  // controller. The restorer is declared after that variable and therefore puts the real clock
  // back before the variable goes.
  basq::CTime::setClock([&] { return now; });
  struct RestoreClock {
    ~RestoreClock() { basq::CTime::setClock(nullptr); }
  } restore;

  fs::remove_all(storage);
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyStorageUnavailable);
  // The times run 09:00 logged, 09:10 not logged, 09:10 forced and logged, 10:10 logged because
  // 10:00 has passed: three entries in all.
  now = now + basq::CTimeSpan::fromMinutes(10);
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyStorageUnavailable);
  EXPECT_EQ(errors().size(), 1u) << "the same failure before the next scheduled start";
  EXPECT_EQ(readyState(*c, op, true), IBackupPlanController::readyStorageUnavailable);
  EXPECT_EQ(errors().size(), 2u) << "forced";
  now = now + basq::CTimeSpan::fromMinutes(60);  // past 10:00
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyStorageUnavailable);
  EXPECT_EQ(errors().size(), 3u) << "a scheduled start came in between";
  // A new controller reads the last failure from the log.
  c = nullptr;
  op = nullptr;
  c = controller();
  // Still 10:10, so the count stays at three only if the new controller knows of the failure its
  // predecessor logged.
  EXPECT_EQ(readyState(*c, op), IBackupPlanController::readyStorageUnavailable);
  EXPECT_EQ(errors().size(), 3u);
}

TEST_F(ReadyCheck, TheLastLoggedFailureIsReadFromTheTailOfTheLog) {
  const std::string path = control + "/structlog.txt";
  const auto lastState = [&] {
    basq::CTime time;
    return CTestController::getLastLoggedReadyErrorStateFromLogFile(basq::fromHostPath(path), &time);
  };
  EXPECT_EQ(lastState(), -1) << "no log";
  fs::remove_all(storage);
  check();
  ASSERT_EQ(lastState(), IBackupPlanController::readyStorageUnavailable);
  const std::string failed = strxtest::readFile(path);
  // A later activation ends the series.
  strxtest::writeFile(path, failed + "2026-12-27T10:00:00,I,ACTIVATING-START\n");
  EXPECT_EQ(lastState(), -1);
  // Older than the last 16 KiB and no line break after the cut: nothing read.
  strxtest::writeFile(path, failed + std::string(17000, 'x'));
  EXPECT_EQ(lastState(), -1);
  // The 17000 filler bytes exceed the 16384 that are read, so the tail begins inside the filler.
  // The line break ends that cut line, and the failure after it is whole and is found.
  strxtest::writeFile(path, std::string(17000, 'x') + "\n" + failed);
  EXPECT_EQ(lastState(), IBackupPlanController::readyStorageUnavailable);
  // A log of a gigabyte (sparse): its tail alone is read.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Seeking past the end before writing leaves a hole of 1 GiB that takes up hardly any disk
    // space. The enclosing block closes the stream, so everything is written before the log is
    // read.
    out.seekp(1 << 30);
    out << "\n" << failed;
  }
  const strxtest::ResidentPeak memory;
  EXPECT_EQ(lastState(), IBackupPlanController::readyStorageUnavailable);
  EXPECT_LT(memory.growth(), int64_t(64) << 20) << "the log is not read whole";
}

TEST_F(ReadyCheck, OnlyTheThreadThatMadeTheCheckMayWaitForIt) {
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), IBackupPlanController::readyReady);
  std::string error;
  // The check has already finished, so the refusal depends on the calling thread and not on the
  // state of the operation. The exception is caught inside the thread, since one that left it
  // would end the program; the join makes the message readable here.
  std::thread other([&] {
    try {
      op->waitFinished(0);
    } catch (const basq::CError& e) {
      error = e.getMessage().toUTF8();
    }
  });
  other.join();
  EXPECT_EQ(error, "The check ready operation can only be used from the thread that created it.");
}

TEST_F(ReadyCheck, OnlyRootAndTheServicesUserCanPressTheBlockSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  strxtest::requireTool("setpriv");
  // The other user must reach the endpoint folder to be refused by the server.
  for (fs::path p = fs::path(std::getenv("WINSIM_ROOT")); p != p.root_path(); p = p.parent_path())
    if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
  // The controller must exist before a peer starts, as it is the one that answers on the switch.
  P<CTestController> c = controller();
  basq::CLogCapture log;
  CSwitchPresser nobody("plan-46", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(nobody.finish(), 3) << "refused";
  EXPECT_FALSE(c->isBlocked());
  EXPECT_TRUE(log.contains(u"refused a client (uid 65534, pid "));
  // A press by root through the same controller shows that the switch still works, so the refusal
  // before it was due to the user.
  CSwitchPresser root("plan-46");
  EXPECT_EQ(root.firstLine(), "pressed");
  EXPECT_TRUE(strxtest::waitFor(
      "the held switch's block (blocked)", [&] { return c->isBlocked(); }, [](bool blocked) { return blocked; }));
}

}  // namespace
}  // namespace plancontroltest
