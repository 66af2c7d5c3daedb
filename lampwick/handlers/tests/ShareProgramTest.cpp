// A network share as a client of the API meets it: the backup service
// installed on the test's machine and run by its services control manager,
// the API program talking to it, curl for every request, and a private
// Samba server on a free port of 127.0.0.1 whose share takes a user and
// password. A plan into the share made with the share's login (user,
// password, port), run twice, restored equal to its source through the
// restore stream, and verified, in both formats (verify where the format
// has one).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "CurlFetch.h"
#include "FilePlan.h"
#include "RunningProgram.h"
#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "strx/AppConfig.h"
#include "strx/DefaultFolders.h"
#include "strxtest/FolderTree.h"
#include "strxtest/SambaServer.h"
#include "strxtest/ChildProgram.h"
#include "win/Ini.h"

namespace {

namespace fs = std::filesystem;
using handlerstest::Answer;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;
using nlohmann::json;
using strxtest::shellQuote;

// A plan's status stream under curl -N, read event by event; curl is
// killed when it goes.
class StatusStream {
 public:
  explicit StatusStream(const std::string& url) : m_curl({"curl", "-s", "-g", "-N", url}) {}
  ~StatusStream() { m_curl.finish(SIGKILL); }
  // The next event; none once the stream ended. Events are parted by one
  // blank line, so two in a row are its end.
  std::optional<json> next() {
    for (int blank = 0; blank < 2;) {
      const std::string line = m_curl.line();
      blank = line.empty() ? blank + 1 : 0;
      if (line.rfind("data: ", 0) == 0) return json::parse(line.substr(6));
    }
    return std::nullopt;
  }

 private:
  strxtest::CChildProcess m_curl;
};

struct ShareProgram : coretest::CoreMachine {
  const std::string id = "StrxShareProgramTest";
  strxtest::SambaServer samba;
  std::string data = machine.hostFolder("data");
  std::optional<handlerstest::RunningProgram> program;
  std::string url;
  bool installed = false;

  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
    strxtest::requireTool("curl");
    // No systemd unit of the machine is touched: units go to a folder of its own.
    machine.write("services.ini",
                  "[supervisor]\nstopSeconds=20\nkillSeconds=5\nrestartLimit=0\nrestartDelayMillis=500\n"
                  "[systemd]\nunitFolder=" +
                      (machine.root() / "systemd").string() + "\n");
    // The service's control folder is the one the API's configuration
    // names; it starts plans at once.
    const basq::P<strx::CAppConfig> app = strx::CAppConfig::get();
    const std::string control = basq::toHostPath(strx::getDefaultBackupDaemonControlFolder(app->getIDForPaths()));
    fs::create_directories(control);
    strxtest::writeFile(control + "/service.ini", "[timings]\ninitialWait=0\nplanActivationPollInterval=1\n");
    strxtest::ToolResult r = daemon("install --controlFolder=" + shellQuote(windowsPathOf(control)));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    installed = true;
    r = daemon("start");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    program.emplace(std::vector<std::string>{handlerstest::programPath(), "--ipc-server-suffix", "-share-program"},
                    machine.hostFolder("") + "/server.err");
    url = program->url();
    ASSERT_FALSE(url.empty()) << program->errors();

    strxtest::writeFile(data + "/a.txt", "a");
    strxtest::writeFile(machine.hostFolder("data/sub") + "/b.bin", std::string(300000, 'b'));
  }
  void TearDown() override {
    program.reset();
    if (!installed) return;
    daemon("stop --timeout=20");
    daemon("uninstall");
    // A service that did not stop leaves no process behind.
    const win::CIniFile s = win::CIniFile::load((machine.root() / "services" / (id + ".state")).string());
    if (long long pid = s.getInt("state", "supervisorPid", 0); pid > 0) ::kill(pid_t(pid), SIGKILL);
    if (long long pid = s.getInt("state", "pid", 0); pid > 0) ::kill(pid_t(-pid), SIGKILL);
  }

  strxtest::ToolResult daemon(const std::string& args) {
    return strxtest::runTool(shellQuote(coretest::buildDir() + "/wardhost/backupDaemon") + " " + args +
                             " --id=" + id + " 2>&1");
  }
  // The login a user gives for the share: the server listens on a port of
  // its own, which nothing else here knows.
  json login() const {
    return json::array({{{"name", "user"}, {"associatedValue", "root"}},
                        {{"name", "password"}, {"associatedValue", strxtest::SambaServer::password()}},
                        {{"name", "port"}, {"associatedValue", std::to_string(samba.port())}}});
  }
  std::string fileUrl(const std::string& host) const {
    return basq::CURI(basq::fromHostPath(host), false).toString(false).toUTF8();
  }

