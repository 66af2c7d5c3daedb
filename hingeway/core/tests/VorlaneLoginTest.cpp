// The web-account login against a login check of our own: a refused login
// changes nothing; an accepted one reaches the plans that mail through the
// web account and the registry; an empty one signs out.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Registry.h"
#include "hgwy/ApiCore.h"
#include "hgwy/VorlaneLoginManager.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/RemoteChestOwner.h"
#include "strx/SecretFiles.h"
#include "strxtest/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::json;

struct VorlaneLogin : coretest::CoreMachine {
  // The service's account "bob"; it sees the user name with "|" for the
  // first ":".
  strxtest::ServerProcess server{{"python3", "core/tests/check_login_server.py", "vorlane|bob", "Right-pw-1"}};
  const String configuredUrl = strx::CAppConfig::get()->getBackupAPIURL();
  hgwy::ApiCore core;

  VorlaneLogin() {
    strx::CAppConfig::get()->setValueNonPersistent(
        u"backupAPIURL", String::fromUTF8("http://127.0.0.1:" + std::to_string(server.port()) + "/api/"));
    initCore(core, {.ipcSuffix = u"-vorlane", .serviceInProcess = true});
    addPlan(u"A-web-old", strx::backupReportMailWebAccount, u"vorlane:old");
    addPlan(u"B-web-bob", strx::backupReportMailWebAccount, u"vorlane:bob");
    addPlan(u"C-smtp", strx::backupReportMailSMTP, u"");
    addPlan(u"D-none", strx::backupReportMailDisabled, u"");
  }
  ~VorlaneLogin() override { strx::CAppConfig::get()->setValueNonPersistent(u"backupAPIURL", configuredUrl); }

  void addPlan(const String& id, strx::BackupReportMailType type, const String& account) {
    P<strx::CBackupPlan> plan(new strx::CBackupPlan(id));
    plan->setName(id);
    plan->getOptions()->setReportMailType(type);
    plan->getOptions()->setReportMailWebAccountParams(
        strx::CBackupOptionsBase::CReportMailWebAccountParams(account, basq::TPathImpl<basq::CWindowsPathTraits>()));
    core.getPlanDirectory()->add(plan.get());
  }
  // Each plan's id and web-account user name.
  std::vector<std::string> accounts() {
    core.backupPlanDirectoryChanged();
    std::vector<std::string> rows;
    for (const char16_t* id : {u"A-web-old", u"B-web-bob", u"C-smtp", u"D-none"})
      rows.push_back(String(id).toUTF8() + "=" +
                     core.findPlan(id)->getOptionsBase()->getReportMailWebAccountParams().getUserName().toUTF8());
    return rows;
  }
  // The updated plan ids, or the error's text.
  std::string change(const std::string& user, const std::string& password) {
    auto task = core.beginChangeVorlaneLoginAndUpdatePlansExceptServiceCopy(String::fromUTF8(user),
                                                                            String::fromUTF8(password));
    EXPECT_TRUE(coretest::waitUntilFinished(*task));
    if (task->getError()) return std::string("error: ") + task->getError()->what();
    return json::parse(task->getResultJson())["updatedPlanIds"].dump();
  }
  bool registryValueExists() {
    const String key = core.getVorlaneLoginManager()->getRegistryKeyPath();
    return basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveCurrentUser, key) &&
           basq::CRegistryKey(basq::CRegistryKey::hiveCurrentUser, key).hasValue(u"RemoteAccountUserName");
  }
};

TEST_F(VorlaneLogin, ARefusedLoginChangesNothingAndAnAcceptedOneReachesPlansAndRegistry) {
  const std::vector<std::string> before = {"A-web-old=vorlane:old", "B-web-bob=vorlane:bob", "C-smtp=", "D-none="};
  EXPECT_EQ(core.getVorlaneLoginUser(), "");
  EXPECT_TRUE(core.getVorlaneLoginManager()->getStoredProfilePath().isEmpty());

  EXPECT_EQ(change("bob", "wrong"), "error: Invalid login [lwk:invalidLogin]");
  EXPECT_EQ(accounts(), before);
  EXPECT_FALSE(registryValueExists());
  EXPECT_EQ(server.readLine(20000), R"({"path": "/api/check-login", "user": "vorlane|bob"})");

  EXPECT_EQ(change("bob", "Right-pw-1"), R"(["A-web-old"])") << "B uses the login already; C and D do not mail through it";
  EXPECT_EQ(accounts(),
            (std::vector<std::string>{"A-web-old=vorlane:bob", "B-web-bob=vorlane:bob", "C-smtp=", "D-none="}));
  EXPECT_EQ(core.getVorlaneLoginUser(), "bob");
  const auto profile = core.getVorlaneLoginManager()->getStoredProfilePath();
  EXPECT_EQ(profile.getName(), u"vorlane%3Abob");
  EXPECT_EQ(core.findPlan(u"A-web-old")->getOptionsBase()->getReportMailWebAccountParams().getUserProfilePath().toString(),
            profile.toString());
  // The password is kept in the profile, never as plain text.
  const std::string secret = strxtest::readFile(basq::toHostPath(strx::getRemoteAccountPasswordFilePath(profile)));
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(secret.find("Right-pw-1"), std::string::npos);
  basq::TCryptBuffer<char> stored;
  strx::loadPasswordFromFile(stored, strx::getRemoteAccountPasswordFilePath(profile));
  EXPECT_EQ(std::string(stored.getData(), stored.getUsed()), "Right-pw-1");

  // Signing out: no check, both web-account plans lose the account.
  EXPECT_EQ(change("", ""), R"(["A-web-old","B-web-bob"])");
  EXPECT_EQ(accounts(), (std::vector<std::string>{"A-web-old=", "B-web-bob=", "C-smtp=", "D-none="}));
  EXPECT_TRUE(registryValueExists());
  EXPECT_EQ(core.getVorlaneLoginUser(), "");
}

