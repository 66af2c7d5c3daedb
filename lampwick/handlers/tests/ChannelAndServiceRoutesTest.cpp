// The in-app service channel's routes, the service repair and the whole
// change of the web-account login over the real bridge: what each answers,
// the refusals that are one error event, and the service's copies of the
// plans that the new login reaches.

#include "FilePlan.h"
#include "RouteTestSupport.h"
#include "basq/Files.h"
#include "hgwy/ApiCore.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/PlanHandlers.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/RequestRecords.h"
#include "strx/AppConfig.h"
#include "strx/ServiceConfiguration.h"
#include "strxtest/ServerProcess.h"

namespace {

using namespace routetest;
using LampwickLib::Util::ModelUtil;
using json = nlohmann::json;

Model::TaskProgress lastRecord(const Answer& stream) {
  EXPECT_FALSE(stream.events.empty()) << stream.body;
  return ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events.empty() ? "null" : stream.events.back());
}

// The final event's status and body, or its error's code.
std::string outcome(const Answer& stream) {
  const Model::TaskProgress last = lastRecord(stream);
  if (!last.Finished || !last.Result) return "unfinished: " + stream.body;
  const std::string body = last.Result->BodyJson.value_or("");
  if (last.Result->Status == 200) return "200 " + body;
  return std::to_string(last.Result->Status) + " " + json::parse(body)["error"]["code"].get<std::string>();
}

struct ChannelRoutes : RouteMachine {
  ChannelRoutes() : RouteMachine(AccessRights::Admin, true) { mount<Lampwick::Handlers::VorInetHandler>("vorinet"); }
};

TEST_F(ChannelRoutes, TheMenuTheCheckAndTheTriggersAnswerAsTheChannelDoes) {
  EXPECT_EQ(ask("GET", "vorinet/menuItems").body,
            R"({"menuItems":[{"menuItemId":"updateCheck","label":"Check for Updates"},)"
            R"({"menuItemId":"serviceChannelSettings","label":"Service Channel Settings"},)"
            R"({"menuItemId":"contactSupport","label":"Contact Support"}]})");
  // An entry runs against the main window of the interface the check named.
  machine.write("windows.ini", "[window.7]\npid=4242\nrect=0,0,800,600\n");
  machine.write("portalkit.ini", "[results]\ncheck=1\nmenu.11=7\n");
  EXPECT_EQ(outcome(ask("GET", "vorinet/menuItems/updateCheck/trigger")), "500 unknownError") << "no check yet";
  const struct {
    std::string method, target, body, outcome;
  } cases[] = {
      {"POST", "vorinet/check", R"({"uiProcessId":4242})", R"(200 {"appCommand":"exit"})"},
      {"GET", "vorinet/menuItems/updateCheck/trigger", "", R"(200 {"appCommand":"exit"})"},
      {"GET", "vorinet/menuItems/marketplace/trigger", "", R"(200 {"appCommand":"continue"})"},
      // Refused before a task starts: one error event.
      {"POST", "vorinet/check", R"({"uiProcessId":"4242"})", "400 invalidRequestData"},
      {"POST", "vorinet/check", "{}", "400 invalidRequestData"},
      {"GET", "vorinet/menuItems/noSuchEntry/trigger", "", "500 internalError"},
      {"GET", "vorinet/menuItems/UpdateCheck/trigger", "", "500 internalError"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(outcome(answer), c.outcome) << c.target << " " << c.body;
    if (c.outcome.starts_with("4") || c.outcome.starts_with("500 internal")) {
      EXPECT_EQ(answer.events.size(), 1u) << c.target;
    }
  }
  EXPECT_EQ(ask("POST", "vorinet/menuItems").status, 405);
}

struct ServiceRoutes : RouteMachine {
  explicit ServiceRoutes(AccessRights rights = AccessRights::Admin) : RouteMachine(rights) {
    mount<Lampwick::Handlers::UtilHandler>("util");
  }
};
struct UnelevatedServiceRoutes : ServiceRoutes {
  UnelevatedServiceRoutes() : ServiceRoutes(AccessRights::Normal) {}
};

TEST_F(ServiceRoutes, ARepairWithoutTheServiceProgramFailsAndInstallsNothing) {
  // The application folder of the tests has no service program to install.
  const Answer answer = ask("GET", "util/repairService");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.code(), "unknownError");
  EXPECT_TRUE(answer.message().starts_with("Daemon executable not found.")) << answer.message();
  EXPECT_EQ(ask("POST", "util/repairService").status, 405);
}

