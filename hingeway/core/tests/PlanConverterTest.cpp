// Plans between API records and engine plans, both ways, and the
// application roots of smart rules.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/FixedDefaultExclusions.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/SmartRuleRoots.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/ImageBackupOptions.h"
#include "strx/ImageBackupPlan.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFolder.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::json;

Ziza::Plan planFrom(const json& j) { return Ziza::Plan(j.dump()); }

json filePlan(const std::string& subType, const std::string& format, bool compressed, bool encrypted) {
  return {{"id", "p1"},
          {"name", "Docs"},
          {"planType", "file"},
          {"storageFormat", format},
          {"compressed", compressed},
          {"encrypted", encrypted},
          {"fileBackupParams", {{"backupSubType", subType}}}};
}

strx::IBackupPlan& asFile(const P<strx::IBackupPlanBase>& plan) { return dynamic_cast<strx::IBackupPlan&>(*plan); }
strx::CImageBackupPlan& asImage(const P<strx::IBackupPlanBase>& plan) {
  return dynamic_cast<strx::CImageBackupPlan&>(*plan);
}

std::vector<P<strx::CRule>> rulesOf(const strx::IBackupRules& rules) {
  std::vector<P<strx::CRule>> all;
  for (P<basq::ITEnum<P<strx::CRule>>> e = rules.getIEnum(); e->hasMore();) all.push_back(e->next());
  return all;
}

struct PlanConversion : coretest::CoreMachine {};

TEST_F(PlanConversion, FormatsCompressionAndEncryptionOfFilePlansRoundTrip) {
  struct Case {
    const char *subType, *format;
    bool compressed, encrypted;
    strx::BackupFormat engineFormat;
    strx::CompressID compress;
    strx::CipherID cipher;
    const char* readFormat;
    bool readCompressed;
  } cases[] = {
      {"oneToOne", "unspecified", false, false, strx::backupFormatFileCopy, strx::compressNull, strx::cipherNull,
       "fileCopy", false},
      {"oneToOne", "unspecified", true, false, strx::backupFormatFileZIP, strx::compressZLib, strx::cipherNull,
       "fileZip", true},
      {"oneToOne", "unspecified", false, true, strx::backupFormatFileZIP, strx::compressNull, strx::cipherAES256CTR,
       "fileZip", false},
      {"standard", "unspecified", true, true, strx::backupFormatStandard, strx::compressZLib, strx::cipherAES256CBC,
       "fileStandard", true},
      {"standard", "unspecified", false, false, strx::backupFormatStandard, strx::compressNull, strx::cipherNull,
       "fileStandard", false},
      // A file copy is never compressed, whatever its options say.
      {"oneToOne", "fileCopy", true, false, strx::backupFormatFileCopy, strx::compressZLib, strx::cipherNull,
       "fileCopy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subType) + " " + c.format + " " + std::to_string(c.compressed) +
                 std::to_string(c.encrypted));
    P<strx::IBackupPlanBase> engine =
        hgwy::toEnginePlan(planFrom(filePlan(c.subType, c.format, c.compressed, c.encrypted)), u"file", u"");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->getBackupFormat(), c.engineFormat);
    EXPECT_EQ(asFile(engine).getOptions()->getCompressID(), c.compress);
    EXPECT_EQ(asFile(engine).getOptions()->getCipherID(), c.cipher);
    const std::shared_ptr<Ziza::Plan> back = hgwy::toApiPlan(engine.get(), {});
    EXPECT_EQ(back->getStorageFormat().getValue(), c.readFormat);
    EXPECT_EQ(back->isCompressed(), c.readCompressed);
    EXPECT_EQ(back->isEncrypted(), c.encrypted);
    EXPECT_EQ(back->getPlanType().getValue(), "file");
    EXPECT_EQ(back->getFileBackupParams().getBackupSubType().getValue(), c.subType);
  }
}

