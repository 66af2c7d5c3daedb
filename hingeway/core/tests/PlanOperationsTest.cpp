// Plans made, changed, imported and deleted through the core, on local
// storages with the real plan directory, and run by the service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "CoreTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/PlanStore.h"
#include "hgwy/StatusClients.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/LocalStorage.h"
#include "strx/PlanInterfaces.h"
#include "strx/ServiceConfiguration.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::errorText;
using coretest::json;

// The fixture keeps two views of one machine: tests write and check files through host paths,
// while plans and the core speak of the same places as Windows paths, so hostFolder("data") is
// C:\data in a record. Members initialise in order after the base, which is why `machine` can
// already be used here.
struct PlanOperations : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");
  std::string storages = machine.hostFolder("storages");

  // a.txt is the only file in the source folder the records name, so a run of such a plan has
  // exactly one small file to back up. It exists before the core is initialised.
  PlanOperations() {
    strxtest::writeFile(data + "/a.txt", "a");
    initCore(core, {.ipcSuffix = u"-plans", .serviceInProcess = true});
  }

  // Builds the smallest file plan the tests need. An empty id leaves the key out of the record
  // altogether rather than storing an empty string, which is how a test asks the core to make up
  // an id.
  static json record(const std::string& id, const std::string& name) {
    json r = {{"name", name},
              {"planType", "file"},
              {"storageFormat", "unspecified"},
              {"encrypted", true},
              {"fileBackupParams",
               {{"backupSubType", "standard"},
                {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}, {"recursive", true}}}}}}}}};
    if (!id.empty()) r["id"] = id;
    return r;
  }
  static Ziza::UriLoginList sourceLogin(const std::string& uri, const std::string& user) {
    Ziza::UriLoginList list;
    Ziza::UriLogin login;
    login.setBaseUri(uri);
    Ziza::NameValuePair pair;
    pair.setName("user");
    pair.setAssociatedValue(user);
    Ziza::NameValuePairList info;
    info.AddLast(pair);
    login.setLoginInfo(info);
    list.AddLast(login);
    return list;
  }
  // Takes the record by value because the SMTP settings are added to it here. The encryption
  // password is "secret" for each plan, even for a record that says "encrypted": false, so later
  // checks of a storage's password can rely on it. The plan is not registered with the service; a
  // test that wants a run does that itself.
  std::shared_ptr<Ziza::Plan> create(json plan, const std::string& storage, bool smtp = false) {
    Ziza::CreatePlanRequest request;
    if (smtp) {
      plan["reportSendType"] = "smtp";
      plan["reportSendParams"] = {{"smtp", {{"host", "mail.example.org"}, {"connectionType", "ssl"}, {"password", "smtp-pw"}}}};
    }
    request.setPlan(Ziza::Plan(plan.dump()));
    request.setStorageUrl(basq::CURI(basq::fromHostPath(storage), false).toString(false).toUTF8());
    request.setEncryptionPassword("secret");
    Ziza::NameValuePair user;
    user.setName("user");
    user.setAssociatedValue("storage-user");
    Ziza::NameValuePairList login;
    login.AddLast(user);
    request.setStorageLoginInfo(login);
    return core.createPlanExceptRegisteringWithService(request);
  }
  // The core gives the control folder as Windows path text; tests that look at its files need the
  // host path behind it.
  std::string controlFolderOf(const std::string& id) {
    return basq::toHostPath(WindowsPathOf(core.getPlanControlFolder(String(id))));
  }
  static basq::TPathImpl<basq::CWindowsPathTraits> WindowsPathOf(const std::string& text) {
    return basq::TPathImpl<basq::CWindowsPathTraits>(String(text));
  }
  // Gives the permission bits only, without the file type, so a private folder compares equal to
  // 0700. A path that cannot be examined gives -1, which equals no mode, so a missing folder fails
  // the comparison too.
  static int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

