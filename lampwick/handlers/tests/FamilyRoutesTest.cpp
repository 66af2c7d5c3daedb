// The route families beside the plans over a real facade: what each route
// answers, the hostile inputs it refuses, the message stream, stop, and the
// administrator routes that a facade without the rights forwards.

#include "RouteTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/StatusMonitors.h"
#include "lampwick/StatusRecords.h"

namespace {

using namespace routetest;
using namespace Lampwick::Handlers;
using LampwickLib::Util::ModelUtil;

struct FamilyRoutes : RouteMachine {
  bool adminConnected = false;

  explicit FamilyRoutes(AccessRights rights = AccessRights::Admin) : RouteMachine(rights) {
    mount<DrivesHandler>("drives");
    mount<ImageSourceVolumesHandler>("imageSourceVolumes");
    mount<StorageDevicesHandler>("storageDevices");
    mount<StorageVolumesHandler>("storageVolumes");
    mount<BitLockerHandler>("bitLocker");
    mount<SettingsHandler>("settings");
    mount<ConfigHandler>("config");
    mount<StatsHandler>("stats");
    mount<UtilHandler>("util");
    mount<ServiceStatusHandler>("serviceStatus");
    mount<BurnDevicesHandler>("burnDevices");
    mount<MessagesHandler>("messages");
    mount<LogHandler>("log");
    mount<UrlsHandler>("urls");
    mount<StorageTypesHandler>("storageTypes");
    mount<OauthHandler>("oauth");
    mount<OpenAppHandler>("openApp");
    mount<RestoreHandler>("restore");
    mount<BackupStorageHandler>("backupStorage");
    mount<RescueSystemHandler>("rescueSystem");
    mount<BackupAndShutdownHandler>("backupAndShutdown");
    mount<AbortShutdownHandler>("abortShutdown");
    mount<BackupPauseHandler>("backupPause");
    root.Route("userConfirmation/**", std::make_shared<UserConfirmationHandler>(api, [this] { return adminConnected; }));
  }
  std::string fileUrl(const std::string& host) const {
    return basq::CURI(basq::fromHostPath(host), false).toString(false).toUTF8();
  }
  static Model::TaskProgress onlyRecord(const Answer& stream) {
    EXPECT_EQ(stream.events.size(), 1u) << stream.body;
    return ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events.empty() ? "null" : stream.events.back());
  }
  static std::string rescueBody(const std::string& drive) {
    return R"({"mediaType":"usbDrive","architecture":"x64","targetUsbDrive":")" + drive +
           R"(","targetBurnDeviceId":"","driverImport":"noImport","customDriverImportFolder":""})";
  }
};

struct UnelevatedFamilyRoutes : FamilyRoutes {
  UnelevatedFamilyRoutes() : FamilyRoutes(AccessRights::Normal) {}
};

