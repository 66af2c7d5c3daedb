// The service controller client against a core in the test's process and
// against stand-in services that misbehave in the ways a client must
// survive.
#include <mutex>

#include "ServiceCoreTestSupport.h"
#include "strx/BackupDaemonControllerAdmin.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/EngineErrors.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageMessages.h"

namespace servicecoretest {
namespace {

using strx::CBackupDaemonConnectionError;
using strx::CBackupMessage;
using strx::CStartBackupError;

// The operations the admin side adds are not the client's concern here.
class CController : public strx::CBackupDaemonControllerBase {
 public:
  CController(const strx::CConfiguration* configuration, bool daemonOk = true)
      : CBackupDaemonControllerBase(configuration), m_daemonOk(daemonOk) {}
  bool isDaemonOk() override { return m_daemonOk; }
  P<strx::IBackupPlanStatusChecker> activateBackupPlan(const strx::IBackupPlanBase*, wxWindow*) override { return nullptr; }
  void deactivateBackupPlan(const String&, const WindowsPath&, wxWindow*) override {}
  P<strx::IBackupPlanStatusChecker> activateBackupPlanAdmin(const strx::IBackupPlanBase*) override { return nullptr; }
  void deactivateBackupPlanAdmin(const String&, const WindowsPath&) override {}
  using CBackupDaemonControllerBase::getActiveBackupPlanPath;

 private:
  bool m_daemonOk;
};

// Reads one request per connection and answers it as told (or not at all).
class CStandInService : public basq::CBase, public virtual basq::CIPCServer::IConnectHandler {
 public:
  using Answer = std::function<P<CBackupMessage>(CBackupMessage&)>;
  explicit CStandInService(Answer answer) : m_answer(std::move(answer)) {}
  void onIPCConnect(basq::IConnection* connection) override {
    try {
      P<CBackupMessage> request = strx::readMessageWithTimeoutStrict(*connection->getInStream(), 60000);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(request);
      }
      P<CBackupMessage> answer = m_answer(*request);
      basq::CDataOutStream out(*connection->getOutStream());
      if (answer) CBackupMessage::writeMessage(out, *answer);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  P<CBackupMessage> last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.empty() ? nullptr : m_received.back();
  }

 private:
  Answer m_answer;
  std::mutex m_mutex;
  std::vector<P<CBackupMessage>> m_received;
};

// The error f throws, which must be of class E.
template <class E, class F>
basq::CError thrown(F f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another error: " << e.what();
    return basq::CError();
  }
  ADD_FAILURE() << "nothing thrown";
  return basq::CError();
}

struct ControllerWorld : CoreWorld {
  P<CController> controller = new CController(config.get());
  P<CStandInService> standIn;
  P<basq::CIPCServer> server;

  void standInAnswering(CStandInService::Answer answer) {
    standIn = new CStandInService(std::move(answer));
    server = new basq::CIPCServer(config->getDaemonIPCAddress(), standIn.get(), true);
  }
  template <class M>
  P<M> lastRequest() {
    P<CBackupMessage> m = standIn->last();
    P<M> typed(dynamic_cast<M*>(m.get()));
    EXPECT_TRUE(typed) << "request type " << (m ? m->getType() : -1);
    return typed;
  }
};

using Command = std::function<void(CController&)>;
struct NamedCommand {
  const char* name;
  Command run;
};
const std::vector<NamedCommand>& messageCommands() {
  static const std::vector<NamedCommand> all = {
      {"reloadAllPlans", [](CController& c) { c.reloadAllPlans(); }},
      {"isBackupPlanActivated", [](CController& c) { c.isBackupPlanActivated(u"p"); }},
      {"shouldStart", [](CController& c) { c.shouldStart(u"p", CTime::now()); }},
      {"startBackup", [](CController& c) { c.startBackup(u"p"); }},
      {"startBackupsAndShutDown", [](CController& c) { c.startBackupsAndShutDown(basq::TArray<String>()); }},
      {"getPendingBatchModeBackups", [](CController& c) { bool b; c.getPendingBatchModeBackups(b); }},
      {"abortBackup", [](CController& c) { c.abortBackup(u"p"); }},
      {"abortShutDownBackup", [](CController& c) { c.abortShutDownBackup(); }},
      {"stopBackupIfNecessary", [](CController& c) { c.stopBackupIfNecessary(); }},
      {"queryStorageSystemInfo", [](CController& c) { c.queryStorageSystemInfo(); }},
      {"startAsyncCheckLogin",
       [](CController& c) { c.startAsyncCheckLogin(strx::CConfiguration::WindowsPath(u"\\\\h\\s"), u"u", u"pw"); }},
      {"updatePlan", [](CController& c) { c.updatePlan(u"p", false); }},
  };
  return all;
}

TEST_F(ControllerWorld, WithNoServiceEveryCommandFailsAtOnceAndTheHeldOnesGiveTheConnectionsOwnError) {
  for (const NamedCommand& c : messageCommands()) {
    SCOPED_TRACE(c.name);
    basq::CError e = thrown<CBackupDaemonConnectionError>([&] { c.run(*controller); });
    EXPECT_EQ(e.getCode(), 21);
    EXPECT_EQ(e.getDomain(), u"basqbck");
    EXPECT_EQ(e.getMessage(), u"Error connecting to backup service");
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getDomain(), u"ipc");
    EXPECT_EQ(e.getCause()->getCode(), basq::CIPCError::noServer);
  }
  for (Command held : {Command([](CController& c) { c.pause(); }), Command([](CController& c) { c.disableStealth(); })}) {
    basq::CError e = thrown<basq::CIPCError>([&] { held(*controller); });
    EXPECT_EQ(e.getCode(), basq::CIPCError::noServer);
  }
  controller->unpause();
  controller->reenableStealth();
  // Without a service it asks nothing: a stand-in would fail the test.
  standInAnswering([](CBackupMessage&) -> P<CBackupMessage> {
    ADD_FAILURE() << "asked";
    return nullptr;
  });
  P<CController> notOk = new CController(config.get(), false);
  bool shutdown = true;
  EXPECT_EQ(notOk->getPendingBatchModeBackups(shutdown).size(), 0u);
  EXPECT_FALSE(shutdown);
  EXPECT_FALSE(standIn->last());
}