TEST_F(PlanOperations, ACreatedPlanGetsANewIdItsFilesAndOnlyItsOwnIdOnce) {
  const std::shared_ptr<Ziza::Plan> plan = create(record("", "Docs"), storages + "/docs", true);
  const std::string id = plan->getId();
  ASSERT_FALSE(id.empty()) << "a record without id gets one";
  // The generated id becomes part of the plan file's name below, so it must pass the same check
  // that ids used as names have to pass.
  EXPECT_NO_THROW(strx::checkPlanIDUsableAsName(String(id)));
  EXPECT_EQ(plan->getStorageFormat().getValue(), "fileStandard");

  const std::string planFile =
      basq::toHostPath(core.getPlansFolder() << String("backupplan-" + id + ".xml"));
  ASSERT_TRUE(fs::exists(planFile));
  // The exit code is 0 only if the plan file parses as well-formed XML; --noout keeps the document
  // itself out of the output.
  const strxtest::ToolResult lint = strxtest::runTool("xmllint --noout " + strxtest::shellQuote(planFile));
  EXPECT_EQ(lint.exitCode, 0);
  const std::string control = controlFolderOf(id);
  // The control folder holds passwords, so only its owner may enter it.
  EXPECT_EQ(modeOf(control), 0700) << control;
  EXPECT_TRUE(fs::exists(control + "/smtppw")) << "SMTP mailing keeps its password";
  EXPECT_TRUE(fs::exists(control + "/localParams"));
  EXPECT_EQ(hgwy::readSmtpPasswordFile(WindowsPathOf(core.getPlanControlFolder(String(id)))), "smtp-pw");
  EXPECT_EQ(core.getPlanLocationAndCredentials(id)->getEncryptionPassword(), "secret");

  const Ziza::PlanList all = core.listPlans();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->getName(), "Docs");
  // The two lookups differ in how they answer an unknown id: tryGetPlan gives an empty result,
  // getPlan throws the planNotFound error.
  EXPECT_TRUE(core.tryGetPlan(String(id)));
  EXPECT_FALSE(core.tryGetPlan(u"nope"));
  EXPECT_EQ(errorText([&] { core.getPlan(u"nope"); }), "Plan not found [lwk:planNotFound]");

  // The same id again would replace that plan and its password.
  EXPECT_EQ(errorText([&] { create(record(id, "Other"), storages + "/other"); }),
            "A plan with the same ID already exists [lwk:planAlreadyExists]");
  // The refusal must come before anything is set up: the second storage folder was never made, and
  // the first plan still has its password.
  EXPECT_FALSE(fs::exists(storages + "/other"));
  EXPECT_EQ(core.getPlanLocationAndCredentials(id)->getEncryptionPassword(), "secret");
  // An empty record is no plan (and gets no id).
  Ziza::CreatePlanRequest empty;
  // The storage URL is filled in so that the plan is what the request lacks.
  empty.setStorageUrl("file:///C:/storages/none");
  EXPECT_NE(errorText([&] { core.createPlanExceptRegisteringWithService(empty); }).find("[lwk:invalidRequestData]"),
            std::string::npos);
  EXPECT_EQ(core.listPlans().size(), 1u);

  // A plan file another process wrote shows after the change is announced.
  P<strx::CBackupPlanDirectory> other(new strx::CBackupPlanDirectory(core.getPlansFolder()));
  // The new name is put on a clone and written through a second directory object on the same
  // folder. The core can therefore learn of it only from the plan file, once it is told to look
  // again.
  P<strx::IBackupPlanBase> copy = core.findPlan(String(id))->clonePlanBase();
  copy->setName(u"Renamed elsewhere");
  other->add(copy.get());
  core.backupPlanDirectoryChanged();
  EXPECT_EQ(core.getPlan(String(id))->getName(), "Renamed elsewhere");
}

