// The plan families over a real facade and the backup service in process:
// what each route answers, the refusals of plan requests, and the service's
// registration kept in step with the plan folder.

#include <filesystem>
#include <fstream>

#include "FilePlan.h"
#include "RouteTestSupport.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/PlanHandlers.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/StatusRecords.h"
#include "strx/ServiceConfiguration.h"
#include "strxtest/FolderTree.h"
#include "strxtest/StorageGivesBack.h"
#include "strxtest/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace routetest;
using coretest::json;
using handlerstest::filePlan;
using LampwickLib::Util::ModelUtil;

// A facade with the plan routes mounted, one folder to back up and one folder under which each
// plan gets its storage.
struct PlanRoutes : RouteMachine {
  std::string data = machine.hostFolder("data");
  std::string storages = machine.hostFolder("storages");

  PlanRoutes() {
    strxtest::writeFile(data + "/a.txt", "a");
    mount<Lampwick::Handlers::PlansHandler>("plans");
    mount<Lampwick::Handlers::PlanUtilHandler>("planUtil");
  }

  // Turns a name into the url of a folder below storages. The folder need not exist, which the
  // tests use both for new storages and for missing ones.
  std::string storageUrl(const std::string& name) const {
    return basq::CURI(basq::fromHostPath(storages + "/" + name), false).toString(false).toUTF8();
  }
  // A request without logins or encryption password. The plan and url go in unchecked, so the same
  // helper serves the refusals.
  std::string createBody(const Model::Plan& plan, const std::string& url) const {
    Model::CreatePlanRequest request;
    request.Plan = plan;
    request.StorageUrl = url;
    request.StorageLoginInfo = std::vector<Model::NameValuePair>{};
    request.EncryptionPassword = std::nullopt;
    return ModelUtil::ModelToJson(request);
  }
  // The storage folder takes the plan's name: create("Docs") stores below storages/Docs. Two plans
  // of one test therefore need different names.
  Model::Plan create(const std::string& name) {
    const routetest::Answer created = ask("POST", "plans", createBody(filePlan(name), storageUrl(name)));
    EXPECT_EQ(created.status, 201) << created.body;
    return ModelUtil::ParseModelJson<Model::Plan>(created.body);
  }
  // The backup service's own copy of the plan.
  bool registered(const std::string& id) {
    // Looks for the file backupplan-<id>.xml in the service's plans folder, so it tells what the
    // service holds independently of what the plan routes answer.
    return basq::fileExists(api->Core().getConfiguration()->getBackupPlansFolder()
                            << basq::String("backupplan-" + id + ".xml"));
  }
  static Model::TaskProgress lastRecord(const routetest::Answer& stream) {
    EXPECT_FALSE(stream.events.empty()) << stream.body;
    return ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events.back());
  }
};

TEST_F(PlanRoutes, APlanIsCreatedReadChangedAndListedAndTheServiceHasItEachTime) {
  const Model::Plan plan = create("Docs");
  // Asserted because the id is optional and every later request is built from it.
  ASSERT_TRUE(plan.Id);
  const std::string id = *plan.Id;
  EXPECT_EQ(plan.Name, "Docs");
  EXPECT_TRUE(registered(id)) << "registered once the core stored it";

  const routetest::Answer got = ask("GET", "plans/" + id);
  EXPECT_EQ(got.status, 200);
  // The plan is read in two ways, alone and in the list, and both must give the same record.
  const auto list = ModelUtil::ParseModelJson<std::vector<Model::Plan>>(ask("GET", "plans").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], ModelUtil::ParseModelJson<Model::Plan>(got.body));
  EXPECT_EQ(list[0].Id, id);
  EXPECT_EQ(list[0].FileBackupParams, plan.FileBackupParams);

  // A copy of the created plan with one member changed, so it still carries its id and all its
  // parameters.
  Model::Plan changed = plan;
  changed.Name = "Documents";
  const routetest::Answer updated = ask("PUT", "plans/" + id, ModelUtil::ModelToJson(changed));
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::Plan>(updated.body).Name, "Documents");
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::Plan>(ask("GET", "plans/" + id).body).Name, "Documents");
  // The service's file is searched as plain text for the new name. That the file exists would not
  // be enough, since it was already there before the change.
  const std::string serviceCopy = strxtest::readFile(basq::toHostPath(
      api->Core().getConfiguration()->getBackupPlansFolder() << basq::String("backupplan-" + id + ".xml")));
  EXPECT_NE(serviceCopy.find("Documents"), std::string::npos) << "the service has the changed plan";

  const auto location = ModelUtil::ParseModelJson<Model::BackupLocation>(ask("GET", "plans/" + id + "/location").body);
  EXPECT_EQ(location.Uri, storageUrl("Docs"));
  const routetest::Answer credentials = ask("GET", "plans/" + id + "/locationAndCredentials");
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::BackupLocationAndCredentials>(credentials.body).Uri, storageUrl("Docs"));
  // No backup has run yet, so the list is present and empty rather than null.
  EXPECT_EQ(ask("GET", "plans/" + id + "/reports").body, R"({"reports":[]})");
  const routetest::Answer verify = ask("GET", "plans/" + id + "/verifySupported");
  EXPECT_EQ(verify.body, "true");
}

