// The rules every record shares: how a value of each field type is read,
// the null rule of toJson, the text form against python3's, and list
// elements each read on their own.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "hgwy/Plan.h"
#include "ModelTestSupport.h"

namespace {

using hgwytest::errorText;
using hgwytest::textOf;

const std::string kNumberGivenString = "[json.exception.type_error.302] type must be number, but is string";

// The field after reading the value given as text into it, written back as
// the field writes itself; or the error text.
template <class T>
std::string readInto(T field, const std::string& valueText) {
  const std::string error =
      errorText([&] { Ziza::detail::Codec<T>::read(Ziza::parseJsonText(valueText), field); });
  if (error != "(no error)") return error;
  return Ziza::toJsonText(Ziza::detail::Codec<T>::write(field));
}

struct ReadCase {
  const char* type;
  std::string value;
  std::string expected;  // the field written back, or the error text
};

TEST(RecordFieldReading, FollowsTheRuleOfEachType) {
  Ziza::NameValuePair oldPair;
  oldPair.setName("old");
  const std::map<std::string, std::function<std::string(const std::string&)>> readers = {
      {"text", [](const std::string& v) { return readInto<std::string>("old", v); }},
      {"int32", [](const std::string& v) { return readInto<std::int32_t>(41, v); }},
      {"int64", [](const std::string& v) { return readInto<std::int64_t>(41, v); }},
      {"double", [](const std::string& v) { return readInto<double>(0.5, v); }},
      {"bool", [](const std::string& v) { return readInto<bool>(true, v); }},
      {"enum", [](const std::string& v) { return readInto(Ziza::BackupPlanType("old"), v); }},
      {"record", [](const std::string& v) { return readInto(Ziza::ScheduleWeeklyParams(), v); }},
      {"texts", [](const std::string& v) { return readInto(Ziza::StringList{"old"}, v); }},
      {"records", [&](const std::string& v) { return readInto(Ziza::NameValuePairList{oldPair}, v); }},
  };
  const ReadCase cases[] = {
      {"text", "null", "\"old\""},
      {"text", "\"new\"", "\"new\""},
      {"text", "\"\"", "\"\""},
      {"text", "5", "[json.exception.type_error.302] type must be string, but is number"},
      {"text", "true", "[json.exception.type_error.302] type must be string, but is boolean"},
      {"text", "[\"a\"]", "[json.exception.type_error.302] type must be string, but is array"},
      {"text", "{}", "[json.exception.type_error.302] type must be string, but is object"},

      {"int32", "null", "41"},
      {"int32", "2.9", "2"},
      {"int32", "-2.9", "-2"},
      {"int32", "25.0", "25"},
      {"int32", "true", "1"},
      {"int32", "false", "0"},
      {"int32", "-1", "-1"},
      {"int32", "4294967297", "1"},  // the low 32 bits
      {"int32", "18446744073709551615", "-1"},
      {"int32", "2147483648.5", "-2147483648"},
      // Beyond the 64-bit range: to its bound, then the low 32 bits.
      {"int32", "1e20", "-1"},
      {"int32", "-1e20", "0"},
      {"int32", "\"7\"", kNumberGivenString},
      {"int32", "[1]", "[json.exception.type_error.302] type must be number, but is array"},
      {"int32", "{\"a\":1}", "[json.exception.type_error.302] type must be number, but is object"},

      {"int64", "null", "0"},
      {"int64", "-12", "-12"},
      {"int64", "7.9", "7"},
      {"int64", "-7.9", "-7"},
      {"int64", "1e20", "1"},  // the digits before "e" of "1e+20"
      {"int64", "1.5e-7", "1"},
      {"int64", "9223372036854775808", "9223372036854775807"},  // 2^63 saturates
      {"int64", "18446744073709551615", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "\"7\"", "0"},
      {"int64", "true", "0"},
      {"int64", "[5]", "0"},
      {"int64", "{\"a\":5}", "0"},

      {"double", "null", "0.5"},
      {"double", "3", "3.0"},
      {"double", "-3", "-3.0"},
      {"double", "2.25", "2.25"},
      {"double", "18446744073709551615", "1.8446744073709552e+19"},
      {"double", "true", "[json.exception.type_error.302] type must be number, but is boolean"},
      {"double", "\"1\"", kNumberGivenString},

      {"bool", "null", "true"},
      {"bool", "false", "false"},
      {"bool", "1", "[json.exception.type_error.302] type must be boolean, but is number"},
      {"bool", "\"true\"", "[json.exception.type_error.302] type must be boolean, but is string"},

      {"enum", "null", "null"},  // a present null clears it
      {"enum", "\"image\"", "\"image\""},
      {"enum", "\"a new kind\"", "\"a new kind\""},
      {"enum", "5", "[json.exception.type_error.302] type must be string, but is number"},
      {"enum", "[\"image\"]", "[json.exception.type_error.302] type must be string, but is array"},

      {"record", "null", "null"},  // unchanged, flag still clear
      {"record", "{}", "{\"weekDay\":null}"},
      {"record", "5", "{\"weekDay\":null}"},  // flagged, nothing read
      {"record", "{\"weekDay\":\"monday\",\"other\":1}", "{\"weekDay\":\"monday\"}"},
      {"record", "{\"weekDay\":5}", "[json.exception.type_error.302] type must be string, but is number"},

      {"texts", "null", "[]"},
      {"texts", "[]", "[]"},
      {"texts", "\"a\"", "[\"a\"]"},
      {"texts", "{\"k\":\"b\"}", "[\"b\"]"},
      {"texts", "{\"z\":\"2\",\"a\":\"1\"}", "[\"1\",\"2\"]"},  // in key order
      {"texts", "[\"a\",null,\"b\"]", "[\"a\",\"\",\"b\"]"},
      {"texts", "[\"a\",5]", "[json.exception.type_error.302] type must be string, but is number"},
      {"texts", "5", "[json.exception.type_error.302] type must be string, but is number"},

      {"records", "null", "[]"},
      {"records", "[{\"name\":\"a\"}]", "[{\"associatedValue\":\"\",\"name\":\"a\"}]"},
      {"records", "[null,{}]", "[null,{\"associatedValue\":\"\",\"name\":\"\"}]"},
      {"records", "{\"x\":{\"name\":\"b\"}}", "[{\"associatedValue\":\"\",\"name\":\"b\"}]"},
      {"records", "\"x\"", "[{\"associatedValue\":\"\",\"name\":\"\"}]"},
      {"records", "[{\"name\":5}]", "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " given " + c.value);
    EXPECT_EQ(readers.at(c.type)(c.value), c.expected);
  }
  // A failed element leaves the list as it was.
  Ziza::StringList list{"old"};
  EXPECT_THROW(Ziza::detail::Codec<Ziza::StringList>::read(Ziza::parseJsonText("[\"a\",5]"), list),
               nlohmann::json::type_error);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "old");
}

TEST(RecordReading, StopsAtTheFailingKeyWithTheFlagSet) {
  Ziza::Plan plan;
  // Keys are read in field order: id, name, planType, ..., maxReports.
  EXPECT_EQ(errorText([&] { plan.fromJson(R"({"name":"n","maxReports":"7","verifyAfterBackup":true})"); }),
            kNumberGivenString);
  EXPECT_EQ(plan.getName(), "n");
  EXPECT_FALSE(plan.isVerifyAfterBackup());
  plan.setName("");
  EXPECT_TRUE(textOf(plan).starts_with("{"));  // flagged by the failed read

  Ziza::Plan unparsed;
  EXPECT_TRUE(errorText([&] { unparsed.fromJson(R"({"name":"n",})"); }).starts_with("[json.exception.parse_error."));
  EXPECT_EQ(textOf(unparsed), "null");
  EXPECT_TRUE(errorText([&] { unparsed.fromJson("{} // comment"); }).starts_with("[json.exception.parse_error."));
  EXPECT_EQ(textOf(unparsed), "null");
}

// A local request may nest values as deep as it likes; no field reads one
// by recursing into it.
TEST(RecordReading, DeepValuesCostNoRecursion) {
  const int depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"name", "[json.exception.type_error.302] type must be string, but is array"},
      {"maxReports", "[json.exception.type_error.302] type must be number, but is array"},
      {"schedule", "(no error)"},
      {"sourceUriLogins", "(no error)"},
  };
  for (const auto& [key, error] : cases) {
    SCOPED_TRACE(key);
    Ziza::Plan plan;
    const std::string json = "{\"" + key + "\":" + deep + "}";
    EXPECT_EQ(errorText([&] { plan.fromJson(json); }), error);
  }
}