TEST_F(PlanOperations, AnUpdateKeepsWhereAndHowThePlanIsStoredAndTakesTheRecordsSourceLogins) {
  const std::string id = create(record("up", "Before"), storages + "/up", true)->getId();
  // Control folder and storage URI are noted before the update, because the point is that both
  // read the same afterwards.
  const std::string control = core.getPlanControlFolder(String(id));
  const std::string location = core.getPlanLocation(id)->getUri();

  // This record has no report settings, although the plan was created with SMTP mailing. That
  // absence is what makes the update remove the smtppw file checked at the end.
  json changed = record(id, "After");
  changed["storageFormat"] = "fileStandard";
  changed["sourceUriLogins"] = {{{"baseUri", "file://nas/share"},
                                 {"loginInfo", {{{"name", "user"}, {"associatedValue", "ann"}}}}}};
  Ziza::Plan update(changed.dump());
  // The id argument and the id inside the record must agree. The mismatch is refused before
  // anything is written, so the plan still carries its old name.
  EXPECT_EQ(errorText([&] { core.updatePlanExceptServiceRegistration("other-id", update); }),
            "Plan ID in plan object does not match specified plan id.");
  EXPECT_EQ(core.getPlan(String(id))->getName(), "Before");

  const std::shared_ptr<Ziza::Plan> result = core.updatePlanExceptServiceRegistration(id, update);
  EXPECT_EQ(result->toJson(), update.toJson()) << "the record as given";
  EXPECT_EQ(core.getPlan(String(id))->getName(), "After");
  EXPECT_EQ(core.getPlanControlFolder(String(id)), control);
  EXPECT_EQ(core.getPlanLocation(id)->getUri(), location);
  const std::shared_ptr<Ziza::BackupLocationAndCredentials> credentials = core.getPlanLocationAndCredentials(id);
  // The update call has no parameter for the encryption password, so the stored one has to survive
  // it.
  EXPECT_EQ(credentials->getEncryptionPassword(), "secret");
  const json logins = json::parse(core.getPlanLogins(id));
  // The plan's logins may include more than the source login given here, so the list is searched
  // for the share rather than compared as a whole.
  std::vector<std::string> uris;
  for (const json& l : logins) uris.push_back(l["baseUri"]);
  EXPECT_NE(std::find(uris.begin(), uris.end(), "file://nas/share"), uris.end()) << logins.dump();
  EXPECT_FALSE(fs::exists(basq::toHostPath(WindowsPathOf(control)) + "/smtppw")) << "no SMTP mailing now";
}

TEST_F(PlanOperations, AStorageIsImportedOnceIntoTheDefaultControlFolder) {
  const std::string storage = storages + "/imp";
  const std::string id = create(record("imp", "Imported"), storage)->getId();
  // The URI has to be fetched before the delete; afterwards the core no longer knows the plan and
  // could not tell where its storage is.
  const basq::CURI uri = core.getCurrentPlanStorageURIById(String(id));
  core.deletePlanExceptServiceRegistration(id, false);
  EXPECT_FALSE(core.tryGetPlan(String(id)));
  ASSERT_TRUE(fs::exists(storage)) << "the data stays";

  EXPECT_EQ(errorText([&] { core.importPlanExceptServiceRegistration(uri, {}, u"wrong", {}); }).empty(), false);
  // The id and name come back from the storage itself, as the call passes neither. That it
  // succeeds also shows the attempt with the wrong password left no plan behind, since an id
  // already listed is refused.
  const std::shared_ptr<Ziza::Plan> imported =
      core.importPlanExceptServiceRegistration(uri, {}, u"secret", sourceLogin("file://nas/share", "ann"));
  EXPECT_EQ(imported->getId(), id);
  EXPECT_EQ(imported->getName(), "Imported");
  const std::string control = core.getPlanControlFolder(String(id));
  // The imported plan's control folder lies two levels below the default parent folder: one folder
  // for the plan, and the control folder within it.
  EXPECT_EQ(WindowsPathOf(control).getParent().getParent().toString(),
            strx::getDefaultUserPlansParentFolder(core.getConfiguration()->getIDForPaths()).toString());
  EXPECT_EQ(core.getPlanLocationAndCredentials(id)->getEncryptionPassword(), "secret");
  EXPECT_EQ(errorText([&] { core.importPlanExceptServiceRegistration(uri, {}, u"secret", {}); }),
            "A plan with the same ID already exists [lwk:planAlreadyExists]");
  EXPECT_EQ(errorText([&] {
              // Importing from a given record follows the same id rule as importing from the
              // storage. In addition the record must bring an id of its own: unlike creation, an
              // import does not make one up.
              core.importPlanFromObjectExceptServiceRegistration(uri, {}, u"secret", Ziza::Plan(record(id, "x").dump()));
            }),
            "A plan with the same ID already exists [lwk:planAlreadyExists]");
  EXPECT_NE(errorText([&] {
              core.importPlanFromObjectExceptServiceRegistration(uri, {}, u"secret", Ziza::Plan(record("", "x").dump()));
            }).find("Plan to import has no ID."),
            std::string::npos);
}