TEST_F(PlanRoutes, TheStatusStreamStartsWithThePlansStatus) {
  const Model::Plan plan = create("Status");
  // The last argument limits the request to one event, as the status stream goes on for as long as
  // it is followed.
  const routetest::Answer stream = ask("GET", "plans/" + *plan.Id + "/status", std::nullopt, 1);
  ASSERT_EQ(stream.events.size(), 1u) << stream.body;
  const auto status = ModelUtil::ParseModelJson<Model::BackupStatus>(stream.events[0]);
  EXPECT_EQ(status.RunState, Model::BackupRunState::Idle) << stream.events[0];
  // A plan that has not run is idle without details; after a run they hold its result, as the test
  // of the moved plan shows.
  EXPECT_FALSE(status.IdleDetails) << stream.events[0];

  // An unknown plan is refused with a plain 404 before any stream begins, unlike a deletion, whose
  // refusals arrive as an event.
  const routetest::Answer unknown = ask("GET", "plans/unknown/status");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_TRUE(unknown.events.empty());
}

// Passwords and tokens travel in request bodies and records: no line of the
// program's log (the bridge's records, its files, standard error) holds one,
// whether the request succeeds, fails in the bridge or is malformed.
TEST_F(PlanRoutes, NoLogLineHoldsABodysSecrets) {
  // Four more families are mounted here because their bodies carry passwords too.
  mount<Lampwick::Handlers::SettingsHandler>("settings");
  mount<Lampwick::Handlers::UrlsHandler>("urls");
  mount<Lampwick::Handlers::BackupStorageHandler>("backupStorage");
  mount<Lampwick::Handlers::RestoreHandler>("restore");
  const std::string secret = "S3cr3t-Marker";
  const std::string login = R"([{"name":"user","associatedValue":"ann"},{"name":"password","associatedValue":")" +
                            secret + R"("}])";
  // The folder is not created, so requests that look into it meet a storage that does not exist.
  const std::string missing = storageUrl("missing");
  Model::CreatePlanRequest create;
  // The name holds just the first three characters, "S3c". Names may be logged, and the searches
  // below look for the whole marker, so the name cannot set them off.
  create.Plan = filePlan("Secret " + secret.substr(0, 3));
  create.StorageUrl = storageUrl("secret");
  create.StorageLoginInfo = ModelUtil::ParseModelJson<std::vector<Model::NameValuePair>>(login);
  create.EncryptionPassword = secret;
  // The same plan and secrets, aimed at a port on this machine where no server is expected, so
  // that the failure comes after the request has been accepted as well formed.
  Model::CreatePlanRequest unreachable = create;
  unreachable.StorageUrl = "webdav://127.0.0.1:1/plans/";
  // Where the secret is put in without quotes the body is malformed exactly at the secret, the
  // place a parser's error message would be tempted to quote. Others are well formed but have the
  // wrong type, or fail later on the storage.
  const struct {
    std::string method, target, body;
  } requests[] = {
      {"POST", "plans", ModelUtil::ModelToJson(create)},
      {"POST", "plans", ModelUtil::ModelToJson(unreachable)},
      {"POST", "plans", R"({"plan":{"name":"x"},"storageUrl":")" + missing + R"(","encryptionPassword":)" + secret + "}"},
      {"POST", "plans", R"({"plan":")" + secret + R"("})"},
      {"PUT", "settings/vorlaneLogin", R"({"user":"ann","password":")" + secret + R"("})"},
      {"PUT", "settings/vorlaneLogin", R"({"user":"ann","password":)" + secret + "}"},
      {"POST", "urls/verifyLogin", R"({"url":"webdav://127.0.0.1:1/x/","loginInfo":)" + login + "}"},
      {"POST", "urls/exists", R"({"uri":")" + missing + R"(","loginInfo":)" + login + "}"},
      {"POST", "backupStorage/detectBackupsInFolder",
       R"({"folderUri":")" + missing + R"(","alternateFolderUri":"","loginInfo":)" + login + "}"},
      {"POST", "restore/fileBackup",
       R"({"backupStorageUri":")" + missing + R"(","backupStorageLoginInfo":)" + login +
           R"(,"backupEncryptionPassword":")" + secret + R"(","destFolderUri":")" + storageUrl("dest") +
           R"(","restorePermissions":false,"atTime":0,"selectionRoots":[]})"},
  };
  // Both captures begin before the first request, so nothing written on the way is missed.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  testing::internal::CaptureStderr();
  int failures = 0;
  for (const auto& r : requests) {
    const routetest::Answer answer = ask(r.method, r.target, r.body);
    // Streams report a failure inside their records while the HTTP status stays good, so the text
    // is also searched for a status beginning with 4 or 5.
    if (answer.status >= 400 || answer.body.find("\"status\":4") != std::string::npos ||
        answer.body.find("\"status\":5") != std::string::npos)
      ++failures;
  }
  const std::string stderrText = testing::internal::GetCapturedStderr();
  // Six of the ten requests must be refused. If a change made them succeed, the error paths would
  // no longer be exercised and the searches below would say less than they seem to.
  EXPECT_EQ(failures, 6);  // the refusals are what the test is about
  EXPECT_FALSE(log->contains(basq::String(secret)));
  // Proves that the capture worked: an empty log would pass the search above without meaning
  // anything.
  EXPECT_FALSE(log->records().empty());
  EXPECT_EQ(stderrText.find(secret), std::string::npos) << stderrText;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    // Read as binary and whole, so that no conversion hides a match.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
}