TEST_F(FamilyRoutes, SynchronousRoutesAnswerAsTheirTablesSay) {
  const std::string folder = machine.hostFolder("folder");
  const struct {
    std::string method, target, body;
    int status;
    std::string answer;  // the body, or "" to skip
  } cases[] = {
      {"GET", "settings/automaticPausing", "", 200, "false"},
      {"PUT", "settings/automaticPausing", "true", 204, ""},
      {"GET", "settings/automaticPausing", "", 200, "true"},
      {"PUT", "settings/automaticPausing", "\"yes\"", 400, ""},
      {"PUT", "settings/language", R"({"isoCode":"de-AT"})", 204, ""},
      {"POST", "backupPause", R"({"pause":true})", 204, ""},
      {"POST", "backupPause", R"({"pause":false})", 204, ""},
      {"POST", "urls/exists", R"({"uri":")" + fileUrl(folder) + R"(","loginInfo":[]})", 200, "true"},
      {"POST", "urls/exists", R"({"uri":")" + fileUrl(folder + "/none") + R"(","loginInfo":[]})", 200, "false"},
      {"GET", "storageTypes/webDav", "", 200, ""},
      {"GET", "drives", "", 200, ""},
      {"GET", "storageDevices", "", 200, ""},
      {"GET", "config", "", 200, ""},
      {"GET", "stats", "", 200, ""},
      {"GET", "util/osInfo", "", 200, ""},
      {"GET", "settings/vorlaneLogin/user", "", 200, R"({"user":""})"},
      {"GET", "util/desktopFolder", "", 200, ""},
      {"GET", "burnDevices", "", 200, "[]"},
      {"POST", "bitLocker/volumeInfo", R"({"rootPath":"C:\\"})", 200, R"({"isLocked":false})"},
      {"POST", "drives", "", 405, ""},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.target;
    }
  }
  EXPECT_NO_THROW(ModelUtil::ParseModelJson<std::vector<Model::StorageDrive>>(ask("GET", "drives").body));
  EXPECT_NO_THROW(ModelUtil::ParseModelJson<Model::BackupConfig>(ask("GET", "config").body));
  EXPECT_NO_THROW(ModelUtil::ParseModelJson<Model::BackupStats>(ask("GET", "stats").body));
  const auto details = ModelUtil::ParseModelJson<Model::UrlDetails>(
      ask("POST", "urls/details", R"({"url":")" + fileUrl(folder) + R"("})").body);
  EXPECT_EQ(details.StorageType, Model::StorageTypeId::Local);
  EXPECT_EQ(details.LoginType, Model::LoginTypeId::NoLogin);
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::StorageTypeInfo>(ask("GET", "storageTypes/webDav").body).Name,
            api->GetStorageTypeInfo(Model::StorageTypeId::WebDav).Name);
}

TEST_F(FamilyRoutes, HostileInputsAreRefused) {
  const std::string prefix = "Invalid request data: ";
  const struct {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"PUT", "settings/language", R"({"isoCode":"../../x"})", 400, "invalidRequestData",
       prefix + "isoCode must be a language tag (letters, digits and \"-\", at most 35 characters)."},
      {"PUT", "settings/language", R"({"isoCode":"de\"; reg add HKLM"})", 400, "invalidRequestData", ""},
      {"GET", "storageTypes/WebDav", "", 404, "invalidStorageType", "Invalid storage type."},
      {"GET", "storageTypes/%77ebDav", "", 404, "invalidStorageType", "Invalid storage type."},
      {"POST", "userConfirmation", R"({"id":"8c6a2a50-0000-4000-8000-000000000000"})", 404, "invalidRequestData",
       "Invalid URL path"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body << ": " << answer.body;
    EXPECT_EQ(answer.code(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message(), c.message) << c.body;
    }
  }

  // The medium writer cleans the whole disk behind the letter.
  const std::string form = "targetUsbDrive must of the form \"X:\"";
  for (const auto& [drive, message] :
       std::vector<std::pair<std::string, std::string>>{{"1:", form},
                                                        {"C:\\\\", form},
                                                        {"", "targetUsbDrive must be set"},
                                                        {"C:", "targetUsbDrive must name a removable drive"}}) {
    const auto record = onlyRecord(ask("POST", "rescueSystem", rescueBody(drive)));
    EXPECT_EQ(record.Result->Status, 400) << drive;
    EXPECT_EQ(nlohmann::json::parse(*record.Result->BodyJson)["error"]["message"], message) << drive;
  }

  // Only web addresses open in the browser.
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/passwd", "mailto:a@b.c", "javascript:alert(1)", "http:x",
                          "/etc/passwd", ""}) {
    const Answer browser = ask("POST", "openApp/webBrowser", std::string(R"({"url":")") + url + "\"}");
    EXPECT_EQ(browser.status, 400) << url;
    EXPECT_EQ(browser.message(), prefix + "url must be an http or https address.") << url;
  }

  // A client's log message stays one line.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  EXPECT_EQ(ask("PUT", "log/messages", R"({"level":"warning","message":"first\r\nERROR forged\u2028line"})").status,
            204);
  EXPECT_TRUE(log->contains(u"[UI] first  ERROR forged line", basq::LogWarning));
  EXPECT_FALSE(log->contains(u"first\r\n"));
}