TEST_F(PlanOperations, ADeleteTakesTheDataOnlyWhenAskedAndLeavesForeignFoldersStanding) {
  const std::string kept = storages + "/kept", gone = storages + "/gone";
  const std::string keptId = create(record("kept", "Kept"), kept)->getId();
  const std::string goneId = create(record("gone", "Gone"), gone)->getId();
  const std::string goneControl = controlFolderOf(goneId);

  // Deleting the data fails (the plan names a folder that holds no
  // storage): the plan stays listed, its control folder too.
  const std::string notAStorage = machine.hostFolder("storages/papers/backup");
  strxtest::writeFile(notAStorage + "/paper.txt", "mine");
  const std::string papersControl = machine.hostFolder("ctl-papers");
  P<strx::CBackupPlan> papers =
      coretest::makeFilePlan("papers", "C:\\data", "C:\\storages\\papers", windowsPathOf(papersControl));
  // Adding the plan straight to the directory skips creation, so no storage is set up in the
  // folder.
  core.getPlanDirectory()->add(papers.get());
  EXPECT_NE(errorText([&] { core.deletePlanExceptServiceRegistration("papers", true); }), "no error");
  EXPECT_TRUE(core.tryGetPlan(u"papers"));
  EXPECT_TRUE(fs::exists(notAStorage + "/paper.txt"));
  EXPECT_TRUE(fs::exists(papersControl + "/localParams"));

  // With the flag set, the storage folder goes along with the control folder and the listing. The
  // delete of the other plan below passes false and must leave its storage in place.
  core.deletePlanExceptServiceRegistration(goneId, true);
  EXPECT_FALSE(core.tryGetPlan(String(goneId)));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(goneControl));
  // This core's plan files lie elsewhere than the user's plan folders (the
  // service runs in process): the plan's folder stays, with a warning.
  EXPECT_TRUE(fs::exists(fs::path(goneControl).parent_path()));
  core.deletePlanExceptServiceRegistration(keptId, false);
  EXPECT_TRUE(fs::exists(kept));

  // A plan file that names a folder of the user's own as its control folder:
  // only the plan's passwords and logins leave it.
  const std::string outside = machine.hostFolder("mine");
  strxtest::writeFile(outside + "/thesis.txt", "years of work");
  P<strx::CBackupPlan> foreign =
      coretest::makeFilePlan("foreign", "C:\\data", "C:\\storages", windowsPathOf(outside));
  core.getPlanDirectory()->add(foreign.get());
  // The capture has to be in place before the delete, or the warning it is to find would already
  // have passed.
  basq::CLogCapture log;
  core.deletePlanExceptServiceRegistration("foreign", false);
  EXPECT_FALSE(core.tryGetPlan(u"foreign"));
  EXPECT_TRUE(fs::exists(outside + "/thesis.txt"));
  // The core's own file is gone while thesis.txt beside it stays, so the folder was cleaned file
  // by file and not removed as a whole.
  EXPECT_FALSE(fs::exists(outside + "/localParams"));
  EXPECT_TRUE(log.contains(u"not among the user's plan folders", basq::LogWarning));
}