TEST_F(PlanRoutes, RefusedRequestsAnswerWithTheirCodeAndMessage) {
  // Each plan below is this one with a single thing wrong, so the message can be traced to it.
  const Model::Plan good = filePlan("Refused");
  Model::Plan withId = good;
  withId.Id = "chosen";
  // The type says image while the parameters are still those of a file backup, so the ones this
  // type needs are missing.
  Model::Plan image = good;
  image.PlanType = Model::BackupPlanType::Image;
  Model::Plan scheduled = good;
  // A schedule with an empty list of entries and no enableTime; the time is what gets refused.
  scheduled.Schedule = Model::Schedule{};
  scheduled.Schedule->Entries = std::vector<Model::ScheduleEntry>{};
  const std::string url = storageUrl("refused");
  const std::string prefix = "Invalid request data: ";
  // The cases also fix the order of the checks. A PUT of null to plans/anything gives 400 and not
  // 404, so the body is checked before the plan is looked up. Likewise DELETE on plans/x/location
  // gives 405 although there is no plan x. An unknown sub-path is a 404 too, but with another code
  // than an unknown plan.
  const struct {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "plans", createBody(withId, url), 400, "invalidRequestData",
       prefix + "Plan id must be null when the plan is created."},
      {"POST", "plans", createBody(good, ""), 400, "invalidRequestData",
       prefix + "You must specify a storageUrl when creating a plan."},
      {"POST", "plans", createBody(good, "C:\\storages\\x"), 400, "invalidRequestData",
       prefix + "storageUrl must be an absolute url."},
      {"POST", "plans", createBody(good, "/storages/x"), 400, "invalidRequestData",
       prefix + "storageUrl must be an absolute url."},
      {"POST", "plans", createBody(good, "storages"), 400, "invalidRequestData",
       prefix + "storageUrl must be an absolute url."},
      {"POST", "plans", createBody(image, url), 400, "invalidRequestData",
       prefix + "Either fileBackupParams or imageBackupParams must be set in a plan (depending on its type)."},
      {"POST", "plans", createBody(scheduled, url), 400, "invalidRequestData",
       prefix + "enableTime must be set to a valid value in a plan schedule."},
      {"POST", "plans", R"({"plan":null,"storageUrl":"file:///x","storageLoginInfo":[]})", 400, "invalidRequestData",
       prefix + "'plan' field is required."},
      {"PUT", "plans/anything", "null", 400, "invalidRequestData", ""},
      {"GET", "plans/unknown", "", 404, "planNotFound", "Plan not found"},
      {"DELETE", "plans/x/location", "", 405, "invalidRequestData", "Method not allowed"},
      {"GET", "plans/x/nothing", "", 404, "invalidRequestData", "Invalid URL path"},
  };
  for (const auto& c : cases) {
    // An empty body in the table stands for a request without one.
    const routetest::Answer answer = ask(c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer.code(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message(), c.message) << c.body;
    }
  }
  // Checked once after all cases, so a refusal that stored its plan anyway would be caught
  // whichever case it was.
  EXPECT_TRUE(ModelUtil::ParseModelJson<std::vector<Model::Plan>>(ask("GET", "plans").body).empty())
      << "nothing was stored";
}