TEST_F(FamilyRoutes, LongTaskRoutesAnswerEarlyErrorsAsOneEvent) {
  // A body without a required member is one error event, not a plain 400.
  auto record = onlyRecord(ask("POST", "restore/fileBackup", R"({"backupStorageUri":"file:///x"})"));
  EXPECT_TRUE(record.Finished);
  EXPECT_EQ(record.Result->Status, 400);
  EXPECT_EQ(record.Result->Reason, "invalidRequestData");
  EXPECT_EQ(onlyRecord(ask("PUT", "settings/vorlaneLogin", R"({"user":"ann"})")).Result->Status, 400);
  // The facade's own check.
  record = onlyRecord(ask("POST", "restore/fileBackup",
                          R"({"backupStorageUri":"file:///x","backupStorageLoginInfo":[],"destFolderUri":"",)"
                          R"("restorePermissions":false,"atTime":0,"selectionRoots":[]})"));
  EXPECT_EQ(nlohmann::json::parse(*record.Result->BodyJson)["error"]["message"], "destFolderUri must be set");
  // Detection over an empty folder runs to its end.
  const std::string folder = machine.hostFolder("empty");
  const Answer detected = ask("POST", "backupStorage/detectBackupsInFolder",
                              R"({"folderUri":")" + fileUrl(folder) + R"(","alternateFolderUri":"","loginInfo":[]})");
  ASSERT_FALSE(detected.events.empty()) << detected.body;
  const auto last = ModelUtil::ParseModelJson<Model::TaskProgress>(detected.events.back());
  EXPECT_TRUE(last.Finished);
  EXPECT_EQ(last.Result->Status, 200) << last.Result->BodyJson.value_or("");
}

TEST_F(FamilyRoutes, TheServiceStatusStreamStartsWithTheCurrentStatus) {
  // The first write is the status the receiver got from the service in process.
  const Answer stream = ask("GET", "serviceStatus", std::nullopt, 1);
  ASSERT_EQ(stream.events.size(), 1u) << stream.body;
  const auto status = ModelUtil::ParseModelJson<Model::BackupServiceStatus>(stream.events[0]);
  EXPECT_NE(status.State, Model::BackupServiceState{}) << stream.events[0];

  // The monitor gives each status once; with none new it answers none when the wait has passed.
  LampwickLib::Status::ServiceStatusMonitor monitor(api->Core().createServiceStatusReceiver());
  EXPECT_TRUE(monitor.GetNextChangedStatus(Lampwick::CancellationToken(), std::chrono::milliseconds(60000)));
  EXPECT_FALSE(monitor.GetNextChangedStatus(Lampwick::CancellationToken(), std::chrono::milliseconds(0)));
  Lampwick::CancellationSource stop;
  stop.Cancel();
  EXPECT_THROW(monitor.GetNextChangedStatus(stop.Token(), std::chrono::milliseconds(-1)), Lampwick::OperationCanceledError);
  monitor.Dispose();
}

TEST_F(FamilyRoutes, MessagesPingUntilTheClientGoes) {
  const Answer stream = ask("GET", "messages", std::nullopt, 2);
  EXPECT_EQ(stream.body, ": ping\n\n: ping\n\n");
}

TEST_F(UnelevatedFamilyRoutes, AdministratorRoutesCarryTheHelpersBody) {
  const struct {
    std::string method, target, body, adminBody;
  } cases[] = {
      {"PUT", "settings/automaticPausing", "true", "true"},
      {"PUT", "settings/automaticPausing", "false", "false"},
      {"POST", "storageVolumes/v1/unmount", R"({"mountPath":"C:\\Mount"})", R"({"mountPath":"C:\\Mount"})"},
      {"POST", "storageVolumes/v1/mount", R"({"mountPath":"C:\\Mount"})", R"({"mountPath":"C:\\Mount"})"},
      {"POST", "backupAndShutdown", R"({"planIds":["a","b"]})", R"({"planIds":["a","b"]})"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.code(), "adminAccessRequired") << c.target << ": " << answer.body;
    EXPECT_EQ(answer.adminBody, c.adminBody) << c.target;
  }
  // A confirmation nobody here waits for goes to the helper once it is reached.
  adminConnected = true;
  const Answer confirmation = ask("POST", "userConfirmation", R"({"id":"elsewhere"})");
  EXPECT_EQ(confirmation.code(), "adminAccessRequired");
  EXPECT_EQ(confirmation.adminBody, R"({"id":"elsewhere"})");
}

}  // namespace