TEST_F(PlanOperations, AnOldPlanWhoseFolderIsNamedAfterItsIdIsRepairedOnlyOnALocalDrive) {
  const std::string parent = machine.hostFolder("gen26");
  // Only the folder named after the id exists. The plan registers C:\gen26\backup, which is
  // missing, and this pair of conditions is what marks it as repairable.
  fs::create_directories(parent + "/Gen26-Plan");
  machine.hostFolder("ctl-gen26");
  P<strx::CBackupPlan> plan = coretest::makeFilePlan("Gen26-Plan", "C:\\data", "C:\\gen26", "C:\\ctl-gen26");
  core.getPlanDirectory()->add(plan.get());  // its registered folder "backup" does not exist
  basq::CLogCapture log;
  // Asking for the location is what triggers the repair: the answer is C:/gen26/Gen26-Plan instead
  // of the registered C:/gen26/backup.
  EXPECT_EQ(core.getPlanLocation("Gen26-Plan")->getUri(), "file:///C:/gen26/Gen26-Plan");
  EXPECT_TRUE(log.contains(u"Found potential bad Gen26 plan", basq::LogWarning));
  // Makes the core look at the plan files again, so the second answer shows that the repaired
  // location was written and not just worked out for the first caller.
  core.backupPlanDirectoryChanged();
  EXPECT_EQ(core.getPlanLocation("Gen26-Plan")->getUri(), "file:///C:/gen26/Gen26-Plan") << "stored";

  // Both missing, or the registered one there: nothing changes.
  P<strx::CBackupPlan> neither = coretest::makeFilePlan("Neither", "C:\\data", "C:\\gen26", "C:\\ctl-gen26");
  core.getPlanDirectory()->add(neither.get());
  EXPECT_EQ(core.getPlanLocation("Neither")->getUri(), "file:///C:/gen26/backup");
  // From here on "backup" exists for each plan below C:\gen26, so this must stay after the two
  // cases above, which need it missing. For "Other" both folders exist, and the registered one
  // wins.
  fs::create_directories(parent + "/backup");
  fs::create_directories(parent + "/Other");
  P<strx::CBackupPlan> fine = coretest::makeFilePlan("Other", "C:\\data", "C:\\gen26", "C:\\ctl-gen26");
  core.getPlanDirectory()->add(fine.get());
  EXPECT_EQ(core.getPlanLocation("Other")->getUri(), "file:///C:/gen26/backup");

  // A folder named after the id in another letter case is the plan's own:
  // left alone even while missing beside the id's exact spelling.
  fs::create_directories(parent + "/Case-Plan");
  P<strx::CBackupPlan> cased = coretest::makeFilePlan("Case-Plan", "C:\\data", "C:\\gen26", "C:\\ctl-gen26");
  // makeFilePlan would register "backup", so the location is replaced by one that names
  // "case-plan". Only "Case-Plan" was created, which on a case-sensitive host file system leaves
  // the registered spelling missing.
  cased->setLocation(P<strx::IBackupLocation>(
                         new strx::CFileSystemBackupLocation(
                             u"case-plan", strx::CVolumeBasedURI(),
                             basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(String(u"C:\\gen26")), false)))
                         .get());
  core.getPlanDirectory()->add(cased.get());
  EXPECT_EQ(core.getPlanLocation("Case-Plan")->getUri(), "file:///C:/gen26/case-plan");
}