TEST_F(PlanConversion, ImagePlansTakeTheirFormatFromTheStorageSchemeAndKeepTheirVersioning) {
  struct Case {
    const char* scheme;
    bool encrypted;
    int incrementals;
    strx::BackupFormat format;
    const char* readFormat;
  } cases[] = {
      {"file", false, 5, strx::backupFormatImage, "imageVmdk"},
      {"file", true, -1, strx::backupFormatImageVDKE, "imageVdke"},
      {"smb", true, 0, strx::backupFormatImageGrist, "imageGrist"},
      {"dropbox", false, -1, strx::backupFormatImageGrist, "imageGrist"},
  };
  const std::string volume = "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-000000000001}\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + std::to_string(c.encrypted));
    const json record = {{"id", "img"},
                         {"planType", "image"},
                         {"storageFormat", "unspecified"},
                         {"compressed", true},
                         {"encrypted", c.encrypted},
                         {"imageBackupParams",
                          {{"sourceVolumeIds", {volume}},
                           {"versionsToKeep", 3},
                           {"incrementalVersionsBetweenFull", c.incrementals}}}};
    P<strx::IBackupPlanBase> engine = hgwy::toEnginePlan(planFrom(record), String(c.scheme), u"");
    EXPECT_EQ(engine->getBackupFormat(), c.format);
    EXPECT_TRUE(asImage(engine).getOptions()->getCompressNewFullRevisions());
    const std::shared_ptr<Ziza::Plan> back = hgwy::toApiPlan(engine.get(), {});
    EXPECT_EQ(back->getStorageFormat().getValue(), c.readFormat);
    EXPECT_EQ(back->getPlanType().getValue(), "image");
    EXPECT_EQ(back->isEncrypted(), c.format == strx::backupFormatImageVDKE) << "only the format says it";
    EXPECT_TRUE(back->isCompressed());
    EXPECT_EQ(back->getImageBackupParams().getIncrementalVersionsBetweenFull(), c.incrementals);
    EXPECT_EQ(back->getImageBackupParams().getVersionsToKeep(), 3);
    ASSERT_EQ(back->getImageBackupParams().getSourceVolumeIds().size(), 1u);
    EXPECT_EQ(back->getImageBackupParams().getSourceVolumeIds()[0], volume);
  }
}