TEST(RecordNullRule, DefaultIsNullAndAnythingElseTheFullObject) {
  const std::string fullDefault =
      R"({"appLangId":"","compressed":false,"encrypted":false,"fileBackupParams":null,"id":"",)"
      R"("imageBackupParams":null,"maxReports":0,"name":"","planType":null,"realtimeBackupEnabled":false,)"
      R"("realtimeBackupParams":null,"reportSendParams":null,"reportSendType":null,"schedule":null,)"
      R"("shutdownAfterBackup":false,"skipMissedBackups":false,"sleepManagement":null,"sourceUriLogins":[],)"
      R"("startOnDriveConnect":false,"startOnDriveConnectParams":null,"storageFormat":null,"verifyAfterBackup":false})";
  Ziza::Plan plan;
  EXPECT_EQ(textOf(plan), "null");
  EXPECT_EQ(textOf(Ziza::Plan("null")), "null");
  EXPECT_EQ(textOf(Ziza::Plan(" null ")), "null");
  for (const char* text : {"{}", "[]", "5", "\"x\"", "false"}) EXPECT_EQ(textOf(Ziza::Plan(text)), fullDefault) << text;
  EXPECT_EQ(Ziza::Plan("{}").toJson().size(), 22u);

  plan.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(plan), fullDefault);
  plan.setKnownToBeNotNull(false);
  EXPECT_EQ(textOf(plan), "null");

  // One change, flag still clear: the full object; changed back: null again.
  plan.setName("n");
  std::string named = fullDefault;
  named.replace(named.find(R"("name":"")"), 9, R"("name":"n")");
  EXPECT_EQ(textOf(plan), named);
  plan.setName("");
  EXPECT_EQ(textOf(plan), "null");

  // A nested record that differs from its default makes the plan differ; one
  // that is merely flagged does too, since it then writes an object.
  Ziza::Schedule schedule;
  schedule.setKnownToBeNotNull(true);
  plan.setSchedule(schedule);
  EXPECT_NE(textOf(plan).find(R"("schedule":{"enableTime":"","entries":[]})"), std::string::npos);

  // fromJson of null changes nothing, a flagged record included.
  Ziza::Plan read("{\"name\":\"x\"}");
  read.fromJson("null");
  EXPECT_EQ(read.getName(), "x");
  read.setName("");
  EXPECT_EQ(textOf(read), fullDefault);
}