// A plan read back from its storage: the logins its sources need (a share),
// where it was stored, and an update that finds the storage's password
// check file gone.
TEST_F(PlanOperations, APlanInItsStorageTellsItsSourceLoginsAndWhereItWasStored) {
  json plan = record("net", "Net");
  // The share is added beside the local C:\data folder of the record. The local folder needs no
  // login, so exactly one URI is expected below.
  plan["fileBackupParams"]["includes"].push_back(
      {{"fileSet", {{"baseFolderSelector", "\\\\NAS\\Share\\Docs"}, {"recursive", true}}}});
  const std::string id = create(plan, storages + "/net")->getId();
  const basq::CURI uri = core.getCurrentPlanStorageURIById(String(id));

  // Collects the base URIs and checks on the way that each entry has no login info: these lists
  // say where a login is needed, not what it is.
  auto uris = [](const Ziza::UriLoginList& list) {
    std::vector<std::string> out;
    for (const auto& login : list) {
      out.push_back(login.getBaseUri());
      EXPECT_TRUE(login.getLoginInfo().empty()) << out.back();
    }
    return out;
  };
  const std::vector<std::string> share{"file://nas/Share"};
  EXPECT_EQ(uris(core.getNeededPlanSourceLogins(std::make_shared<Ziza::Plan>(plan.dump()))), share);
  EXPECT_EQ(uris(core.getNeededPlanSourceLoginsFromStorage(uri, {}, u"secret")), share);
  const std::shared_ptr<Ziza::Plan> stored = core.loadPlanFromStorage(uri, u"secret", {});
  EXPECT_EQ(stored->getName(), "Net");
  EXPECT_EQ(uris(stored->getSourceUriLogins()), share);
  // The store-time location is the parent folder's URI and the storage folder's name, joined by a
  // comma.
  EXPECT_EQ(core.loadStoreTimeLocationInfoFromPlanInStorage(uri, u"secret", {}), "file:///C:/storages,net");
  EXPECT_NE(errorText([&] { core.loadPlanFromStorage(uri, u"wrong", {}); }), "no error");

  // The storage lost its password check: the update of a standard plan
  // makes it again, and it tells the right password from a wrong one.
  const std::string check = basq::toHostPath(strx::CLocalStorage::getEncryptPasswordCheckFileURI(uri).toFilePath());
  // The removal returns true only if the file was there, so this also proves that creation had
  // written it. The rest of the test means nothing without it, hence the ASSERT.
  ASSERT_TRUE(fs::remove(check)) << check;
  basq::CLogCapture log;
  json changed = plan;
  changed["id"] = id;
  changed["name"] = "Net 2";
  core.updatePlanExceptServiceRegistration(id, Ziza::Plan(changed.dump()));
  EXPECT_TRUE(log.contains(u"Local storage passCheck file does not exist. Creating it.", basq::LogInfo));
  EXPECT_TRUE(fs::exists(check));
  // The plan is read from the storage here, so the new name shows that the update rewrote the
  // stored copy too, not just the local plan file.
  EXPECT_EQ(core.loadPlanFromStorage(uri, u"secret", {})->getName(), "Net 2");
  EXPECT_NE(errorText([&] { core.loadPlanFromStorage(uri, u"wrong", {}); }), "no error");
}