TEST_F(PlanConversion, EveryFieldOfARecordSurvivesTheEngineAndBack) {
  json record = filePlan("standard", "fileStandard", true, false);
  record["appLangId"] = "de";
  record["maxReports"] = 7;
  record["reportSendType"] = "smtp";
  record["reportSendParams"] = {{"webAccount", {{"userName", "ann"}, {"userProfilePath", "C:\\Users\\ann"}}},
                                {"smtp",
                                 {{"host", "mail.example.org"},
                                  {"port", 587},
                                  {"connectionType", "starttls"},
                                  {"loginName", "ann"},
                                  {"password", "smtp-secret"},
                                  {"senderEmailAddress", "ann@example.org"},
                                  {"recipientEmailAddresses", {"b@example.org", "c@example.org"}}}}};
  record["shutdownAfterBackup"] = true;
  record["skipMissedBackups"] = true;
  record["sleepManagement"] = "prevent";
  record["verifyAfterBackup"] = true;
  record["realtimeBackupEnabled"] = true;
  record["realtimeBackupParams"] = {{"sendBackupReports", true}};
  record["startOnDriveConnect"] = false;
  record["startOnDriveConnectParams"] = {{"shutdownAfterBackupAllowed", true}};
  record["schedule"] = {{"enableTime", "2024-03-05T06:07:08.250Z"},
                        {"entries",
                         {{{"entryType", "weekly"}, {"hour", 6}, {"minute", 30}, {"second", 5}, {"stepSize", 2}},
                          {{"entryType", "weekly"}, {"hour", 7}, {"weeklyParams", {{"weekDay", "sunday"}}}},
                          {{"entryType", "monthly"},
                           {"hour", 1},
                           {"monthlyParams", {{"dayOfMonth", 31}}},
                           {"weeklyParams", {{"weekDay", "friday"}}}}}}};
  record["fileBackupParams"]["reportLevelOfDetail"] = "full";
  record["fileBackupParams"]["dataRetentionSeconds"] = -5;
  record["fileBackupParams"]["includes"] = {
      {{"id1", "mine"}, {"fileSet", {{"baseFolderSelector", "C:\\Data"}, {"recursive", true}}}}};
  record["fileBackupParams"]["excludes"] = {
      {{"id1", "tmp"}, {"id2", "tmp2"}, {"fileSet", {{"baseFolderSelector", "C:\\Data\\tmp"}, {"namePattern", "*.tmp"}}}}};
  record["fileBackupParams"]["smartRules"] = {{{"smartRuleType", "userDocumentsFolder"}}};

  P<strx::IBackupPlanBase> engine = hgwy::toEnginePlan(planFrom(record), u"file", u"C:\\control");
  strx::IBackupPlan& file = asFile(engine);
  const strx::CBackupOptions& options = *file.getOptions();
  EXPECT_EQ(file.getControlFolder(), String(u"C:\\control"));
  EXPECT_EQ(options.getReportMailSMTPParams().getHost(), String(u"mail.example.org"));
  EXPECT_FALSE(options.getAutoShutDownAfterDriveConnectedBackup()) << "no drive-connect start, no shutdown after it";
  EXPECT_EQ(options.getDataRetentionPeriod(true).toMicros(), 0) << "below one second is none";
  ASSERT_EQ(file.getSchedule()->getEntries().size(), 3u);
  EXPECT_EQ(file.getSchedule()->getEntries().get(0).getWeekDay(), basq::CTimeFields::none);
  EXPECT_EQ(file.getSchedule()->getEntries().get(2).getWeekDay(), basq::CTimeFields::friday);

  // The rules: the user's, the smart rule at the end; the user's exclusion,
  // then every fixed default exclusion.
  const std::vector<P<strx::CRule>> inclusions = rulesOf(*file.getInclusionRules());
  ASSERT_EQ(inclusions.size(), 2u);
  EXPECT_EQ(inclusions[0]->getFileSet()->getNamePattern(), String(u"*")) << "an empty pattern is every name";
  EXPECT_EQ(inclusions[1]->getID1(), strx::CBackupRulesBuilder::getInclusionUserDocumentsFolderId());
  const std::vector<P<strx::CRule>> exclusions = rulesOf(*file.getExclusionRules());
  ASSERT_GT(exclusions.size(), 1u);
  EXPECT_EQ(exclusions[0]->getID2(), String(u"tmp2"));
  for (size_t i = 1; i < exclusions.size(); ++i)
    EXPECT_TRUE(hgwy::FixedDefaultExclusionManager::isFixedDefaultExclusionRule(*exclusions[i]));

  const std::shared_ptr<Ziza::Plan> back = hgwy::toApiPlan(engine.get(), {});
  json expected = record;
  expected["reportSendParams"]["smtp"]["password"] = "";  // never in the engine plan
  expected["reportSendParams"]["webAccount"] = nullptr;    // only the parameters of the type in use
  expected["schedule"]["entries"][2].erase("weeklyParams");  // a monthly entry has no week day
  expected["startOnDriveConnectParams"] = nullptr;  // false, as without a drive-connect start
  expected["fileBackupParams"]["dataRetentionSeconds"] = 0;
  expected["fileBackupParams"]["includes"][0]["fileSet"]["namePattern"] = "*";
  const json got = json::parse(back->toJson().dump());
  for (const char* key : {"id", "name", "appLangId", "maxReports", "reportSendType", "reportSendParams",
                          "shutdownAfterBackup", "skipMissedBackups", "sleepManagement", "verifyAfterBackup",
                          "realtimeBackupEnabled", "realtimeBackupParams", "startOnDriveConnect",
                          "startOnDriveConnectParams"})
    EXPECT_EQ(got[key], expected[key]) << key;
  const json& params = got["fileBackupParams"];
  EXPECT_EQ(params["reportLevelOfDetail"], "full");
  EXPECT_EQ(params["dataRetentionSeconds"], 0);
  EXPECT_EQ(params["includes"][0]["fileSet"], expected["fileBackupParams"]["includes"][0]["fileSet"]);
  EXPECT_EQ(params["includes"].size(), 1u) << "the smart rule is no include";
  EXPECT_EQ(params["smartRules"], expected["fileBackupParams"]["smartRules"]);
  ASSERT_EQ(params["excludes"].size(), 1u) << "fixed default exclusions are not shown";
  EXPECT_EQ(params["excludes"][0]["id2"], "tmp2");

  const json& schedule = got["schedule"];
  EXPECT_EQ(schedule["entries"][0]["weeklyParams"], nullptr) << "a weekly entry without a day";
  EXPECT_EQ(schedule["entries"][1]["weeklyParams"]["weekDay"], "sunday");
  EXPECT_EQ(schedule["entries"][2]["monthlyParams"]["dayOfMonth"], 31);
  EXPECT_EQ(schedule["entries"][2]["weeklyParams"], nullptr);
  EXPECT_EQ(schedule["entries"][0]["stepSize"], 2);
  // The enable time, in the local zone with its offset, is the same instant
  // for python3.
  const std::string enableTime = schedule["enableTime"];
  const strxtest::ToolResult python = strxtest::runTool(
      "python3 -c \"import datetime,sys; print(datetime.datetime.fromisoformat(sys.argv[1]).timestamp())\" " +
      strxtest::shellQuote(enableTime));
  ASSERT_EQ(python.exitCode, 0) << enableTime;
  EXPECT_EQ(python.out, "1709618828.25\n") << enableTime;

  // Converted again, the fixed exclusions come back once, not twice.
  P<strx::IBackupPlanBase> again = hgwy::toEnginePlan(*back, u"file", u"");
  EXPECT_EQ(rulesOf(*asFile(again).getExclusionRules()).size(), exclusions.size());
}