  // The events of a stream route that ends by itself (a restore, a verify).
  std::vector<json> streamed(const std::string& args, const std::string& route) {
    const Answer a = fetch("-N " + args, url + route);
    EXPECT_EQ(a.status, 200) << route << ": " << a.head << a.body;
    return eventsOf(a.body);
  }
  // Starts the plan's backup and follows its status stream until it shows
  // the plan idle with the result of a start later than the one it showed
  // first: however fast the run, its start time and result stay. The result.
  std::string runBackup(const std::string& planId) {
    // The service takes a new plan up at its next poll; until then the
    // stream ends at once, and a start is refused.
    std::optional<StatusStream> status;
    std::optional<json> first;
    const bool opened = strxtest::waitFor(
        "an event of the plan's status stream",
        [&] {
          status.emplace(url + "plans/" + planId + "/status");
          first = status->next();
          return first.has_value();
        },
        [&] { return "a stream that ended at once; the program's errors: " + program->errors(); },
        strxtest::defaultWaitBound, std::chrono::seconds(1));
    if (!opened) return std::string();
    const int64_t before = (*first)["lastStartTime"];
    Answer started;
    const bool accepted = strxtest::waitFor(
        "the service to take the start",
        [&] { return (started = fetch("", url + "plans/" + planId + "/startBackup")).status == 200; },
        [&] { return "refused: " + std::to_string(started.status) + " " + started.body; }, strxtest::defaultWaitBound,
        std::chrono::seconds(1));
    if (!accepted) return std::string();
    for (std::optional<json> e; (e = status->next());) {
      const json& details = (*e)["idleDetails"];
      if ((*e)["lastStartTime"].get<int64_t>() > before && (*e)["runState"] != "running" && details.is_object() &&
          !details["runResult"].is_null())
        return details["runResult"];
    }
    ADD_FAILURE() << "the status stream ended before the run";
    return std::string();
  }
  // The storage restored through the restore stream, compared with the source.
  void expectRestoredEqual(const std::string& planId, const std::string& what) {
    const std::string storage = json::parse(fetch("", url + "plans/" + planId + "/location").body)["uri"];
    const std::string into = machine.hostFolder("restored-" + what);
    const json request = {{"backupStorageUri", storage}, {"backupStorageLoginInfo", login()},
                          {"backupEncryptionPassword", nullptr}, {"destFolderUri", fileUrl(into)},
                          {"restorePermissions", false}, {"atTime", 0}, {"selectionRoots", json::array()}};
    const std::vector<json> events = streamed(withBody("POST", request.dump()), "restore/fileBackup");
    ASSERT_FALSE(events.empty()) << what;
    ASSERT_EQ(events.back()["result"]["status"], 200) << what << ": " << events.back().dump();
    fs::path root;
    for (const auto& e : fs::recursive_directory_iterator(into))
      if (e.is_regular_file() && e.path().filename() == "a.txt") root = e.path().parent_path();
    ASSERT_FALSE(root.empty()) << what;
    EXPECT_EQ(strxtest::folderTree(root), strxtest::folderTree(data)) << what;
  }
};

TEST_F(ShareProgram, PlansIntoAShareRunRestoreAndVerifyUnderCurl) {
  for (const auto& [name, format, marker] : {std::tuple<std::string, std::string, std::string>{"standard", "fileStandard", "index"},
                                             {"filecopy", "fileCopy", "params"}}) {
    SCOPED_TRACE(name);
    const json create = {{"plan", handlerstest::filePlanJson("Share " + name, format)},
                         {"storageUrl", "file://127.0.0.1/share/api-" + name},
                         {"storageLoginInfo", login()},
                         {"encryptionPassword", nullptr}};
    const Answer created = fetch(withBody("POST", create.dump()), url + "plans");
    ASSERT_EQ(created.status, 201) << created.head << created.body;
    const std::string planId = json::parse(created.body)["id"];

    EXPECT_EQ(runBackup(planId), "finished");
    EXPECT_TRUE(fs::exists(samba.shareFolder() + "/api-" + name + "/" + marker))
        << "the service stored nothing on the share";
    expectRestoredEqual(planId, name + "-full");
    strxtest::writeFile(data + "/new-" + name + ".txt", "added before the second run");
    EXPECT_EQ(runBackup(planId), "finished");
    expectRestoredEqual(planId, name + "-incremental");

    // A data-based storage verifies; a file-copy one may say it does not.
    const std::string verifiable = fetch("", url + "plans/" + planId + "/verifySupported").body;
    if (name == "standard") {
      EXPECT_EQ(verifiable, "true");
    }
    if (verifiable == "true") {
      const std::vector<json> events = streamed("", "plans/" + planId + "/verify");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["result"]["status"], 200) << events.back().dump();
      EXPECT_EQ(json::parse(events.back()["result"]["bodyJson"].get<std::string>()), json::parse(R"({"errorList":[]})"));
    }
    fs::remove(data + "/new-" + name + ".txt");
  }
}

}  // namespace

namespace {

// A wrong share password reaches the client as the refused login it is,
// with the user and the share, in the error answer's message.
TEST_F(ShareProgram, ARefusedShareLoginSaysSoInTheErrorAnswer) {
  json wrong = login();
  wrong[1]["associatedValue"] = "not-the-Secret-5";
  const json open = {{"backupStorageUri", "file://127.0.0.1/share/api-refused"},
                     {"backupStorageLoginInfo", wrong},
                     {"backupEncryptionPassword", nullptr}};
  const Answer a = fetch(withBody("POST", open.dump()), url + "backupHandles");
  EXPECT_NE(a.status, 200) << a.body;
  const std::string message = json::parse(a.body)["error"]["message"];
  EXPECT_NE(message.find("refused the login as the user 'root'"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("not-the-Secret-5"), std::string::npos);
}

}  // namespace