// A restore's destination is made only once the service has taken the
// connection: without a service the request fails and leaves no folder.
TEST_F(ControllerWorld, ARestoreMakesItsDestinationOnlyOnceTheServiceIsReached) {
  P<strx::CBackupPlan> plan = filePlan("plan-r");
  P<basq::IFileSystem> files = strx::createFileSystemForBackup();
  const std::string dest = machine.hostFolder(".") + "/restored";
  const basq::CURI uri(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\restored"), false);
  const auto restore = [&] {
    controller->restoreBackup(plan->getLocation().get(), basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\ctl"),
                              files.get(), uri, basq::CProps(), nullptr, false, CTime());
  };
  basq::CError e = thrown<CBackupDaemonConnectionError>(restore);
  EXPECT_EQ(e.getMessage(), u"Error connecting to backup service");
  EXPECT_FALSE(fs::exists(dest)) << "no folder for a restore that did not start";
  standInAnswering([](CBackupMessage&) -> P<CBackupMessage> {
    return new strx::CBackupMessage_ErrorResponse(basq::CError("refused", String(), -1));
  });
  thrown<strx::CServerError>(restore);
  EXPECT_TRUE(fs::is_directory(dest)) << "made for the service to find";
  EXPECT_TRUE(lastRequest<strx::CBackupMessage_Restore>());
}

TEST_F(ControllerWorld, AServiceThatClosesWithoutAnAnswerIsALostConnection) {
  standInAnswering([](CBackupMessage&) { return P<CBackupMessage>(); });
  for (const NamedCommand& c : messageCommands()) {
    SCOPED_TRACE(c.name);
    basq::CError e = thrown<CBackupDaemonConnectionError>([&] { c.run(*controller); });
    EXPECT_EQ(e.getCode(), 21);
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getMessage(), u"Connection to service lost while waiting for message response");
    EXPECT_EQ(e.getCause()->getCode(), basq::CIOError::unexpectedEndOfData);
  }
}

