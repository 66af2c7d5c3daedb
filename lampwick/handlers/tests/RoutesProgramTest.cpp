// The routes through the running program, as curl sees them: status,
// reason, body and framing of each route as its table says, the hostile
// inputs refused, event streams under curl -N, and stop.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CurlFetch.h"
#include "FilePlan.h"
#include "ProgramMachine.h"

namespace {

using handlerstest::Answer;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;
using nlohmann::json;
using strxtest::shellQuote;

struct RoutesProgram : handlerstest::ProgramMachine {
  std::string storages = machine.hostFolder("storages");

  RoutesProgram() {
    strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
    start("-routes-program");
  }
  std::string fileUrl(const std::string& host) const {
    return basq::CURI(basq::fromHostPath(host), false).toString(false).toUTF8();
  }
};

TEST_F(RoutesProgram, EachRouteAnswersAsItsTableSays) {
  ASSERT_FALSE(url.empty());
  const json create = {
      {"plan", handlerstest::filePlanJson("Docs")},
      {"storageUrl", fileUrl(storages + "/docs")},
      {"storageLoginInfo", json::array()}};
  const Answer created = fetch(withBody("POST", create.dump()), url + "plans");
  ASSERT_EQ(created.status, 201) << created.head << created.body;
  EXPECT_EQ(created.reason, "Created");
  const std::string id = json::parse(created.body)["id"];

  const struct {
    std::string args, route;
    int status;
    std::string reason, body;  // "" to skip the body
  } cases[] = {
      {"", "plans/" + id + "/verifySupported", 200, "OK", "true"},
      {"", "plans/" + id + "/reports", 200, "OK", R"({"reports":[]})"},
      {"-X DELETE", "plans/" + id + "/location", 405, "Method Not Allowed", ""},
      {"", "plans/unknown", 404, "planNotFound", ""},
      {"", "drives", 200, "OK", ""},
      {"", "burnDevices", 200, "OK", "[]"},
      {"", "storageTypes/webDav", 200, "OK", ""},
      {"", "storageTypes/WebDav", 404, "invalidStorageType", ""},
      {withBody("POST", R"({"url":")" + fileUrl(storages) + R"("})"), "urls/details", 200, "OK", ""},
      {withBody("PUT", R"({"isoCode":"../../x"})"), "settings/language", 400, "invalidRequestData", ""},
      {withBody("PUT", R"({"isoCode":"de"})"), "settings/language", 204, "No Content", ""},
      {withBody("PUT", "true"), "settings/automaticPausing", 204, "No Content", ""},
      {"", "settings/automaticPausing", 200, "OK", "true"},
      {withBody("PUT", R"({"level":"info","message":"a\r\nb"})"), "log/messages", 204, "No Content", ""},
      {withBody("POST", R"({"id":"nobody"})"), "userConfirmation", 404, "Not Found", ""},
      {withBody("POST", R"({"url":"file:///etc/passwd"})"), "openApp/webBrowser", 400, "invalidRequestData", ""},
      {withBody("POST", R"({"pause":true})"), "backupPause", 204, "No Content", ""},
      {"-X POST -d '{}'", "backupPause", 415, "Unsupported Media Type", ""},
      {"", "vorinet/menuItems", 200, "OK", ""},
      {"-X POST", "vorinet/menuItems", 405, "Method Not Allowed", ""},
      {"-X POST", "util/repairService", 405, "Method Not Allowed", ""},
      {"", "restore/imageBackupDisks", 405, "Method Not Allowed", ""},
  };
  for (const auto& c : cases) {
    const Answer a = fetch(c.args, url + c.route);
    EXPECT_EQ(a.status, c.status) << c.route << ": " << a.head << "\n" << a.body;
    EXPECT_EQ(a.reason, c.reason) << c.route;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.route;
    }
  }
  // A restore refused before it starts is a stream of one error event.
  const Answer restore = fetch(
      "-N " + withBody("POST", R"({"backupStorageUri":"","backupStorageLoginInfo":[],"revisionId":"r","volumeMappings":[]})"),
      url + "restore/imageBackupVolumes");
  EXPECT_EQ(restore.status, 200);
  EXPECT_NE(restore.head.find("text/event-stream"), std::string::npos) << restore.head;
  const auto refused = eventsOf(restore.body);
  ASSERT_EQ(refused.size(), 1u) << restore.body;
  EXPECT_EQ(refused[0]["result"]["status"], 400);
  EXPECT_EQ(json::parse(refused[0]["result"]["bodyJson"].get<std::string>())["error"]["message"],
            "backupStorageUri must be set");

  const Answer log = fetch(withBody("PUT", R"({"level":"info","message":"a\r\nb"})"), url + "log/messages");
  EXPECT_EQ(log.body, "");

  // The bare OK, with the JSON content type all answers carry.
  const Answer started = fetch("", url + "plans/" + id + "/startBackup");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "OK");
  EXPECT_NE(started.head.find("application/json"), std::string::npos) << started.head;
}

TEST_F(RoutesProgram, DeletionStreamsAndTheMessageStreamPings) {
  ASSERT_FALSE(url.empty());
  const json create = {
      {"plan", handlerstest::filePlanJson("Gone")},
      {"storageUrl", fileUrl(storages + "/gone")},
      {"storageLoginInfo", json::array()}};
  const std::string id = json::parse(fetch(withBody("POST", create.dump()), url + "plans").body)["id"];

  Answer a = fetch("-N -X DELETE", url + "plans/" + id + "?deleteBackupData=maybe");
  EXPECT_NE(a.head.find("text/event-stream"), std::string::npos) << a.head;
  auto events = eventsOf(a.body);
  ASSERT_EQ(events.size(), 1u) << a.body;
  EXPECT_EQ(events[0]["finished"], true);
  EXPECT_EQ(events[0]["result"]["status"], 400);
  EXPECT_EQ(json::parse(events[0]["result"]["bodyJson"].get<std::string>())["error"]["code"], "invalidRequestData");

  a = fetch("-N -X DELETE", url + "plans/" + id + "?deleteBackupData=TRUE");
  events = eventsOf(a.body);
  ASSERT_FALSE(events.empty()) << a.body;
  EXPECT_EQ(events.back()["finished"], true);
  EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
  EXPECT_EQ(fetch("", url + "plans/" + id).status, 404);
  EXPECT_EQ(fetch("", url + "plans").body, "[]");

  // The message the start queued, then a ping for each poll without one.
  const std::string messages = strxtest::runTool("curl -s -N --max-time 3 " + shellQuote(url + "messages")).out;
  const auto queued = eventsOf(messages);
  ASSERT_EQ(queued.size(), 1u) << messages;
  EXPECT_EQ(queued[0]["messageType"], "startNormally");
  EXPECT_NE(messages.find("\n\n: ping\n\n"), std::string::npos) << messages;

  // The service's status at once, as one event.
  const std::string status = strxtest::runTool("curl -s -N --max-time 3 " + shellQuote(url + "serviceStatus")).out;
  const auto statuses = eventsOf(status);
  ASSERT_FALSE(statuses.empty()) << status;
  EXPECT_TRUE(statuses[0].contains("state")) << status;

  EXPECT_EQ(program->stop(), R"({"result":"ok"})");
}

}  // namespace