// Plans created and changed here mail through the stored web account, never
// through one their record names.
TEST_F(VorlaneLogin, CreatedAndChangedPlansTakeTheStoredWebAccountNotTheRecords) {
  const std::string storages = machine.hostFolder("storages");
  strxtest::writeFile(machine.hostFolder("data") + "/a.txt", "a");
  auto record = [](const std::string& id, const std::string& sendType) {
    json r = {{"name", "Web " + id},
              {"planType", "file"},
              {"storageFormat", "fileStandard"},
              {"fileBackupParams",
               {{"backupSubType", "standard"},
                {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}, {"recursive", true}}}}}}}},
              {"reportSendType", sendType},
              {"reportSendParams", {{"webAccount", {{"userName", "vorlane:mallory"}, {"userProfilePath", "C:\\evil"}}},
                                    {"smtp", {{"host", "mail.example.org"}, {"connectionType", "ssl"}}}}}};
    if (!id.empty()) r["id"] = id;
    return Ziza::Plan(r.dump());
  };
  auto create = [&](const std::string& id, const std::string& sendType) {
    Ziza::CreatePlanRequest request;
    request.setPlan(record(id, sendType));
    request.setStorageUrl(basq::CURI(basq::fromHostPath(storages + "/" + id), false).toString(false).toUTF8());
    return core.createPlanExceptRegisteringWithService(request);
  };
  // The stored account of a plan, as the plan file has it.
  auto stored = [&](const std::string& id) {
    core.backupPlanDirectoryChanged();
    const P<strx::IBackupPlanBase> plan = core.findPlan(String::fromUTF8(id));
    const auto& web = plan->getOptionsBase()->getReportMailWebAccountParams();
    return web.getUserName().toUTF8() + "|" + web.getUserProfilePath().toString().toUTF8();
  };

  // Signed out: a web-account plan mails through no account.
  EXPECT_EQ(create("out", "webAccount")->getReportSendParams().getWebAccount().getUserName(), "");
  EXPECT_EQ(stored("out"), "|");

  ASSERT_EQ(change("bob", "Right-pw-1"), R"(["A-web-old","out"])");
  const std::string bob = "vorlane:bob|" + core.getVorlaneLoginManager()->getStoredProfilePath().toString().toUTF8();
  EXPECT_EQ(create("in", "webAccount")->getReportSendParams().getWebAccount().getUserName(), "vorlane:bob");
  EXPECT_EQ(stored("in"), bob);
  // A plan that mails otherwise is given no web account.
  create("mail", "smtp");
  EXPECT_EQ(stored("mail"), "|");

  // A change of a plan that had none, and of one that has it: the record's
  // account is ignored either way.
  for (const char* id : {"mail", "in"}) {
    SCOPED_TRACE(id);
    core.updatePlanExceptServiceRegistration(id, record(id, "webAccount"));
    EXPECT_EQ(stored(id), bob);
  }
}

TEST_F(VorlaneLogin, AStoredValueWithoutThePrefixIsTheUserNameWhole) {
  strxtest::CTestMachine::setRegistryString(basq::CRegistryKey::hiveCurrentUser,
                                            core.getVorlaneLoginManager()->getRegistryKeyPath(),
                                            u"RemoteAccountUserName", u"plain:name");
  EXPECT_EQ(core.getVorlaneLoginUser(), "plain:name");
  EXPECT_EQ(core.getVorlaneLoginManager()->getStoredAccountName(), u"vorlane:plain:name");
}

TEST_F(VorlaneLogin, AProfileFolderNeverLeavesTheAccountsFolder) {
  P<strx::CRemoteAccount> account = core.getVorlaneLoginManager()->makeRemoteAccount(u"vorlane:../..\\x/y");
  const auto profile = account->getUserProfilePath();
  EXPECT_EQ(profile.getName(), u"vorlane%3A%2E%2E%2F%2E%2E%5Cx%2Fy");
  EXPECT_EQ(profile.getParent().getName(), u"users");
  EXPECT_TRUE(fs::is_directory(basq::toHostPath(profile)));
}

}  // namespace
