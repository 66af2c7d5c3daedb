// The status clients over the engine's status servers of their own: what
// the interface reads of the service's state and of a plan's progress.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreTestSupport.h"
#include "basq/UniqueID.h"
#include "hgwy/JsonText.h"
#include "hgwy/StatusClients.h"
#include "strx/AutoShutDown.h"
#include "strx/BackupDaemonStatus.h"

using basq::P;
using basq::String;
using coretest::json;

namespace {

json textOf(const std::shared_ptr<Ziza::BackupServiceStatus>& status) {
  return json::parse(Ziza::toJsonText(status->toJson()));
}

strx::CBackupDaemonStatus daemonStatus(int32_t state, uint32_t reasons, const char* plan = "",
                                       const strx::CAutoShutDownInfo* shutdown = nullptr) {
  strx::CBackupDaemonStatus s;
  s.setState(state);
  s.setPauseReasons(reasons);
  s.setActivePlanID(String(plan));
  s.setAutoShutDownInfo(shutdown);
  return s;
}

}  // namespace

struct ServiceStatus : coretest::CoreMachine {
  const basq::CIPCAddress address{String(u"hgwy.test." + basq::CUniqueID::newID().toString()), u"dmnStatus", true};
  P<strx::CBackupDaemonStatusServer> server = new strx::CBackupDaemonStatusServer(address);
  hgwy::BackupServiceStatusReceiver receiver{address};

  // The status once the receiver has seen a change.
  json nextStatus() {
    EXPECT_TRUE(coretest::waitForChange(receiver));
    return textOf(receiver.getServiceStatus());
  }
};

TEST_F(ServiceStatus, StatesPauseBitsAndAnnouncedShutdowns) {
  EXPECT_EQ(nextStatus(), (json{{"activePlanId", ""},
                                {"automaticComputerShutdownTime", 0},
                                {"pauseReasons", {{"computerSleep", false}, {"pausedByClient", false}, {"stealth", false}}},
                                {"shutdownAbortId", ""},
                                {"state", "ok"}}))
      << "the service's first status";
  EXPECT_FALSE(receiver.hasNewStatus()) << "a fetch marks it seen";
  struct Case {
    int32_t state;
    uint32_t reasons;
    const char* wantState;
    bool client, stealth, sleep;
  } cases[] = {
      {1, 2, "paused", true, false, false},  {2, 4, "paused", false, true, false}, {2, 8, "paused", false, false, true},
      {2, 14, "paused", true, true, true},   {0, 1, "ok", false, false, false},
  };
  for (const Case& c : cases) {
    server->setStatus(daemonStatus(c.state, c.reasons, "plan-7"));
    json s = nextStatus();
    EXPECT_EQ(s["state"], c.wantState) << c.reasons;
    EXPECT_EQ(s["activePlanId"], "plan-7");
    EXPECT_EQ(s["pauseReasons"], (json{{"computerSleep", c.sleep}, {"pausedByClient", c.client}, {"stealth", c.stealth}}));
  }
  // An announced shutdown: its log-off time and the id that aborts it
  // (the name keeps its commas); at the largest time the time is 0.
  const basq::CIPCAddress abort(u"app.id", u"autoShutdown,1,2", false);
  P<strx::CAutoShutDownInfo> info(new strx::CAutoShutDownInfo(basq::CTime::fromCTime(1700000000), abort));
  server->setStatus(daemonStatus(0, 0, "", info.get()));
  json s = nextStatus();
  EXPECT_EQ(s["automaticComputerShutdownTime"], 1700000000);
  EXPECT_EQ(s["shutdownAbortId"], "app.id,false,autoShutdown,1,2");
  info = new strx::CAutoShutDownInfo(basq::CTime::invalid(), abort);
  server->setStatus(daemonStatus(0, 0, "", info.get()));
  s = nextStatus();
  EXPECT_EQ(s["automaticComputerShutdownTime"], 0);
  EXPECT_EQ(s["shutdownAbortId"], "app.id,false,autoShutdown,1,2");
  // A state the receiver does not know.
  server->setStatus(daemonStatus(3, 0));
  EXPECT_TRUE(coretest::waitForChange(receiver));
  try {
    receiver.getServiceStatus();
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Unknown backup daemon state: 3"));
  }
}

TEST_F(ServiceStatus, AStoppedServiceIsNotRunningOnceUntilItAnswersAgain) {
  nextStatus();
  server = nullptr;
  EXPECT_EQ(nextStatus()["state"], "notRunning");
  // The client keeps trying; every failure is the same state.
  basq::CThread::sleep(2500);
  EXPECT_FALSE(receiver.hasNewStatus()) << "further errors are no change";
  EXPECT_EQ(textOf(receiver.getServiceStatus())["state"], "notRunning");
  server = new strx::CBackupDaemonStatusServer(address);
  server->setStatus(daemonStatus(2, 2));
  EXPECT_TRUE(
      coretest::waitForNewStatus(receiver, "state \"paused\"", [](const json& s) { return s["state"] == "paused"; }));
}

// A reader never sees a status beside an error that came after it: status
// k and then the error k are pushed in turn, and each snapshot must be
// one of the states between two calls.
TEST(ServiceStatusListener, ASnapshotNeverTearsAStatusFromItsError) {
  P<hgwy::UserLogOffManager> logOff(new hgwy::UserLogOffManager());
  P<hgwy::BackupServiceStatusReceiver::StatusListener> listener(
      new hgwy::BackupServiceStatusReceiver::StatusListener(logOff.get()));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int k = 1; !stop; ++k) {
      listener->onStatusChanged(daemonStatus(0, 0, std::to_string(k).c_str()));
      listener->onStatusError(basq::CError(String(std::to_string(k))));
    }
  });
  int torn = 0, seen = 0;
  for (; seen < 200000; ++seen) {
    const auto s = listener->snapshot();
    if (s.changeCount == 0) continue;
    const int64_t k = (s.changeCount + 1) / 2;
    const bool errorDue = s.changeCount % 2 == 0;
    if (s.status.getActivePlanID() != String(std::to_string(k)) || bool(s.lastError) != errorDue ||
        (s.lastError && s.lastError->getMessage() != String(std::to_string(k))))
      ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << seen;
}