TEST_F(UnelevatedServiceRoutes, ARepairGoesToTheHelperWithAnEmptyBody) {
  const Answer answer = ask("GET", "util/repairService");
  EXPECT_EQ(answer.code(), "adminAccessRequired") << answer.body;
  EXPECT_EQ(answer.adminBody, "");
}

// The web account service's login check, there before the facade reads
// where it is.
struct WebAccountService {
  bool configLoaded = coretest::loadConfiguration();
  // The account "bob"; the service sees the user name with "|" for ":".
  strxtest::ServerProcess server{{"python3", "../hingeway/core/tests/check_login_server.py", "vorlane|bob", "Right-pw-1"}};
  const basq::String configuredUrl = strx::CAppConfig::get()->getBackupAPIURL();

  WebAccountService() {
    strx::CAppConfig::get()->setValueNonPersistent(
        u"backupAPIURL", basq::String("http://127.0.0.1:" + std::to_string(server.port()) + "/api/"));
  }
  ~WebAccountService() { strx::CAppConfig::get()->setValueNonPersistent(u"backupAPIURL", configuredUrl); }
};

struct WebAccountRoutes : WebAccountService, RouteMachine {
  std::string storages = machine.hostFolder("storages");

  WebAccountRoutes() {
    strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
    mount<Lampwick::Handlers::PlansHandler>("plans");
    mount<Lampwick::Handlers::SettingsHandler>("settings");
  }
  // A plan that mails its reports through the web account, or not at all.
  std::string create(const std::string& name, bool webAccount) {
    Model::Plan plan = handlerstest::filePlan(name);
    if (webAccount) plan.ReportSendType = Model::BackupReportSendType::WebAccount;
    Model::CreatePlanRequest request;
    request.Plan = plan;
    request.StorageUrl = basq::CURI(basq::fromHostPath(storages + "/" + name), false).toString(false).toUTF8();
    request.StorageLoginInfo = std::vector<Model::NameValuePair>{};
    const Answer created = ask("POST", "plans", ModelUtil::ModelToJson(request));
    EXPECT_EQ(created.status, 201) << created.body;
    return json::parse(created.body).value("id", "");
  }
  // The backup service's own copy of the plan.
  std::string serviceCopy(const std::string& id) {
    return strxtest::readFile(basq::toHostPath(api->Core().getConfiguration()->getBackupPlansFolder()
                                               << basq::String("backupplan-" + id + ".xml")));
  }
};

TEST_F(WebAccountRoutes, ANewLoginReachesThePlansAndTheirServiceCopiesAndAWrongOneNothing) {
  const std::string web = create("Web", true), quiet = create("Quiet", false);
  ASSERT_FALSE(HasFailure());
  const std::string before = serviceCopy(web);
  EXPECT_EQ(before.find("vorlane:bob"), std::string::npos);

  EXPECT_EQ(outcome(ask("PUT", "settings/vorlaneLogin", R"({"user":"bob","password":"wrong"})")),
            "409 invalidLogin");
  EXPECT_EQ(serviceCopy(web), before);
  EXPECT_EQ(ask("GET", "settings/vorlaneLogin/user").body, R"({"user":""})");

  EXPECT_EQ(outcome(ask("PUT", "settings/vorlaneLogin", R"({"user":"bob","password":"Right-pw-1"})")),
            R"(200 {"updatedPlanIds":[")" + web + R"("]})");
  EXPECT_EQ(ask("GET", "settings/vorlaneLogin/user").body, R"({"user":"bob"})");
  EXPECT_NE(serviceCopy(web).find("vorlane:bob"), std::string::npos) << "the service mails through the new account";
  EXPECT_EQ(serviceCopy(quiet).find("vorlane:bob"), std::string::npos);
  const auto plan = ModelUtil::ParseModelJson<Model::Plan>(ask("GET", "plans/" + web).body);
  EXPECT_EQ(plan.ReportSendParams->WebAccount->UserName, "vorlane:bob");
  // A plan made now mails through the stored account.
  const std::string later = create("Later", true);
  EXPECT_NE(serviceCopy(later).find("vorlane:bob"), std::string::npos);

  // Signing out reaches both web-account plans.
  const std::string out = outcome(ask("PUT", "settings/vorlaneLogin", R"({"user":"","password":""})"));
  EXPECT_EQ(json::parse(out.substr(4))["updatedPlanIds"].size(), 2u) << out;
  EXPECT_EQ(serviceCopy(web).find("vorlane:bob"), std::string::npos);
}

}  // namespace