TEST_F(ControllerWorld, AnswersOfTheWrongKindAndRefusedStartsReachTheCallerAsTheirOwnErrors) {
  P<CBackupMessage> answer;
  standInAnswering([&](CBackupMessage&) { return answer; });

  answer = new strx::CStartBackupResponse(0, nullptr);
  basq::CError e = thrown<basq::CError>([&] { controller->reloadAllPlans(); });
  EXPECT_EQ(e.getMessage(), u"Unexpected response message type: 9");
  EXPECT_EQ(e.getCode(), -1);
  EXPECT_EQ(e.getDomain(), String());

  const basq::CError why(u"the plan waits for its storage", u"testdomain", 7);
  struct Case {
    int32_t result;
    const char* text;
  };
  for (const Case& c : {Case{4, "backup plan is disabled"}, Case{13, "backup activation failed, but result code is unknown: 13"}}) {
    answer = new strx::CStartBackupResponse(c.result, &why);
    basq::CError s = thrown<CStartBackupError>([&] { controller->startBackup(u"plan-x"); });
    EXPECT_EQ(s.getCode(), c.result);
    EXPECT_EQ(s.getDomain(), u"startBackup");
    EXPECT_EQ(s.getMessage(), String("Backup activation error: ") + c.text);
    EXPECT_EQ(CStartBackupError::getTextFromCode(static_cast<strx::BackupActivateResult>(c.result)), s.getMessage());
    ASSERT_TRUE(s.getCause());
    EXPECT_EQ(s.getCause()->getMessage().toUTF8(), why.getMessage().toUTF8());
    EXPECT_EQ(s.getCause()->getCode(), 7);
    // Copies keep the class.
    EXPECT_THROW(strx::CStartBackupError(strx::ActivateFailPlanDisabled).clone()->throwClone(), CStartBackupError);
  }
  answer = new strx::CBackupMessage_OKResponse();
  EXPECT_THROW(controller->isBackupPlanActivated(u"plan-x"), basq::CCastError);
  EXPECT_THROW(controller->startBackup(u"plan-x"), basq::CCastError);
  EXPECT_TRUE(controller->shouldStart(u"plan-x", CTime::now()));
  answer = new strx::CBackupMessage_GetBackupPlanStatusResponse(true);
  EXPECT_FALSE(controller->shouldStart(u"plan-x", CTime::now())) << "any answer but OK and errors";

  answer = new strx::CBackupMessage_CompleteErrorResponse(basq::CError(u"busy", u"svc", 3, basq::CProps(), &why));
  basq::CError server = thrown<strx::CServerError>([&] { controller->abortBackup(u"plan-x"); });
  EXPECT_EQ(server.getMessage(), u"busy");
  EXPECT_EQ(server.getDomain(), u"svc");
  EXPECT_EQ(server.getCode(), 3);
  ASSERT_TRUE(server.getCause());
  EXPECT_EQ(server.getCause()->getMessage().toUTF8(), why.getMessage().toUTF8());
}

TEST_F(ControllerWorld, EachCommandSendsTheRequestItsOperationNames) {
  standInAnswering([](CBackupMessage&) { return P<CBackupMessage>(new strx::CBackupMessage_OKResponse()); });
  controller->reloadAllPlans();
  auto reload = lastRequest<strx::CReloadPlansMessage>();
  EXPECT_EQ(reload->getOnlyPlanID(), String());
  EXPECT_FALSE(reload->getOnlyUpdatePlan());
  EXPECT_FALSE(reload->getShutdownAfterBackup());
  controller->updatePlan(u"plan-u", false);
  reload = lastRequest<strx::CReloadPlansMessage>();
  EXPECT_EQ(reload->getOnlyPlanID(), u"plan-u");
  EXPECT_TRUE(reload->getOnlyUpdatePlan());
  EXPECT_FALSE(reload->getShutdownAfterBackup());
  controller->updatePlan(u"plan-u", true);
  EXPECT_TRUE(lastRequest<strx::CReloadPlansMessage>()->getShutdownAfterBackup());
  controller->abortShutDownBackup();
  EXPECT_EQ(lastRequest<strx::CBackupMessage_AbortBackup>()->getPlanID(), u"BackupAndShutDownTask");
  basq::TArray<String> ids;
  ids.add(u"b");
  ids.add(u"a");
  controller->startBackupsAndShutDown(ids);
  auto batch = lastRequest<strx::CBackupMessage_StartBatchModeBackups>();
  ASSERT_EQ(batch->getPlanIDs().size(), 2u);
  EXPECT_EQ(batch->getPlanIDs()[0], u"b");
  EXPECT_TRUE(batch->doShutdownAfterAll());

  // The plan file's place, its folder made even when the file is not there.
  fs::remove_all(svc + "/plans");
  EXPECT_EQ(controller->getActiveBackupPlanPath(u"plan-q").toString(), u"C:\\svc\\plans\\backupplan-plan-q.xml");
  EXPECT_TRUE(fs::is_directory(svc + "/plans"));
}