TEST_F(PlanOperations, APlanMadeHereIsRunByTheService) {
  const std::string storage = storages + "/run";
  json plan = record("", "Run");
  plan["encrypted"] = false;
  plan["fileBackupParams"]["reportLevelOfDetail"] = "short";  // the run's record to wait for
  const std::shared_ptr<Ziza::Plan> made = create(plan, storage);
  // Creation left the service out, so the plan is handed over separately, with the storage and
  // control folder the core itself reports for it.
  Ziza::RegisterPlanWithServiceRequest request;
  request.setPlan(*made);
  request.setStorageUrl(core.getPlanLocation(made->getId())->getUri());
  request.setControlFolder(core.getPlanControlFolder(String(made->getId())));
  core.registerPlanWithService(request);
  // Without a finished backup there is nothing to restore, so the test stops here on failure.
  ASSERT_TRUE(coretest::backUpAndWaitForTheReport(core, made->getId()));
  // Restored by the user's tool (the storage has the plan's password,
  // unencrypted as its data is).
  machine.setEnv("STRX_PASSWORD", "secret");
  const std::string restored = machine.hostFolder("restored");
  const strxtest::ToolResult restore = strxtest::runTool(strxtest::shellQuote(coretest::buildDir() +
                                                                              "/tools/strx_restore") +
                                                         " " + strxtest::shellQuote(storage) + " " +
                                                         strxtest::shellQuote(restored));
  ASSERT_EQ(restore.exitCode, 0) << restore.out;
  std::vector<std::string> found;
  // The search goes through the whole tree, so the test does not depend on which folders the tool
  // recreates above the file. The result must be one a.txt with the content the fixture wrote.
  for (const auto& e : fs::recursive_directory_iterator(restored))
    if (e.path().filename() == "a.txt") found.push_back(strxtest::readFile(e.path().string()));
  EXPECT_EQ(found, std::vector<std::string>{"a"});
}

TEST_F(PlanOperations, RecommendedExclusionsLeaveOutTheFixedOnes) {
  // The ids are searched for the fixed rules' names rather than compared, so an id that merely
  // contains one counts as well.
  for (const auto& rule : core.getRecommendedExcludesForNewPlans()) {
    EXPECT_EQ(rule->getId1().find("windows-pagefile.sys"), std::string::npos);
    EXPECT_EQ(rule->getId1().find("windows-SystemVolumeInformation"), std::string::npos);
  }
  EXPECT_EQ(core.getBackupPlanDirectoryPath(), basq::CWindowsPathTraits::toAPIPath(core.getPlansFolder()).toUTF8());
}

}  // namespace

