#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "basq/IPC.h"
#include "basq/Thread.h"
#include "strx/BackupPlanBlocker.h"
#include "strx/PlanEndpoints.h"
#include "strxtest/FakeBackupDaemonController.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace strx {
namespace {

using basq::P;
using Clock = std::chrono::steady_clock;

// A machine root of the test's own, so its endpoints meet no other test's.
class BackupPlanBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1); }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  // The switch notices connections on its own thread.
  static bool becomes(basq::CIPCPressureSwitch& sw, bool on) {
    return strxtest::waitFor(
        std::string("the switch ") + (on ? "on" : "off") + " (on)", [&] { return sw.isOn(); },
        [on](bool isOn) { return isOn == on; });
  }

  strxtest::TempDir m_dir;
};

TEST_F(BackupPlanBlockerTest, TheSwitchIsPressedASecondBeforeTheServiceIsAskedAndWhileAnyCopyLives) {
  P<basq::CIPCPressureSwitch> sw(new basq::CIPCPressureSwitch(getBlockSwitchIPCAddress(u"plan-1")));
  P<strxtest::CFakeBackupDaemonController> controller = basq::makeP<strxtest::CFakeBackupDaemonController>();
  const Clock::time_point start = Clock::now();
  Clock::time_point asked;
  bool onWhenAsked = false;
  controller->onStopBackup = [&] {
    asked = Clock::now();
    onWhenAsked = sw->isOn();
  };
  P<CBackupPlanBlocker> blocker = basq::makeP<CBackupPlanBlocker>(u"plan-1", controller.get());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_GE(asked - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(controller->stopBackupCalls, 1);
  EXPECT_TRUE(onWhenAsked);

  P<CBackupPlanBlocker> copy = basq::makeP<CBackupPlanBlocker>(*blocker);
  blocker = nullptr;
  basq::CThread::sleep(50);
  EXPECT_TRUE(sw->isOn()) << "the copy still holds the switch";
  copy = nullptr;
  EXPECT_TRUE(becomes(*sw, false));
}

TEST_F(BackupPlanBlockerTest, FailuresBlockNothing) {
  P<strxtest::CFakeBackupDaemonController> controller = basq::makeP<strxtest::CFakeBackupDaemonController>();
  // No switch to press: the constructor fails and the service is not asked.
  EXPECT_THROW(CBackupPlanBlocker(u"plan-2", controller.get()), basq::CIPCError);
  EXPECT_EQ(controller->stopBackupCalls, 0);

  // The service's answer fails: the switch is released.
  P<basq::CIPCPressureSwitch> sw(new basq::CIPCPressureSwitch(getBlockSwitchIPCAddress(u"plan-2")));
  controller->failure = new basq::CError("service says no");
  EXPECT_THROW(CBackupPlanBlocker(u"plan-2", controller.get()), basq::CError);
  EXPECT_EQ(controller->stopBackupCalls, 1);
  EXPECT_TRUE(becomes(*sw, false));

  // A plan ID that is no plain name never reaches an endpoint.
  EXPECT_THROW(CBackupPlanBlocker(u"../plan-2", controller.get()), basq::CBadPathError);
  EXPECT_EQ(controller->stopBackupCalls, 1);
}

}  // namespace
}  // namespace strx