TEST_F(PlanConversion, ARetentionOfOnePointNineSecondsReadsAsOne) {
  P<strx::IBackupPlanBase> engine = hgwy::toEnginePlan(planFrom(filePlan("standard", "unspecified", false, false)),
                                                       u"file", u"");
  asFile(engine).getOptions()->setDataRetentionPeriod(basq::CTimeSpan::fromMicros(1999999));
  EXPECT_EQ(hgwy::toApiPlan(engine.get(), {})->getFileBackupParams().getDataRetentionSeconds(), 1);
  engine->setSchedule(nullptr);
  EXPECT_EQ(hgwy::toApiPlan(engine.get(), {})->getSchedule().toJson(), Ziza::Schedule().toJson());
}

TEST_F(PlanConversion, RecordsOutsideTheTablesAreRefusedWithTheirValue) {
  auto error = [](const json& record, const char* scheme = "file") {
    return coretest::errorText([&] { hgwy::toEnginePlan(planFrom(record), String(scheme), u""); });
  };
  json image = {{"id", "i"}, {"planType", "image"}};
  json badSleep = filePlan("standard", "unspecified", false, false);
  badSleep["sleepManagement"] = "never";
  json badDay = filePlan("standard", "unspecified", false, false);
  badDay["schedule"] = {{"entries", {{{"entryType", "weekly"}, {"weeklyParams", {{"weekDay", "Monday"}}}}}}};
  json badSmart = filePlan("standard", "unspecified", false, false);
  badSmart["fileBackupParams"]["smartRules"] = {{{"smartRuleType", "opera"}}};
  const std::pair<json, std::string> cases[] = {
      {filePlan("standard", "", false, false),
       "storageFormat should not be null. Use 'unspecified' instead [lwk:invalidRequestData]"},
      {image, "Cannot convert null BackupStorageFormat to strx::BackupFormat"},
      {json{{"id", "x"}, {"planType", "tape"}}, "Unknown BackupPlanType value: tape"},
      {json{{"id", "x"}}, "Unknown BackupPlanType value: "},
      {filePlan("standard", "fileTar", false, false), "Unknown BackupStorageFormat value: fileTar"},
      {badSleep, "Unknown SystemSleepManagement value: never"},
      {badDay, "Unknown ScheduleWeekDay value: Monday"},
  };
  for (const auto& [record, message] : cases) EXPECT_EQ(error(record), message) << record.dump();
  EXPECT_NE(error(badSmart).find("Internal error: cannot convert unexpected smart rule type: opera"),
            std::string::npos);

  // An empty record is no plan; where a plan must be made it is refused.
  EXPECT_FALSE(hgwy::toEnginePlan(Ziza::Plan(), u"file", u""));
  EXPECT_FALSE(hgwy::toEnginePlan(Ziza::Plan("{}"), u"file", u""));
  EXPECT_NE(coretest::errorText([] { hgwy::toEnginePlanForStorageUrl(Ziza::Plan(), "file:///C:/b", u""); })
                .find("[lwk:invalidRequestData]"),
            std::string::npos);
  EXPECT_FALSE(hgwy::toApiPlan(nullptr, {}));
}