namespace {

TEST_F(PlanOperations, AReportIsDeletedOnlyInsideItsOwnPlansReportsFolder) {
  const std::string mine = create(record("mine", "Mine"), storages + "/mine")->getId();
  json copyRecord = record("copy", "Copy");
  copyRecord["encrypted"] = false;
  copyRecord["fileBackupParams"]["backupSubType"] = "oneToOne";
  const std::string copy = create(copyRecord, storages + "/copy")->getId();
  auto reportsOf = [&](const std::string& id) {
    return strx::getPlanReportsFolder(WindowsPathOf(core.getPlanControlFolder(String(id))));
  };
  // Lays out a report folder with its two files and returns the host path for later checks. The
  // extra file stands for something that is not part of a report.
  auto makeReport = [&](const basq::TPathImpl<basq::CWindowsPathTraits>& folder, bool extra) {
    const std::string host = basq::toHostPath(folder);
    fs::create_directories(host);
    strxtest::writeFile(host + "/report.txt", "r");
    strxtest::writeFile(host + "/summary.txt", "s");
    if (extra) strxtest::writeFile(host + "/notes.txt", "n");
    return host;
  };
  // A report's id is the encoded full path of its folder. The test can therefore build an id for
  // any folder, including ones that are not the plan's.
  auto idOf = [](const basq::TPathImpl<basq::CWindowsPathTraits>& folder) {
    return hgwy::encodeUrlSafeShortId(folder.toString());
  };
  const auto reports = reportsOf(mine);
  // If the reports folder is called R, this is R2\run next to it. Its path begins with the same
  // text as the reports folder, so a check that compares only the beginning of the text would take
  // it for a report inside.
  const auto sibling = reports.getParent() << String(reports.getName() + u"2") << String(u"run");
  const auto others = reportsOf(copy) << String(u"run");
  const std::string siblingHost = makeReport(sibling, false), othersHost = makeReport(others, false);
  const std::string withNotes = makeReport(reports << String(u"run1"), true);
  const std::string plain = makeReport(reports << String(u"run2"), false);

  // The third path also begins with the reports folder but climbs two levels above it, so the ".."
  // parts have to be resolved before the check.
  for (const auto& outside : {sibling, others, reports << String(u"..") << String(u"..")}) {
    EXPECT_EQ(errorText([&] { core.deletePlanReport(String(mine), idOf(outside)); }), "Invalid report id [:-1]")
        << outside.toString().toUTF8();
  }
  EXPECT_TRUE(fs::exists(siblingHost + "/report.txt"));
  EXPECT_TRUE(fs::exists(othersHost + "/report.txt"));
  EXPECT_EQ(errorText([&] { core.deletePlanReport(u"nope", idOf(others)); }), "Plan not found [lwk:planNotFound]");

  // notes.txt keeps this folder standing. In run2 below, nothing is left once the two report files
  // are gone, so there the folder goes too.
  core.deletePlanReport(String(mine), idOf(reports << String(u"run1")));
  EXPECT_FALSE(fs::exists(withNotes + "/report.txt"));
  EXPECT_FALSE(fs::exists(withNotes + "/summary.txt"));
  EXPECT_TRUE(fs::exists(withNotes + "/notes.txt")) << "only the report's files";
  core.deletePlanReport(String(mine), idOf(reports << String(u"run2")));
  EXPECT_FALSE(fs::exists(plain));
  // The same id that was refused under the other plan works under its own: the plan named in the
  // call decides which reports folder counts.
  core.deletePlanReport(String(copy), idOf(others));
  EXPECT_FALSE(fs::exists(othersHost));

  EXPECT_TRUE(core.isVerifyPlanSupported(String(mine)));
  EXPECT_FALSE(core.isVerifyPlanSupported(String(copy))) << "a file copy is not verified";
}

// A plan's update that moves it into another plan's storage is refused and
// leaves that plan's file as it was.
TEST_F(PlanOperations, AnUpdateIntoAnotherPlansStorageIsRefusedAndLeavesItsPlanFile) {
  const std::string a = create(record("", "Plan A"), storages + "/a")->getId();
  const std::string b = create(record("", "Plan B"), storages + "/b")->getId();
  const std::string whereB = core.getPlanLocation(b)->getUri();
  // The clone keeps plan B's id but gets plan A's folder as its location, so the update describes
  // B moving into A's storage.
  P<strx::IBackupPlanBase> moved = core.findPlan(String(b))->clonePlanBase();
  P<strx::CFileSystemBackupLocation> location =
      hgwy::makeFileSystemBackupLocation(basq::CURI(basq::fromHostPath(storages + "/a"), false), false);
  moved->setLocation(location.get());
  // Maps each file's path to its content, so comparing the two maps shows an added or missing file
  // as well as a changed one.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(storages + "/a"))
    if (e.is_regular_file()) before[e.path().string()] = strxtest::readFile(e.path().string());
  P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
  const std::string error = errorText([&] {
    // The update goes to PlanStore directly because the core's own update takes no new location.
    // The store is built and used within one expression, so whatever the getters return lives
    // until the call is over.
    hgwy::PlanStore(core.getPlanDirectory().get(), core.getServiceController().get(), core.getConfiguration().get())
        .updatePlan(location.get(), *moved, *logins, "");
  });
  // The message must name the plan that owns the storage by both name and id, so the user can tell
  // whose backups are in the way.
  EXPECT_NE(error.find("holds the backups of another plan, 'Plan A' (ID " + a + ")"), std::string::npos) << error;
  EXPECT_NE(error.find("[lwk:folderNotEmpty]"), std::string::npos) << error;
  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(storages + "/a"))
    if (e.is_regular_file()) after[e.path().string()] = strxtest::readFile(e.path().string());
  EXPECT_TRUE(after == before) << "plan A's storage changed";
  EXPECT_EQ(core.getPlanLocation(b)->getUri(), whereB) << "B stays where it was";
}

}  // namespace