// Schedules as a client sends them: those the service can start from are
// stored and read back as sent (a stored plan keeps whole minutes); an impossible one is refused by POST and
// PUT alike, naming the member and its range, and changes nothing.
TEST_F(PlanRoutes, SchedulesAreCheckedWhereAPlanIsCreatedOrChanged) {
  // Building the entry from JSON text lets a case hold values that the type's own names do not
  // offer, such as an entryType of 7.
  const auto entry = [](const std::string& json) {
    return ModelUtil::ParseModelJson<Model::ScheduleEntry>(json);
  };
  // The enableTime is valid, so the entries are the one thing that can be refused.
  const auto withEntries = [](std::vector<Model::ScheduleEntry> entries) {
    Model::Plan plan = filePlan("Scheduled");
    plan.Schedule = Model::Schedule{};
    plan.Schedule->EnableTime = "2026-01-05T08:00:00";
    plan.Schedule->Entries = std::move(entries);
    return plan;
  };
  const std::string daily = R"({"entryType":"daily","hour":0,"minute":0,"second":0,"stepSize":1})";
  const std::string weekly =
      R"({"entryType":"weekly","hour":23,"minute":59,"second":0,"stepSize":2,"weeklyParams":{"weekDay":"sunday"}})";
  const std::string monthly31 =
      R"({"entryType":"monthly","hour":12,"minute":30,"second":0,"stepSize":12,"monthlyParams":{"dayOfMonth":31}})";
  const std::string monthly1 =
      R"({"entryType":"monthly","hour":1,"minute":0,"second":0,"stepSize":1,"monthlyParams":{"dayOfMonth":1}})";
  // A step size below 2 counts as 1.
  const std::string dailyStep0 = R"({"entryType":"daily","hour":0,"minute":0,"second":0,"stepSize":0})";
  // The accepted sets touch the edges of the ranges: hours 0 and 23, minute 59, days 1 and 31, a
  // step of 0, and two entries in one schedule.
  const std::vector<std::vector<std::string>> good = {
      {daily}, {weekly}, {monthly31, monthly1}, {daily, weekly}, {dailyStep0}};
  // Numbers the storages s1 to s5, so that no plan is created in a folder that already holds
  // another's backup.
  int n = 0;
  for (const auto& entries : good) {
    std::vector<Model::ScheduleEntry> sent;
    for (const std::string& e : entries) sent.push_back(entry(e));
    SCOPED_TRACE(ModelUtil::ModelToJson(sent));
    const routetest::Answer created = ask("POST", "plans", createBody(withEntries(sent), storageUrl("s" + std::to_string(++n))));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = *ModelUtil::ParseModelJson<Model::Plan>(created.body).Id;
    // Read again with a GET, so the comparison is with what was stored and not with an echo of the
    // request.
    const auto plan = ModelUtil::ParseModelJson<Model::Plan>(ask("GET", "plans/" + id).body);
    ASSERT_TRUE(plan.Schedule);
    // The entries come back as sent, including the step of 0: it is stored as 0 even though it
    // counts as 1.
    EXPECT_EQ(plan.Schedule->Entries, sent);
  }

  // This valid plan is the one that every impossible schedule is then tried on with PUT.
  const routetest::Answer kept = ask("POST", "plans", createBody(withEntries({entry(daily)}), storageUrl("kept")));
  ASSERT_EQ(kept.status, 201) << kept.body;
  const Model::Plan stored = ModelUtil::ParseModelJson<Model::Plan>(kept.body);
  // The expected texts continue this prefix with the entry's index. The first case becomes
  // "Invalid request data: schedule.entries[0].hour must be 0 to 23, not 24."
  const std::string prefix = "Invalid request data: schedule.entries[";
  // Where several members are wrong the first is named: hour 25 with minute 61 complains about the
  // hour. In the case with two entries the daily one is valid, so the message points at index 1.
  // The numbers 7 and 9 for entryType and weekDay get through the parsing and are refused by the
  // range check.
  const struct {
    std::vector<std::string> entries;
    std::string message;
  } impossible[] = {
      {{R"({"entryType":"daily","hour":24,"minute":0,"second":0,"stepSize":1})"}, "0].hour must be 0 to 23, not 24."},
      {{R"({"entryType":"daily","hour":-1,"minute":0,"second":0,"stepSize":1})"}, "0].hour must be 0 to 23, not -1."},
      {{R"({"entryType":"daily","hour":25,"minute":61,"second":0,"stepSize":1})"}, "0].hour must be 0 to 23, not 25."},
      {{R"({"entryType":"daily","hour":1,"minute":60,"second":0,"stepSize":1})"}, "0].minute must be 0 to 59, not 60."},
      {{R"({"entryType":"daily","hour":1,"minute":0,"second":60,"stepSize":1})"}, "0].second must be 0 to 59, not 60."},
      {{daily, R"({"entryType":"weekly","hour":1,"minute":0,"second":0,"stepSize":1})"},
       "1].weeklyParams must be set in a weekly entry."},
      {{R"({"entryType":7,"hour":1,"minute":0,"second":0,"stepSize":1})"},
       "0].entryType must be daily, weekly or monthly."},
      {{R"({"entryType":"weekly","hour":1,"minute":0,"second":0,"stepSize":1,"weeklyParams":{"weekDay":9}})"},
       "0].weeklyParams.weekDay must be monday to sunday."},
      {{R"({"entryType":"monthly","hour":1,"minute":0,"second":0,"stepSize":1})"},
       "0].monthlyParams must be set in a monthly entry."},
      {{R"({"entryType":"monthly","hour":1,"minute":0,"second":0,"stepSize":1,"monthlyParams":{"dayOfMonth":40}})"},
       "0].monthlyParams.dayOfMonth must be 1 to 31, not 40."},
      {{R"({"entryType":"monthly","hour":1,"minute":0,"second":0,"stepSize":1,"monthlyParams":{"dayOfMonth":0}})"},
       "0].monthlyParams.dayOfMonth must be 1 to 31, not 0."},
  };
  for (const auto& c : impossible) {
    SCOPED_TRACE(c.message);
    std::vector<Model::ScheduleEntry> sent;
    for (const std::string& e : c.entries) sent.push_back(entry(e));
    const routetest::Answer created = ask("POST", "plans", createBody(withEntries(sent), storageUrl("impossible")));
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(created.code(), "invalidRequestData");
    EXPECT_EQ(created.message(), prefix + c.message);
    // The stored plan with just its schedule replaced, so that POST and PUT are given the same
    // fault and must answer with the same message.
    Model::Plan changed = stored;
    changed.Schedule = withEntries(sent).Schedule;
    const routetest::Answer updated = ask("PUT", "plans/" + *stored.Id, ModelUtil::ModelToJson(changed));
    EXPECT_EQ(updated.status, 400) << updated.body;
    EXPECT_EQ(updated.message(), prefix + c.message);
  }
  // Five accepted plans and the kept one make six; a refused POST that had stored something would
  // raise the count.
  EXPECT_EQ(ModelUtil::ParseModelJson<std::vector<Model::Plan>>(ask("GET", "plans").body).size(), good.size() + 1)
      << "no impossible plan was stored";
  // The refused PUTs must have left the kept plan's single daily entry as it was.
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::Plan>(ask("GET", "plans/" + *stored.Id).body).Schedule->Entries,
            std::vector{entry(daily)});

  // A plan stored before the check with an impossible schedule still loads.
  Model::CreatePlanRequest old;
  // Hour 25 is one of the values refused above, so this plan could not be created through the
  // route.
  old.Plan = withEntries({entry(R"({"entryType":"daily","hour":25,"minute":0,"second":0,"stepSize":0})")});
  old.StorageUrl = storageUrl("old");
  old.StorageLoginInfo = std::vector<Model::NameValuePair>{};
  // The core is called directly, past the route and its schedule check, which is how a plan with
  // such an hour gets into the store.
  const auto oldPlan = Api::FromCore<Model::Plan>(
      api->Core().createPlanExceptRegisteringWithService(api->RequestToCore<Ziza::CreatePlanRequest>(old)));
  const routetest::Answer loaded = ask("GET", "plans/" + *oldPlan.Id);
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  // The hour is handed out unchanged. Refusing it on reading would make the plan unreachable for a
  // client that wants to correct it.
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::Plan>(loaded.body).Schedule->Entries->at(0).Hour, 25);
}