TEST_F(ControllerWorld, TheServiceAnswersTheControllersCommands) {
  install(*filePlan("plan-a"));
  start();
  run();
  EXPECT_TRUE(controller->isBackupPlanActivated(u"plan-a"));
  EXPECT_FALSE(controller->isBackupPlanActivated(u"plan-none"));
  controller->reloadAllPlans();
  bool shutdown = true;
  EXPECT_EQ(controller->getPendingBatchModeBackups(shutdown).size(), 0u);
  EXPECT_FALSE(shutdown);
  EXPECT_TRUE(controller->queryStorageSystemInfo());
  basq::CError notDue = thrown<strx::CServerError>([&] { controller->shouldStart(u"plan-a", CTime::now()); });
  EXPECT_EQ(notDue.getMessage(), u"Plan should not start at refTime.");
  basq::CError missing = thrown<CStartBackupError>([&] { controller->startBackup(u"plan-none"); });
  EXPECT_EQ(missing.getCode(), 1);
  EXPECT_EQ(missing.getMessage(), u"Backup activation error: backup plan not found");
  controller->abortShutDownBackup();
  controller->stopBackupIfNecessary();
  controller->startBackup(u"plan-a");
  ASSERT_TRUE(waitForStructlog("plan-a", "FINISHED"));
}

TEST_F(ControllerWorld, APauseLastsWhileAControllerHoldsItAndEndsWithTheController) {
  install(*filePlan("plan-a"));
  start();
  run();
  const auto paused = [](bool want) {
    return [want](const strx::CBackupDaemonStatus& s) { return ((s.getPauseReasons() & 2) != 0) == want; };
  };
  const auto look = [&] { return status(); };
  controller->unpause();  // without a pause: nothing
  controller->pause();
  controller->pause();
  ASSERT_TRUE(strxtest::waitFor("the controller's pause", look, paused(true)));
  controller->unpause();
  ASSERT_TRUE(strxtest::waitFor("the end of the pause", look, paused(false))) << "one unpause ends two pauses";

  P<CController> other = new CController(config.get());
  other->pause();
  ASSERT_TRUE(strxtest::waitFor("the other controller's pause", look, paused(true)));
  other = nullptr;
  ASSERT_TRUE(strxtest::waitFor("the end of the pause", look, paused(false)))
      << "the destroyed controller's pause lasted";
}

TEST_F(ControllerWorld, TheAdminActivatesPlansInThePlanFolderAndTheServiceFollows) {
  start();
  run();
  P<strx::IBackupDaemonController> admin = strx::createBackupDaemonController_Admin(config.get());
  EXPECT_TRUE(admin->isDaemonOk());
  P<strx::CBackupPlan> plan = filePlan("plan-a");
  const std::string planFile = svc + "/plans/backupplan-plan-a.xml", marker = machine.hostFolder("ctl-plan-a") + "/installed";
  for (int round = 0; round < 2; ++round) {  // the second replaces the file and reloads again
    P<strx::IBackupPlanStatusChecker> checker = admin->activateBackupPlan(plan.get(), nullptr);
    ASSERT_TRUE(checker);
    EXPECT_TRUE(fs::exists(planFile));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(admin->isBackupPlanActivated(u"plan-a"));
  }
  EXPECT_EQ(count("Received reload request for plan 'plan-a'."), 2) << "one reload per activation";
  admin->startBackup(u"plan-a");
  ASSERT_TRUE(waitForStructlog("plan-a", "FINISHED"));

  // The control folder comes from the plan file before the file goes.
  admin->deactivateBackupPlan(u"plan-a", strx::CConfiguration::WindowsPath(), nullptr);
  EXPECT_FALSE(fs::exists(planFile));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(admin->isBackupPlanActivated(u"plan-a"));

  // Without a plan file the markers are left alone, and deletion and reload still run.
  strxtest::writeFile(marker, "");
  admin->deactivateBackupPlanAdmin(u"plan-a", strx::CConfiguration::WindowsPath());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(count("Plan control folder is unknown or does not exist. Not updating cached 'installed' flag"), 1);
  // A given control folder is cleared without the plan file.
  admin->deactivateBackupPlanAdmin(u"plan-a", strx::CConfiguration::WindowsPath(u"C:\\ctl-plan-a"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ControllerWorld, WithNoServiceTheAdminStillWritesThePlanAndLogsTheReload) {
  P<strx::IBackupDaemonController> admin = strx::createBackupDaemonController_Admin(config.get());
  EXPECT_TRUE(admin->isDaemonOk());
  P<strx::CBackupPlan> plan = filePlan("plan-a");
  EXPECT_TRUE(admin->activateBackupPlanAdmin(plan.get()));
  EXPECT_TRUE(fs::exists(svc + "/plans/backupplan-plan-a.xml"));
  EXPECT_TRUE(fs::exists(machine.hostFolder("ctl-plan-a") + "/installed"));
  EXPECT_EQ(count("Error reloading backup plan during backup plan activation. Ignoring."), 1);
  // The service loads it when it starts.
  start();
  run();
  EXPECT_TRUE(admin->isBackupPlanActivated(u"plan-a"));
}

}  // namespace
}  // namespace servicecoretest