TEST(RecordNullRule, ChangedFieldsOfSmallRecordsWriteEveryKey) {
  Ziza::NameValuePair pair;
  pair.setName("user");
  EXPECT_EQ(textOf(pair), R"({"associatedValue":"","name":"user"})");

  Ziza::StartOnDriveConnectParams drive;
  EXPECT_EQ(textOf(drive), "null");
  drive.setShutdownAfterBackupAllowed(true);
  EXPECT_EQ(textOf(drive), R"({"shutdownAfterBackupAllowed":true})");

  Ziza::BackupReportSendParamsForSmtp smtp;
  smtp.setPort(587);
  EXPECT_EQ(textOf(smtp), R"({"connectionType":null,"host":"","loginName":"","password":"","port":587,)"
                          R"("recipientEmailAddresses":[],"senderEmailAddress":""})");

  Ziza::FileBackupSmartRule smart;
  EXPECT_EQ(textOf(smart), "null");
  smart.setSmartRuleType(Ziza::FileBackupSmartRuleType::Outlook());
  EXPECT_EQ(textOf(smart), R"({"smartRuleType":"outlook"})");

  Ziza::BackupReportSendParams send;
  send.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(send), R"({"smtp":null,"webAccount":null})");

  Ziza::ImageBackupParams image;
  EXPECT_EQ(textOf(image), "null");
  image.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(image), R"({"incrementalVersionsBetweenFull":0,"sourceVolumeIds":[],"versionsToKeep":0})");

  Ziza::CreatePlanRequest request;
  request.setEncryptionPassword("secret");
  EXPECT_EQ(textOf(request), R"({"encryptionPassword":"secret","plan":null,"storageLoginInfo":[],"storageUrl":""})");

  // A default entry, unflagged, is written as null inside its list.
  Ziza::UriLogin login;
  login.setLoginInfo({Ziza::NameValuePair(), pair});
  EXPECT_EQ(textOf(login), R"({"baseUri":"","loginInfo":[null,{"associatedValue":"","name":"user"}]})");
}

