// The service core on a thread of the calling process, commanded through
// the controller client.
#include <stdexcept>

#include "ServiceCoreTestSupport.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupDaemonThread.h"

namespace servicecoretest {
namespace {

using strx::CBackupDaemonThread;

struct DaemonThreadWorld : ServiceWorld {
  P<CBackupDaemonThread> newThread() {
    return new CBackupDaemonThread(config.get(), params.get(), true, CTimeSpan::zero(), true,
                                   strx::CBackupDaemonCore::InProcess);
  }
};

TEST_F(DaemonThreadWorld, TheThreadRunsACoreThatTheControllerCommands) {
  install(*filePlan("plan-a"));
  P<CBackupDaemonThread> thread = newThread();
  EXPECT_FALSE(thread->getCore()) << "before the thread ran";
  thread->start();
  thread->waitUntilInitialized();
  ASSERT_TRUE(thread->getCore());
  P<strx::IBackupDaemonController> controller = strx::createBackupDaemonController_Admin(config.get());
  EXPECT_TRUE(controller->isBackupPlanActivated(u"plan-a"));
  controller->startBackup(u"plan-a");
  ASSERT_TRUE(waitForStructlog("plan-a", "FINISHED"));
  thread->stop(true);
}

// Only the failure matters here, not where it comes from.
class CFailingThread : public CBackupDaemonThread {
 public:
  CFailingThread(strx::CConfiguration* configuration, std::function<void()> fail)
      : CBackupDaemonThread(configuration, nullptr, true, CTimeSpan::zero(), true, strx::CBackupDaemonCore::InProcess),
        m_fail(std::move(fail)) {}

 protected:
  P<strx::CBackupDaemonCore> newCore() override {
    m_fail();
    return nullptr;
  }

 private:
  std::function<void()> m_fail;
};

TEST_F(DaemonThreadWorld, AFailedStartUpOfAnyKindReachesTheWaiter) {
  {
    P<CBackupDaemonThread> thread = new CFailingThread(config.get(), [] { throw std::runtime_error("no memory left"); });
    thread->start();
    try {
      thread->waitUntilInitialized();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("no memory left"), std::string::npos) << e.what();
    }
  }
  // A live server on the control address: the core's own init fails.
  P<basq::CIPCPressureSwitch> squatter = new basq::CIPCPressureSwitch(config->getDaemonIPCAddress(), true);
  P<CBackupDaemonThread> thread = newThread();
  thread->start();
  EXPECT_THROW(thread->waitUntilInitialized(), basq::CError);
  EXPECT_GE(count("uncaught exception in daemon thread"), 2);
}

}  // namespace
}  // namespace servicecoretest