// The parameters of a real-time backup and of a start on drive connection
// come back as they were sent; the records are null only where they hold
// nothing but false.
TEST_F(PlanRoutes, APlansParameterRecordsComeBackAsSent) {
  // realtimeReports sets both the switch and the report flag of the real-time backup. The drive
  // connection has two separate values, and the third case tells them apart: the shutdown is
  // allowed but the start on connection is off, and the record is expected as null.
  const struct {
    bool realtimeReports, startOnConnect, shutdownAllowed;
    const char* realtime;
    const char* driveConnect;
  } cases[] = {
      {true, true, true, R"({"sendBackupReports":true})", R"({"shutdownAfterBackupAllowed":true})"},
      {false, false, false, "null", "null"},
      {true, false, true, R"({"sendBackupReports":true})", "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Model::Plan plan = filePlan("Params");
    plan.RealtimeBackupEnabled = c.realtimeReports;
    plan.RealtimeBackupParams = Model::RealtimeBackupParams{c.realtimeReports};
    plan.StartOnDriveConnect = c.startOnConnect;
    plan.StartOnDriveConnectParams = Model::StartOnDriveConnectParams{c.shutdownAllowed};
    // The counter gives each case its own storage, p1 to p3.
    const routetest::Answer created = ask("POST", "plans", createBody(plan, storageUrl("p" + std::to_string(++n))));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = *ModelUtil::ParseModelJson<Model::Plan>(created.body).Id;
    // The answer to the POST and a later GET must agree, so the normalising to null cannot happen
    // on one path alone.
    for (const routetest::Answer& answer : {created, ask("GET", "plans/" + id)}) {
      const json body = json::parse(answer.body);
      EXPECT_EQ(body["realtimeBackupParams"], json::parse(c.realtime)) << answer.body;
      EXPECT_EQ(body["startOnDriveConnectParams"], json::parse(c.driveConnect)) << answer.body;
    }
  }
}

TEST_F(PlanRoutes, DeletingDeregistersFirstAndABadFlagIsOneErrorEvent) {
  const std::string id = *create("Gone").Id;
  // The flag is neither true nor false. The refusal arrives as a finished event with status 400
  // inside the stream, and the plan stays registered.
  const routetest::Answer bad = ask("DELETE", "plans/" + id + "?deleteBackupData=maybe");
  ASSERT_EQ(bad.events.size(), 1u) << bad.body;
  const auto error = lastRecord(bad);
  EXPECT_TRUE(error.Finished);
  EXPECT_EQ(error.Result->Status, 400);
  EXPECT_EQ(error.Result->Reason, "invalidRequestData");
  EXPECT_NE(error.Result->BodyJson->find("Invalid value for deleteData query parameter"), std::string::npos);
  EXPECT_TRUE(registered(id)) << "nothing changed";

  // Without the flag the plan goes and its storage stays. The checks cover all three places: the
  // service's copy, the plan route and the folder.
  const routetest::Answer deleted = ask("DELETE", "plans/" + id);
  const auto end = lastRecord(deleted);
  EXPECT_TRUE(end.Finished);
  EXPECT_EQ(end.Result->Status, 200) << end.Result->BodyJson.value_or("");
  EXPECT_FALSE(registered(id));
  EXPECT_EQ(ask("GET", "plans/" + id).status, 404);
  EXPECT_TRUE(fs::exists(storages + "/Gone")) << "the backup data stays without deleteBackupData";

  const std::string other = *create("Wiped").Id;
  // The value is accepted in capitals, and this time the storage folder must be gone as well.
  EXPECT_EQ(lastRecord(ask("DELETE", "plans/" + other + "?deleteBackupData=TRUE")).Result->Status, 200);
  EXPECT_FALSE(fs::exists(storages + "/Wiped"));
  EXPECT_FALSE(registered(other));

  // An unknown plan is refused before anything is deregistered: one error event.
  EXPECT_EQ(lastRecord(ask("DELETE", "plans/unknown")).Result->Status, 404);
}

TEST_F(PlanRoutes, ADeletionThatFailsLeavesThePlanRegistered) {
  // A storage named Kept exists from here on, and the file pinned below goes into it.
  const std::string id = *create("Kept").Id;
  // A file of the storage that nobody, root included, may remove.
  const std::string pinned = storages + "/Kept/pinned.txt";
  strxtest::writeFile(pinned, "x");
  // The immutable attribute stops even root from deleting the file, which plain permissions would
  // not. It is asserted because without it the deletion would succeed and the test would check
  // nothing.
  ASSERT_EQ(strxtest::runTool("chattr +i " + strxtest::shellQuote(pinned)).exitCode, 0);
  // The data is to be deleted too, which is what runs into the pinned file.
  const auto end = lastRecord(ask("DELETE", "plans/" + id + "?deleteBackupData=true"));
  // Taken off before the first check, so the test's folder can be cleaned up whatever the checks
  // find.
  strxtest::runTool("chattr -i " + strxtest::shellQuote(pinned));
  EXPECT_TRUE(end.Finished);
  // Any status but 200 will do, since the point is what happens to the registration and not which
  // error is reported.
  EXPECT_NE(end.Result->Status, 200) << end.Result->BodyJson.value_or("");
  EXPECT_TRUE(registered(id)) << "registered again after the failed deletion";
}

TEST_F(PlanRoutes, AMovedPlanIsRegisteredAtItsNewLocationAndAFailedMoveKeepsTheOld) {
  const std::string id = *create("Moving").Id;
  // Reads the file afresh on each call, since a move is expected to rewrite it.
  const auto serviceCopy = [&] {
    return strxtest::readFile(basq::toHostPath(api->Core().getConfiguration()->getBackupPlansFolder()
                                               << basq::String("backupplan-" + id + ".xml")));
  };
  // Asks for the move with the data copied along and returns the closing record, which holds the
  // outcome.
  const auto move = [&](const std::string& url) {
    Model::ChangePlanLocationRequest request;
    request.Uri = url;
    request.LoginInfo = std::vector<Model::NameValuePair>{};
    request.CopyData = true;
    return lastRecord(ask("POST", "plans/" + id + "/location", ModelUtil::ModelToJson(request)));
  };
  // Into a folder that holds something: refused, the old registration stays.
  fs::create_directories(storages + "/occupied");
  strxtest::writeFile(storages + "/occupied/keep.txt", "mine");
  // The refused move is tried first, while the plan is still at its first location, so there is an
  // old registration to keep.
  const auto refused = move(storageUrl("occupied"));
  EXPECT_TRUE(refused.Finished);
  EXPECT_NE(refused.Result->Status, 200);
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::BackupLocation>(ask("GET", "plans/" + id + "/location").body).Uri,
            storageUrl("Moving"));
  // The service's copy must not have picked up the refused location either, even for the time
  // until the next change.
  EXPECT_EQ(serviceCopy().find("occupied"), std::string::npos);

  const auto moved = move(storageUrl("Moved"));
  EXPECT_EQ(moved.Result->Status, 200) << moved.Result->BodyJson.value_or("");
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::BackupLocation>(ask("GET", "plans/" + id + "/location").body).Uri,
            storageUrl("Moved"));
  // Both sides are checked: the route tells what the core stored, and this file tells what the
  // service will work from.
  EXPECT_NE(serviceCopy().find("Moved"), std::string::npos) << "registered at the new location";
  EXPECT_TRUE(registered(id));

  // No uri: refused after the helper was made ready, without the prefix.
  const routetest::Answer noUri = ask("POST", "plans/" + id + "/location", R"({"uri":"","loginInfo":[],"copyData":false})");
  EXPECT_EQ(nlohmann::json::parse(*lastRecord(noUri).Result->BodyJson)["error"]["message"], "uri must be set");
}