TEST_F(PlanConversion, LoginsCrossAsOneUriPerSelectorAndTheStorageLoginComesLast) {
  Ziza::UriLoginList sources;
  Ziza::UriLogin share;
  share.setBaseUri("file://nas/share");
  Ziza::NameValuePair user, password;
  user.setName("user");
  user.setAssociatedValue("ann");
  password.setName("password");
  password.setAssociatedValue("pw");
  Ziza::NameValuePairList info;
  info.AddLast(user);
  info.AddLast(password);
  share.setLoginInfo(info);
  sources.AddLast(share);

  P<basq::CFileSystemLoginManager> manager = hgwy::makePlanLoginManager(
      basq::CURI("webdav://dav.example.org:8443/backups"), basq::CProps{{u"user", u"bob"}}, sources);
  const Ziza::UriLoginList logins = hgwy::toApiUriLogins(*manager);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].getBaseUri(), "file://nas/share");
  EXPECT_EQ(logins[0].getLoginInfo().size(), 2u);
  EXPECT_EQ(logins[0].getLoginInfo()[1].getAssociatedValue(), "pw");
  EXPECT_EQ(logins[1].getBaseUri(), "webdav://dav.example.org:8443/backups");
  EXPECT_EQ(logins[1].getLoginInfo()[0].getAssociatedValue(), "bob");

  basq::CProps found;
  ASSERT_TRUE(manager->getLoginInfo(basq::CURI("file://nas/share/sub/x"), found));
  EXPECT_EQ(found.get(u"password"), String(u"pw"));
  EXPECT_TRUE(hgwy::toApiUriLogins(*hgwy::makePlanLoginManager(basq::CURI("file:///C:/b"), basq::CProps(), {})).size() ==
              0u)
      << "no storage login, no entry";
}

// --- application roots of smart rules

struct SmartRuleRoots : coretest::CoreMachine {
  fs::path roaming = machine.hostFolder("roaming");
  SmartRuleRoots() {
    machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") + "\n[csidl]\n26=" +
                                     roaming.string() + "\n28=" + machine.hostFolder("local") + "\n");
  }
  static P<strx::CBackupRules> including(std::initializer_list<String> firstIds, const String& secondId = String()) {
    P<strx::CBackupRules> rules(new strx::CBackupRules());
    for (const String& id : firstIds) {
      P<strx::CRule> rule = strx::CBackupRulesBuilder::newInclusionFirefox();
      rule->setID1(id);
      rules->add(rule.get());
    }
    if (!secondId.empty()) {
      P<strx::CRule> rule = strx::CBackupRulesBuilder::newInclusionFirefox();
      rule->setID1(u"user-rule");
      rule->setID2(secondId);
      rules->add(rule.get());
    }
    return rules;
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    strxtest::writeFile(p.string(), "x");
  }
};

