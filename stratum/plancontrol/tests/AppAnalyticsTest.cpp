// Usage events through our analytics client to a python3 stand-in of the
// analytics service, after a real run of a file plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PlanControlTestSupport.h"
#include "basq/Registry.h"
#include "strx/AppAnalytics.h"
#include "strxtest/ServerProcess.h"

namespace plancontroltest {
namespace {

using strx::CAppAnalytics;

// The client instance and the configuration are shared by the whole process, so the destructor
// disposes of the instance and resets both settings. Without that a session or server address
// would leak into the next test. The short retry wait keeps the failed-init test quick.
struct Analytics : PlanWorld {
  const P<strx::CAppConfig>& config = strx::CAppConfig::get();
  Analytics() { CAppAnalytics::setInitRetryWaitMillisForTests(10); }
  ~Analytics() override {
    CAppAnalytics::disposeGlobalInstance();
    config->setValueNonPersistent(u"analyticsAppKey", u"");
    config->setValueNonPersistent(u"analyticsServer", u"");
  }
  void serveAt(strxtest::ServerProcess& server) {
    config->setValueNonPersistent(u"analyticsAppKey", u"app-key-1");
    config->setValueNonPersistent(u"analyticsServer", String("http://127.0.0.1:" + std::to_string(server.port())));
  }
  // The requests the server has printed so far, until one holds the text.
  static std::vector<nlohmann::json> requestsUntil(strxtest::ServerProcess& server, const std::string& text) {
    std::vector<nlohmann::json> got;
    // An empty read ends the loop too, so a request that never comes yields a shorter list and the
    // caller's own checks then fail.
    for (std::string line; !(line = server.readLine(20000)).empty();) {
      got.push_back(nlohmann::json::parse(line));
      // The text is searched in the raw line, so it may match a key or a value. The matching
      // request is already in the list at this point.
      if (line.find(text) != std::string::npos) break;
    }
    return got;
  }
};

TEST_F(Analytics, WithoutAnAppKeyNothingStartsAndEventsAreDroppedQuietly) {
  strxtest::ServerProcess server({"python3", "plancontrol/tests/analytics_server.py"});
  // The server is set but the key is not, so the refusals below come from the missing key and not
  // from a missing address.
  config->setValueNonPersistent(u"analyticsServer", String("http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_FALSE(CAppAnalytics::tryStartSession(*config, u"wardsvc"));
  EXPECT_FALSE(CAppAnalytics::get()->isSessionRunning());
  // Dropping the event counts as success for the caller, although no session runs.
  EXPECT_TRUE(CAppAnalytics::tryRecordEvent(u"backupPlan.finished.standard", 1, 0));
  runToEnd(*controller());
  EXPECT_FALSE(CAppAnalytics::checkDeviceIdAvailable(*config)) << "nothing was set up";
  // Silence can only be shown by waiting, so the limit is far below the 20000 that requestsUntil
  // allows.
  EXPECT_TRUE(server.readLine(300).empty()) << "nothing was sent";
}

TEST_F(Analytics, AFinishedRunReachesTheServiceWithTheSessionAroundIt) {
  strxtest::ServerProcess server({"python3", "plancontrol/tests/analytics_server.py"});
  serveAt(server);
  ASSERT_TRUE(CAppAnalytics::tryStartSession(*config, u"wardsvc"));
  EXPECT_FALSE(CAppAnalytics::get()->startSession(*config, u"wardsvc")) << "one session at a time";
  bool stored = false;
  const String deviceID = CAppAnalytics::getOrCreateDeviceId(*config, true, &stored);
  EXPECT_TRUE(stored);
  EXPECT_FALSE(deviceID.isEmpty());
  runToEnd(*controller());
  // The session has to end before the requests are read, because requestsUntil reads on until it
  // meets end_session.
  ASSERT_TRUE(CAppAnalytics::get()->endSession());

  std::vector<nlohmann::json> got = requestsUntil(server, "end_session");
  // One request opens the session, one carries the event of the run and one closes the session, in
  // that order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["begin_session"], "1");
  ASSERT_EQ(got[1]["events"].size(), 1u);
  const nlohmann::json& event = got[1]["events"][0];
  EXPECT_EQ(event["key"], "backupPlan.finished.standard");
  EXPECT_EQ(event["count"], 1);
  EXPECT_EQ(event["sum"], 0.0);
  EXPECT_FALSE(event.contains("segmentation"));
  EXPECT_EQ(got[2]["end_session"], "1");
  for (const nlohmann::json& r : got) {
    EXPECT_EQ(r["path"], "/i");
    EXPECT_EQ(r["contentType"], "application/x-www-form-urlencoded");
    EXPECT_EQ(r["app_key"], "app-key-1");
    EXPECT_EQ(r["device_id"], deviceID.toUTF8());
    // rfind with position 0 tests for a prefix. The version begins with the name given to
    // tryStartSession and the product ID; what follows the last dash is left open.
    EXPECT_EQ(r["app_version"].get<std::string>().rfind("wardsvc-" + config->getProductID().toUTF8() + "-", 0), 0u);
  }
  // The same device the next time.
  EXPECT_EQ(CAppAnalytics::getOrCreateDeviceId(*config, true), deviceID);
}

TEST_F(Analytics, AStoppedRunCarriesItsErrorAndStatistics) {
  strxtest::ServerProcess server({"python3", "plancontrol/tests/analytics_server.py"});
  serveAt(server);
  ASSERT_TRUE(CAppAnalytics::tryStartSession(*config, String()));
  P<CTestController> c = controller();
  P<strx::IOperation> op;
  ASSERT_EQ(readyState(*c, op), strx::IBackupPlanController::readyReady);
  c->activate();
  op = nullptr;
  const basq::CError boom("storage on fire", u"test", 7);
  c->setTestErrorForWork(&boom);
  // workBackup may throw the injected error, and the controller is called again until it is no
  // longer active. The cap of 1000 turns a controller that never stops into a failed assertion
  // instead of a hang.
  for (int i = 0; i < 1000 && c->isActive(); ++i) {
    try {
      c->workBackup();
    } catch (const basq::CError&) {
    }
  }
  ASSERT_FALSE(c->isActive());
  CAppAnalytics::get()->endSession();
  std::vector<nlohmann::json> got = requestsUntil(server, "end_session");
  // Points into got, which must therefore stay unchanged while it is used. It stays null when no
  // request has the stopped event as its first event.
  const nlohmann::json* stopped = nullptr;
  for (const nlohmann::json& r : got)
    if (r.contains("events") && r["events"][0]["key"] == "backupPlan.stopped.standard") stopped = &r["events"][0];
  ASSERT_TRUE(stopped);
  const nlohmann::json& seg = (*stopped)["segmentation"];
  EXPECT_TRUE(seg.contains("errorCount")) << seg.dump();
  EXPECT_TRUE(seg.contains("runTime")) << seg.dump();
  bool named = false;
  // The rest of the key after "error." is left open. The value is read as a string only for such
  // keys, so entries of other kinds cannot make get throw.
  for (const auto& [key, value] : seg.items())
    named |= key.rfind("error.", 0) == 0 && value.get<std::string>().find("storage on fire") != std::string::npos;
  EXPECT_TRUE(named) << seg.dump();
}

TEST_F(Analytics, AFailedInitIsRetriedOnceThenGivenUp) {
  strxtest::ServerProcess server({"python3", "plancontrol/tests/analytics_server.py"});
  serveAt(server);
  ASSERT_TRUE(CAppAnalytics::tryStartSession(*config, u"wardsvc"));
  // The client holds one session per process: a second object cannot init.
  basq::CLogCapture log;
  P<CAppAnalytics> second(new CAppAnalytics());
  EXPECT_FALSE(second->startSession(*config, u"wardsvc"));
  int retries = 0, aborts = 0;
  for (const auto& r : log.records()) {
    const std::string m = r.message.toUTF8();
    // Each comparison adds 0 or 1. The error code between the two matched pieces may be anything.
    retries += m.rfind("CAppAnalytics::startSession - countly_c_init failed (", 0) == 0 && m.find("). Retry...") != std::string::npos;
    aborts += m.rfind("CAppAnalytics::startSession - countly_c_init failed (", 0) == 0 && m.find("). Abort.") != std::string::npos;
  }
  // Two attempts are made in all: the first failure announces the retry, the second the abort.
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(aborts, 1);
  EXPECT_FALSE(second->isSessionRunning());
  // The failed object is released before the check, so its destruction is shown to leave the other
  // session running as well.
  second = nullptr;
  EXPECT_TRUE(CAppAnalytics::get()->isSessionRunning()) << "the running session is untouched";
}

TEST(AnalyticsLog, LevelsOfTheClient) {
  basq::CLogCapture log;
  CAppAnalytics::logCallback(0, "quiet");
  CAppAnalytics::logCallback(2, "careful");
  CAppAnalytics::logCallback(3, "broken");
  // A level outside the known ones is still logged, as a warning with its number, so the message
  // is not lost.
  CAppAnalytics::logCallback(7, "odd");
  EXPECT_FALSE(log.contains(u"quiet"));
  EXPECT_TRUE(log.contains(u"Countly: careful", basq::LogWarning));
  EXPECT_TRUE(log.contains(u"Countly: broken", basq::LogError));
  EXPECT_TRUE(log.contains(u"UNKNOWN CountlyLogLevel (7 message: odd", basq::LogWarning));
}

}  // namespace
}  // namespace plancontroltest