// A run held by a pause when its plan moves: the move ends it, and the
// status then tells that end as any other, by the run's start with a
// result; the plan's next run starts later and ends, and the moved storage
// gives the files back.
TEST_F(PlanRoutes, ARunUnderWayWhenItsPlanMovesEndsWithAResultAndTheMovedStorageRestores) {
  // Enough files that the run is still going when the pause comes.
  for (int i = 0; i < 3000; ++i)
    strxtest::writeFile(machine.hostFolder("data/many/" + std::to_string(i % 30)) + "/f" + std::to_string(i), "x");
  // The body is parsed back into a request so that an encryption password can be added to what
  // createBody makes.
  Model::CreatePlanRequest request = ModelUtil::ParseModelJson<Model::CreatePlanRequest>(
      createBody(filePlan("Held"), storageUrl("Held")));
  request.EncryptionPassword = "pw";
  const routetest::Answer created = ask("POST", "plans", ModelUtil::ModelToJson(request));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = *ModelUtil::ParseModelJson<Model::Plan>(created.body).Id;
  // The run writes its start and its end to this file in the plan's control folder. The test
  // watches it because it shows where the run is without going through the status route.
  const std::string structlog =
      basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(
                           basq::String::fromUTF8(api->Core().getPlanControlFolder(basq::String(id))))
                       << "structlog.txt");
  // Takes the first event of a new status stream each time, so every call gives the state at that
  // moment.
  const auto status = [&] {
    const routetest::Answer stream = ask("GET", "plans/" + id + "/status", std::nullopt, 1);
    EXPECT_EQ(stream.events.size(), 1u) << stream.body;
    return stream.events.empty() ? Model::BackupStatus() : ModelUtil::ParseModelJson<Model::BackupStatus>(stream.events[0]);
  };
  const auto startRun = [&] {
    // Just after a change the service may not have the plan yet: asked again.
    return strxtest::waitFor("the service to start the plan's run",
                             [&] { return ask("GET", "plans/" + id + "/startBackup").status == 200; });
  };
  // The start time from before the run is the mark against which the held run is recognised.
  const std::int64_t before = status().LastStartTime;
  // Captured before the run begins, because the pause's record is waited for below and must not
  // slip by.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  ASSERT_TRUE(startRun());
  // Pausing before the run has really started would hold nothing, so its start is awaited first.
  ASSERT_TRUE(strxtest::waitFor("the run's start", [&] { return strxtest::readFile(structlog); },
                                strxtest::containing(",STARTED")));
  api->Core().setBackupPaused(true);
  // Setting the pause returns before the run has stopped at it; this record shows that it has
  // taken hold.
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"Quick-pausing daemon"));
  // A machine fast enough to finish all 3000 files first would leave no held run, and the rest of
  // the test would check something else. It stops here in that case.
  ASSERT_EQ(strxtest::readFile(structlog).find("FINISHED"), std::string::npos) << "the run ended before the pause";
  // The held run's start time. It must be later than the one before, and it is used twice: to tie
  // the aborted result to this run and to tell the next run from it.
  const std::int64_t heldStart = status().LastStartTime;
  ASSERT_GT(heldStart, before);

  Model::ChangePlanLocationRequest move;
  move.Uri = storageUrl("Moved");
  move.LoginInfo = std::vector<Model::NameValuePair>{};
  move.CopyData = true;
  // Moves the plan while its run is held. The move must succeed in spite of the run and not wait
  // for the pause to end.
  const auto moved = lastRecord(ask("POST", "plans/" + id + "/location", ModelUtil::ModelToJson(move)));
  ASSERT_EQ(moved.Result->Status, 200) << moved.Result->BodyJson.value_or("");
  // The README's rule: a start after the one seen before, with a result.
  const Model::BackupStatus ended = status();
  // The start time is unchanged, so the aborted result belongs to the held run and not to some new
  // one.
  EXPECT_EQ(ended.LastStartTime, heldStart);
  EXPECT_EQ(ended.RunState, Model::BackupRunState::Idle);
  ASSERT_TRUE(ended.IdleDetails) << ModelUtil::ModelToJson(ended);
  EXPECT_EQ(ended.IdleDetails->RunResult, Model::BackupRunResult::Aborted);

  // Lifted before the next start, because the pause is set on the core and not on this plan's run,
  // and would hold the new run as well.
  api->Core().setBackupPaused(false);
  ASSERT_TRUE(startRun());
  // Having a result is not enough, since the aborted run has one too. The later start time makes
  // sure that the new run is meant. Ten minutes are allowed for backing up the many files.
  ASSERT_TRUE(strxtest::waitFor(
      "a later run's end", status,
      [&](const Model::BackupStatus& s) { return s.LastStartTime > heldStart && s.IdleDetails.has_value(); },
      std::chrono::seconds(600)));
  // The end of the new run must be a regular one, as a storage written by another aborted run
  // could lack files.
  EXPECT_EQ(status().IdleDetails->RunResult, Model::BackupRunResult::Finished);
  // The programs of the test's own build.
  EXPECT_EQ(strxtest::storageGivesBack(coretest::buildDir() + "/tools", storages + "/Moved",
                                       machine.hostFolder("restored"), data, "many"),
            "");
}