TEST_F(SmartRuleRoots, OnlyIncludedApplicationsGetARootAndMissingDataIsAWarning) {
  using Builder = strx::CBackupRulesBuilder;
  const String warning = u"No source data found for smart rule 'Firefox'.";
  {
    strx::CSmartRuleInfos infos;
    basq::CLogCapture log;
    hgwy::addSmartRuleVirtualRoots(infos, *including({Builder::getInclusionUserDocumentsFolderId()}));
    EXPECT_FALSE(infos.getFirefoxVirtualRootFactory());
    EXPECT_FALSE(infos.getOutlookVirtualRootFactory());
    EXPECT_FALSE(log.contains(u"No source data found"));
  }
  // A profile with folders only, no file inside a first-level folder.
  fs::create_directories(roaming / "Mozilla" / "Firefox" / "Profiles" / "abc.default" / "cache");
  {
    strx::CSmartRuleInfos infos;
    basq::CLogCapture log;
    hgwy::addSmartRuleVirtualRoots(infos, *including({}, Builder::getInclusionFirefoxId()));
    EXPECT_TRUE(infos.getFirefoxVirtualRootFactory()) << "the root is made all the same; a second id counts";
    EXPECT_TRUE(log.contains(warning, basq::LogWarning));
  }
  touch(roaming / "Mozilla" / "Firefox" / "profiles.ini");
  touch(roaming / "Mozilla" / "Firefox" / "Profiles" / "places.sqlite");
  {
    strx::CSmartRuleInfos infos;
    basq::CLogCapture log;
    hgwy::addSmartRuleVirtualRoots(infos, *including({Builder::getInclusionFirefoxId()}));
    EXPECT_TRUE(infos.getFirefoxVirtualRootFactory());
    EXPECT_FALSE(log.contains(warning)) << "a file directly inside a folder of the root";
  }
  {
    strx::CSmartRuleInfos infos;
    basq::CLogCapture log;
    hgwy::addSmartRuleVirtualRoots(infos, *including({Builder::getInclusionWindowsContactsId(),
                                                      Builder::getInclusionFavoritesId(),
                                                      Builder::getInclusionOutlookId()}));
    EXPECT_TRUE(infos.getWindowsContactsVirtualRootFactory());
    EXPECT_TRUE(infos.getFavoritesVirtualRootFactory());
    EXPECT_TRUE(infos.getOutlookVirtualRootFactory());
    EXPECT_FALSE(log.contains(u"'Windows Contacts'"));
    EXPECT_FALSE(log.contains(u"'Favorites'"));
    EXPECT_TRUE(log.contains(u"No source data found for smart rule 'Outlook'.")) << "no mail profile here";
  }
}

TEST_F(SmartRuleRoots, OutlookOfflineCachesAreTakenOutOfEveryProfile) {
  P<strx::IBackupFileSystem> real(new strx::CBackupFileSystem(nullptr, nullptr));
  const fs::path mail = machine.hostFolder("mail");
  for (const char* name : {"a.OST", "b.ost", "c.pst", "d.nst"}) touch(mail / name);
  const std::string windows = coretest::CoreMachine::windowsPathOf(mail.string());
  auto outlookRoot = [&](std::initializer_list<const char*> files) {
    P<strx::CVirtualFolder> root(new strx::CVirtualFolder(strx::CBackupPath(String(u"|$outlook|/"))));
    P<strx::CVirtualFolder> profile = root->newFolder(u"Outlook");
    for (const char* f : files)
      profile->newFile(String(f), real.get(), strx::CBackupPath(String(windows + "\\" + f)));
    return root;
  };
  P<strx::CVirtualFolder> offlineOnly = outlookRoot({"a.OST", "b.ost", "d.nst"});
  basq::CLogCapture log;
  EXPECT_FALSE(hgwy::removeOutlookOfflineCaches(*offlineOnly));
  EXPECT_TRUE(log.contains(u"Found Outlook data file: a.ost"));
  P<strx::CVirtualFileObject> profile = offlineOnly->findChild(u"Outlook");
  ASSERT_TRUE(profile);
  std::vector<std::string> left;
  for (const P<strx::CVirtualFileObject>& f : profile->listChildren()) left.push_back(f->getBackupName().toUTF8());
  EXPECT_EQ(left, std::vector<std::string>{"d.nst"});

  EXPECT_TRUE(hgwy::removeOutlookOfflineCaches(*outlookRoot({"b.ost", "c.pst"})));
}

}  // namespace
