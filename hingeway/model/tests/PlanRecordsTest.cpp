// The records a plan is made of, read from texts and written back: one
// table over the cases that matter, then the list types.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hgwy/Plan.h"
#include "ModelTestSupport.h"
#include "RecordTable.h"

namespace {

using hgwytest::errorText;
using hgwytest::textOf;

// Several texts in a case are read into the same record in turn, which shows what a later one
// leaves alone. A null clears an enum and empties a list but keeps a text or nested record:
// planType goes, name and schedule stay. An absent key changes nothing. recipientEmailAddresses
// accepts a lone text as its one entry, and loginInfo an object whose values are taken in key
// order, so z and a come out as a, z. maxReports is cut to a whole number (7.9 gives 7) and takes
// true as 1, but the quoted "7" throws.
const std::vector<hgwytest::RecordCase> kPlanCases = {
    // Logins.
    {"UriLogin", {R"({"loginInfo":[{"name":"a","associatedValue":"1"},{"name":"b","associatedValue":"2"}]})"},
     R"({"baseUri":"","loginInfo":[{"associatedValue":"1","name":"a"},{"associatedValue":"2","name":"b"}]})"},
    {"UriLogin", {R"({"loginInfo":{"z":{"name":"z"},"a":{"name":"a"}}})"},
     R"(+{"loginInfo":[{"associatedValue":"","name":"a"},{"associatedValue":"","name":"z"}]})"},
    {"UriLogin", {R"({"baseUri":"u","loginInfo":[{"name":"a"}]})", R"({"baseUri":null})"},
     R"({"baseUri":"u","loginInfo":[{"associatedValue":"","name":"a"}]})"},
    {"UriLogin", {R"({"baseUri":"u","loginInfo":[{"name":"a"}]})", R"({"loginInfo":null})"}, R"(+{"baseUri":"u"})"},
    {"NameValuePair", {R"({"name":"n","associatedValue":"v","extra":[1]})"}, R"({"associatedValue":"v","name":"n"})"},

    // Report sending.
    {"BackupReportSendParams", {R"({"smtp":{}})"},
     R"({"smtp":{"connectionType":null,"host":"","loginName":"","password":"","port":0,)"
     R"("recipientEmailAddresses":[],"senderEmailAddress":""},"webAccount":null})"},
    {"BackupReportSendParams", {R"({"webAccount":{"userName":"ann"}})", R"({"webAccount":null})"},
     R"(+{"webAccount":{"userName":"ann","userProfilePath":""}})"},
    {"BackupReportSendParamsForSmtp", {R"({"port":"25"})"},
     "![json.exception.type_error.302] type must be number, but is string"},
    {"BackupReportSendParamsForSmtp", {R"({"port":25.0,"connectionType":"starttls"})"},
     R"(+{"port":25,"connectionType":"starttls"})"},
    {"BackupReportSendParamsForSmtp", {R"({"recipientEmailAddresses":"a@example.org"})"},
     R"(+{"recipientEmailAddresses":["a@example.org"]})"},

    // File selection.
    {"FileBackupRule", {R"({"id1":"x","id2":"y"})"}, R"({"fileSet":null,"id1":"x","id2":"y"})"},
    {"FileBackupRule", {R"({"fileSet":{"recursive":true}})"},
     R"(+{"fileSet":{"baseFolderSelector":"","namePattern":"","recursive":true}})"},
    {"FileSet", {R"({"recursive":1})"}, "![json.exception.type_error.302] type must be boolean, but is number"},
    {"FileBackupSmartRule", {R"({"smartRuleType":"outlook"})", R"({"smartRuleType":null})"},
     R"({"smartRuleType":null})"},
    {"FileBackupSmartRule", {R"({"smartRuleType":"aNewKind"})"}, R"({"smartRuleType":"aNewKind"})"},

    // Backup parameters.
    {"FileBackupParams", {R"({"includes":[{"id1":"a"}]})", "{}"},
     R"(+{"includes":[{"fileSet":null,"id1":"a","id2":""}]})"},
    {"FileBackupParams", {R"({"includes":[{"id1":"a"}]})", R"({"includes":null})"}, "+{}"},
    {"FileBackupParams", {R"({"includes":[{"id1":"a"}]})", R"({"includes":[]})"}, "+{}"},
    {"FileBackupParams", {R"({"dataRetentionSeconds":86400.7})"}, R"(+{"dataRetentionSeconds":86400})"},
    {"FileBackupParams", {R"({"dataRetentionSeconds":true})"}, R"(+{"dataRetentionSeconds":1})"},
    {"FileBackupParams", {R"({"smartRules":[{"smartRuleType":"firefox"},null],"backupSubType":"oneToOne"})"},
     R"(+{"smartRules":[{"smartRuleType":"firefox"},null],"backupSubType":"oneToOne"})"},
    {"ImageBackupParams", {R"({"sourceVolumeIds":["a",5]})"},
     "![json.exception.type_error.302] type must be string, but is number"},
    {"ImageBackupParams", {"{}"}, R"({"incrementalVersionsBetweenFull":0,"sourceVolumeIds":[],"versionsToKeep":0})"},
    {"RealtimeBackupParams", {R"({"sendBackupReports":"true"})"},
     "![json.exception.type_error.302] type must be boolean, but is string"},

    // Schedules.
    {"ScheduleEntry", {R"({"entryType":"daily"})"},
     R"({"entryType":"daily","hour":0,"minute":0,"monthlyParams":null,"second":0,"stepSize":0,"weeklyParams":null})"},
    {"ScheduleEntry", {R"({"weeklyParams":{"weekDay":"friday"}})"},
     R"(+{"weeklyParams":{"weekDay":"friday"},"monthlyParams":null})"},
    {"ScheduleEntry", {R"({"hour":25,"monthlyParams":{"dayOfMonth":31.9}})"},
     R"(+{"hour":25,"monthlyParams":{"dayOfMonth":31}})"},
    {"ScheduleEntry", {R"({"minute":"5"})"}, "![json.exception.type_error.302] type must be number, but is string"},
    {"Schedule", {R"({"entries":[{"hour":1}]})", R"({"entries":null})"}, R"({"enableTime":"","entries":[]})"},
    {"StartOnDriveConnectParams", {"null"}, "null"},

    // The plan.
    {"Plan", {"null"}, "null"},
    {"Plan", {R"({"maxReports":7.9})"}, R"(+{"maxReports":7})"},
    {"Plan", {R"({"maxReports":true})"}, R"(+{"maxReports":1})"},
    {"Plan", {R"({"maxReports":"7"})"}, "![json.exception.type_error.302] type must be number, but is string"},
    {"Plan",
     {R"({"planType":"image","name":"n","schedule":{"enableTime":"t"}})",
      R"({"planType":null,"schedule":null,"name":null})"},
     R"(+{"name":"n","schedule":{"enableTime":"t","entries":[]}})"},
    {"Plan", {R"({"sourceUriLogins":[{"baseUri":"b"}]})", R"({"name":"n"})"},
     R"(+{"name":"n","sourceUriLogins":[{"baseUri":"b","loginInfo":[]}]})"},
    {"Plan", {R"({"sourceUriLogins":[{"baseUri":"b"}]})", R"({"sourceUriLogins":[]})"}, "+{}"},
    {"Plan", {R"({"storageFormat":"imageVmdk","sleepManagement":"prevent","reportSendType":"webAccount"})"},
     R"(+{"storageFormat":"imageVmdk","sleepManagement":"prevent","reportSendType":"webAccount"})"},

    // Plan creation.
    {"CreatePlanRequest", {R"({"storageUrl":"file:///D:/backup"})"},
     R"({"encryptionPassword":"","plan":null,"storageLoginInfo":[],"storageUrl":"file:///D:/backup"})"},
    {"CreatePlanRequest", {R"({"plan":{},"storageLoginInfo":[{"name":"u","associatedValue":"p"}]})"},
     R"(+{"storageLoginInfo":[{"associatedValue":"p","name":"u"}],"plan":)" + hgwytest::flaggedDefaultText<Ziza::Plan>() +
         "}"},
};

TEST(PlanRecords, ReadAndWriteBack) { hgwytest::checkCases(kPlanCases); }

TEST(PlanRecords, CopiesAreDeepAndCarryTheFlags) {
  // Empty objects in the text already count as not null, so fileSet and schedule are real records
  // with defaults when the copy is made.
  Ziza::Plan plan(R"({"fileBackupParams":{"includes":[{"fileSet":{}}]},"schedule":{}})");
  // From here on only plan changes; copy has to keep what it held at this point.
  Ziza::Plan copy = plan;
  // Change a record taken from the plan, then put it back: setFileBackupParams is what stores the
  // empty list in plan. If copy shared the nested record with plan, its includes could be emptied
  // as well.
  Ziza::FileBackupParams files = plan.getFileBackupParams();
  files.setIncludes({});
  plan.setFileBackupParams(files);
  // A default-constructed Schedule is a null record, so plan now writes null where it wrote an
  // object.
  plan.setSchedule(Ziza::Schedule());
  const std::string text = textOf(copy);
  // The search text stops after fileSet, so it does not depend on the other fields of the rule or
  // the plan.
  EXPECT_NE(text.find(R"("includes":[{"fileSet":{"baseFolderSelector":"","namePattern":"","recursive":false})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("schedule":{"enableTime":"","entries":[]})"), std::string::npos);
  EXPECT_NE(textOf(plan).find(R"("schedule":null)"), std::string::npos);
  // Assignment over a filled record must also carry nulls across: copy's schedule object has to
  // become null, not linger.
  copy = plan;
  EXPECT_EQ(textOf(copy), textOf(plan));
}

TEST(ListTypes, KeepOrderAndCopyOnAddLast) {
  Ziza::NameValuePair pair;
  pair.setName("a");
  Ziza::NameValuePairList pairs;
  pairs.AddLast(pair);
  // The same pair is reused; the first entry keeps "a" only if AddLast stored a copy.
  pair.setName("b");
  pairs.AddLast(pair);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].getName(), "a");
  EXPECT_EQ(pairs[1].getName(), "b");

  Ziza::PlanList plans;
  Ziza::Plan plan;
  plan.setId("1");
  plans.AddLast(plan);
  plan.setId("2");
  // This call passes a shared_ptr. make_shared copies plan first, so the list does not refer to
  // the local variable.
  plans.AddLast(std::make_shared<Ziza::Plan>(plan));
  std::vector<std::string> ids;
  // The list iterates over shared pointers whichever way a plan was added, and in the order of the
  // calls.
  for (const std::shared_ptr<Ziza::Plan>& p : plans) ids.push_back(p->getId());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

  Ziza::StringList texts;
  texts.AddLast("x");
  texts.AddLast("y");
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), (std::vector<std::string>{"x", "y"}));
}

TEST(ListTypes, WStringMapRefusesRepeatedKeysAndAbsentTexts) {
  Ziza::WStringMap map;
  map.Add(u"user", u"ann");
  // An empty text is a proper value; only a null pointer counts as absent.
  map.Add(u"password", u"");
  // The text and the type are checked separately, as errorText returns only what(); both calls
  // must fail, so a refused Add may not change the map.
  EXPECT_EQ(errorText([&] { map.Add(u"user", u"bob"); }), "key already exists");
  EXPECT_THROW(map.Add(u"user", u"bob"), std::out_of_range);
  EXPECT_EQ(errorText([&] { map.Add(nullptr, u"x"); }), "null wstring");
  // Keys and values are both refused when null; here the key is fine and the value is not.
  EXPECT_THROW(map.Add(u"domain", nullptr), std::invalid_argument);
  // The four refused calls have left no trace: neither a half-added domain entry nor a second
  // user.
  ASSERT_EQ(map.size(), 2u);
  auto it = map.begin();  // ordered by key
  EXPECT_EQ(it->first, basq::String(u"password"));
  // password sorts before user, so the second entry is user, still with ann and not bob.
  EXPECT_EQ((++it)->second, basq::String(u"ann"));
}

}  // namespace