// A plan with every field set away from its default, nested records and
// lists included, and texts that need escaping or are not ASCII.
Ziza::Plan fullPlan() {
  Ziza::Plan plan;
  plan.setId("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");
  plan.setName("Sicherung – Büro 日本語 📁 \"quoted\" back\\slash tab\t nl\n \x01 \x7f \u2028 /");
  plan.setPlanType(Ziza::BackupPlanType::File());
  plan.setStorageFormat(Ziza::BackupStorageFormat::FileStandard());
  plan.setAppLangId("de-DE");
  Ziza::ScheduleEntry daily;
  daily.setEntryType(Ziza::ScheduleEntryType::Daily());
  daily.setHour(23);
  daily.setMinute(59);
  daily.setSecond(-1);
  daily.setStepSize(2147483647);
  Ziza::ScheduleEntry weekly;
  weekly.setEntryType(Ziza::ScheduleEntryType::Weekly());
  Ziza::ScheduleWeeklyParams friday;
  friday.setWeekDay(Ziza::ScheduleWeekDay::Friday());
  weekly.setWeeklyParams(friday);
  Ziza::ScheduleMonthlyParams monthly;
  monthly.setDayOfMonth(31);
  weekly.setMonthlyParams(monthly);
  Ziza::Schedule schedule;
  schedule.setEnableTime("2024-02-29T08:15:00");
  schedule.setEntries({daily, weekly});
  plan.setSchedule(schedule);
  plan.setCompressed(true);
  plan.setEncrypted(true);
  plan.setMaxReports(-2147483647 - 1);
  plan.setReportSendType(Ziza::BackupReportSendType::Smtp());
  Ziza::BackupReportSendParamsForSmtp smtp;
  smtp.setHost("smtp.example.org");
  smtp.setPort(465);
  smtp.setConnectionType(Ziza::InternetConnectionType::Ssl());
  smtp.setLoginName("ann");
  smtp.setPassword("pä$$wörd");
  smtp.setSenderEmailAddress("ann@example.org");
  smtp.setRecipientEmailAddresses({"bob@example.org", "çé@example.org"});
  Ziza::BackupReportSendParamsForWebAccount web;
  web.setUserName("ann");
  web.setUserProfilePath("/profiles/ann");
  Ziza::BackupReportSendParams send;
  send.setSmtp(smtp);
  send.setWebAccount(web);
  plan.setReportSendParams(send);
  plan.setShutdownAfterBackup(true);
  plan.setSkipMissedBackups(true);
  plan.setSleepManagement(Ziza::SystemSleepManagement::AllowInBatteryMode());
  plan.setVerifyAfterBackup(true);
  plan.setRealtimeBackupEnabled(true);
  Ziza::RealtimeBackupParams realtime;
  realtime.setSendBackupReports(true);
  plan.setRealtimeBackupParams(realtime);
  plan.setStartOnDriveConnect(true);
  Ziza::StartOnDriveConnectParams drive;
  drive.setShutdownAfterBackupAllowed(true);
  plan.setStartOnDriveConnectParams(drive);
  Ziza::FileSet set;
  set.setBaseFolderSelector("C:\\Users\\ann\\Documents");
  set.setRecursive(true);
  set.setNamePattern("*.docx");
  Ziza::FileBackupRule include;
  include.setFileSet(set);
  include.setId1("r1");
  include.setId2("r2");
  Ziza::FileBackupRule exclude;
  exclude.setId1("x1");
  Ziza::FileBackupSmartRule smart;
  smart.setSmartRuleType(Ziza::FileBackupSmartRuleType::Thunderbird());
  Ziza::FileBackupParams files;
  files.setBackupSubType(Ziza::FileBackupSubType::Standard());
  files.setIncludes({include});
  files.setExcludes({exclude, Ziza::FileBackupRule()});
  files.setSmartRules({smart});
  files.setReportLevelOfDetail(Ziza::FileBackupReportLevelOfDetail::Summary());
  files.setDataRetentionSeconds(2592000);
  plan.setFileBackupParams(files);
  Ziza::ImageBackupParams image;
  image.setSourceVolumeIds({"\\\\?\\Volume{a}", "\\\\?\\Volume{b}"});
  image.setVersionsToKeep(3);
  image.setIncrementalVersionsBetweenFull(-1);
  plan.setImageBackupParams(image);
  Ziza::NameValuePair user;
  user.setName("user");
  user.setAssociatedValue("ann");
  Ziza::NameValuePair password;
  password.setName("password");
  password.setAssociatedValue("s3cr€t");
  Ziza::UriLogin login;
  login.setBaseUri("\\\\nas\\share");
  login.setLoginInfo({user, password});
  plan.setSourceUriLogins({login, Ziza::UriLogin()});
  return plan;
}