TEST_F(PlanRoutes, PlanUtilRoutes) {
  const routetest::Answer excludes = ask("GET", "planUtil/recommendedExcludes");
  EXPECT_EQ(excludes.status, 200);
  EXPECT_NO_THROW(ModelUtil::ParseModelJson<Model::RecommendedExcludesResponse>(excludes.body));
  // The plan's source is a local folder, so no logins are required and the list is empty.
  const routetest::Answer logins = ask("POST", "planUtil/requiredSourceLogins", ModelUtil::ModelToJson(filePlan("L")));
  EXPECT_EQ(logins.status, 200) << logins.body;
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::RequiredLoginsResponse>(logins.body).Logins,
            std::vector<Model::UriLogin>{});

  // The plan is registered by its creation, so deregistering it has something to remove.
  const Model::Plan plan = create("Registered");
  Model::DeregisterPlanFromServiceRequest deregister;
  deregister.PlanId = plan.Id;
  // The service is told the control folder along with the id; the same folder is used again below,
  // so the plan returns to the state it had.
  deregister.ControlFolder = api->Core().getPlanControlFolder(basq::String(*plan.Id));
  EXPECT_EQ(ask("POST", "planUtil/deregisterPlanFromService", ModelUtil::ModelToJson(deregister)).status, 204);
  EXPECT_FALSE(registered(*plan.Id));
  Model::RegisterPlanWithServiceRequest again;
  // Registering takes the whole plan and its storage's url, not just an id, because the service
  // keeps a copy of its own.
  again.Plan = plan;
  again.StorageUrl = storageUrl("Registered");
  again.ControlFolder = deregister.ControlFolder;
  EXPECT_EQ(ask("POST", "planUtil/registerPlanWithService", ModelUtil::ModelToJson(again)).status, 204);
  EXPECT_TRUE(registered(*plan.Id));
  // An empty object is valid JSON without any of the needed members, and is refused as a bad
  // request.
  EXPECT_EQ(ask("POST", "planUtil/registerPlanWithService", "{}").status, 400);
}

}  // namespace