TEST(RecordText, IsPythonsCanonicalDumpByteForByte) {
  const Ziza::Plan plan = fullPlan();
  const std::string text = textOf(plan);
  EXPECT_EQ(plan.toJson().size(), 22u);
  EXPECT_EQ(hgwytest::pythonCanonical(text), text);
  // And it reads back as itself.
  EXPECT_EQ(textOf(Ziza::Plan(text)), text);
}

TEST(RecordText, InvalidUtf8InATextFieldMakesTheDumpThrow) {
  Ziza::Plan plan = fullPlan();
  Ziza::NameValuePair pair;
  pair.setName("bad \xc3(");
  Ziza::UriLogin login;
  login.setLoginInfo({pair});
  plan.setSourceUriLogins({login});
  const nlohmann::json value = plan.toJson();  // the value holds the bytes
  std::string text = "untouched";
  EXPECT_EQ(errorText([&] { text = Ziza::toJsonText(value); }),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 5: 0x28");
  EXPECT_EQ(text, "untouched");
}

// Each element of a list is read into a record of its own: one that lacks a
// key has that key's default, not the value of the element before it.
TEST(RecordLists, EachElementIsReadOnItsOwn) {
  const Ziza::UriLogin login(
      R"({"baseUri":"smb://nas","loginInfo":[{"name":"user","associatedValue":"ann"},)"
      R"({"name":"domain"},{"name":"password","associatedValue":"s3cret"}]})");
  const Ziza::NameValuePairList pairs = login.getLoginInfo();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].getAssociatedValue(), "ann");
  EXPECT_EQ(pairs[1].getName(), "domain");
  EXPECT_EQ(pairs[1].getAssociatedValue(), "");
  EXPECT_EQ(pairs[2].getAssociatedValue(), "s3cret");

  // A null element is a default element, written back as null.
  const Ziza::UriLogin withNull(R"({"loginInfo":[{"name":"a","associatedValue":"1"},null]})");
  EXPECT_EQ(textOf(withNull), R"({"baseUri":"","loginInfo":[{"associatedValue":"1","name":"a"},null]})");
}

}  // namespace
