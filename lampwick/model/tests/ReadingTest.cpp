// The reading rules, one row each: a body, the record it is read as, and
// what that record writes or the reader's exact message.

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/ResponseRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;
using lwkmodeltest::readAndWriteOrMessage;

// One case of the table. The record name is looked up in the catalogue at run time, so a misspelt
// name throws std::runtime_error, which readAndWriteOrMessage does not catch, and ends the test.
struct Row {
  const char* record;
  std::string body;
  std::string result;  // the record written again, or the message
};

// Builds the reader's message for absent members. The caller passes the names already quoted and
// joined by commas, in the order the reader reports them: the empty DetectBackupsRequest expects
// 'folderUri', 'alternateFolderUri', 'loginInfo'.
std::string missing(const std::string& type, const std::string& members) {
  return "JSON deserialization for type 'LampwickLib.Model." + type +
         "' was missing required properties including: " + members + ".";
}

TEST(ModelReading, EdgeCases) {
  // Two members shared by the RestoreFileBackupRequest rows, without braces: each row puts "{" in
  // front and goes on with a comma.
  const std::string nvp = R"("backupStorageUri":"u","backupStorageLoginInfo":[])";
  // Bodies are read with the default options, not the bridge's. A result is compared character by
  // character, so a successful row also fixes member order, the nulls written for unset members
  // and the absence of whitespace. The planType 4294967298 is 2^32 + 2: cut to 32 bits it would
  // become 2 and pass as "image", so the range must be checked before narrowing. In the syntax
  // errors columns count from 1: in {"pause": true} {} the closing brace is column 15, the blank
  // 16 and the second object 17.
  const Row rows[] = {
      // Required means present: null is accepted, absence is not.
      {"AbortShutdownRequest", R"({"abortId": null})", R"({"abortId":null})"},
      {"AbortShutdownRequest", "{}", missing("AbortShutdownRequest", "'abortId'")},
      {"AbortShutdownRequest", R"({"AbortId": "x"})", missing("AbortShutdownRequest", "'abortId'")},
      {"DetectBackupsRequest", R"({"folderUri": "f", "loginInfo": []})",
       missing("DetectBackupsRequest", "'alternateFolderUri'")},
      {"DetectBackupsRequest", "{}", missing("DetectBackupsRequest", "'folderUri', 'alternateFolderUri', 'loginInfo'")},
      {"Plan", R"({"name":"n","planType":"file","storageFormat":1,"maxReports":3,"reportSendType":"disabled",)"
               R"("shutdownAfterBackup":false,"skipMissedBackups":false,"sleepManagement":"allow",)"
               R"("verifyAfterBackup":false,"realtimeBackupEnabled":false,"startOnDriveConnect":false})",
       missing("Plan", "'sourceUriLogins'")},
      {"RestoreFileBackupRequest", "{" + nvp + R"(,"destFolderUri":"d","restorePermissions":true,"atTime":5})",
       missing("RestoreFileBackupRequest", "'selectionRoots'")},
      {"RestoreFileBackupRequest",
       "{" + nvp + R"(,"destFolderUri":"d","restorePermissions":true,"atTime":5,"selectionRoots":[]})",
       R"({"backupStorageUri":"u","backupStorageLoginInfo":[],"backupEncryptionPassword":null,"destFolderUri":"d",)"
       R"("restorePermissions":true,"atTime":5,"selectionRoots":[]})"},
      // Optional members keep their defaults.
      {"BackupReportSendParams", "{}", R"({"webAccount":null,"smtp":null})"},
      {"BackupServicePauseReasons", "{}", R"({"pausedByClient":null,"stealth":null,"computerSleep":null})"},
      {"ScheduleEntry", R"({"entryType":"weekly","hour":1,"minute":2,"second":3,"stepSize":1,"weeklyParams":null})",
       R"({"entryType":"weekly","hour":1,"minute":2,"second":3,"stepSize":1,"monthlyParams":null,"weeklyParams":null})"},
      // Kinds: no quoted values, no numbers for booleans, no null for values.
      {"BackupPauseRequest", R"({"pause": "true"})", "The JSON value at $.pause is a string, not a boolean."},
      {"BackupPauseRequest", R"({"pause": null})", "The JSON value at $.pause is null, not a boolean."},
      {"BackupPauseRequest", R"({"pause": 1})", "The JSON value at $.pause is a number, not a boolean."},
      {"BackupPauseRequest", R"({"pause": {}})", "The JSON value at $.pause is an object, not a boolean."},
      {"AbortShutdownRequest", R"({"abortId": 5})", "The JSON value at $.abortId is a number, not a string or null."},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": "3"})",
       "The JSON value at $.dayOfMonth is a string, not a 32-bit integer."},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": null})", "The JSON value at $.dayOfMonth is null, not a 32-bit integer."},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": 3.0})",
       "The JSON value at $.dayOfMonth is a number with a fraction or exponent, not a 32-bit integer."},
      {"ZaravoZedgress", R"({"action":"idle","progress":"0.5","totalSourceSize":1,"totalSourceSizeDone":0})",
       "The JSON value at $.progress is a string, not a number."},
      {"BackupAndShutdownRequest", R"({"planIds": ["a", null]})",
       "The JSON value at $.planIds[1] is null, not a string."},
      {"BackupAndShutdownRequest", R"({"planIds": "a"})", "The JSON value at $.planIds is a string, not an array or null."},
      // Ranges.
      {"ScheduleMonthlyParams", R"({"dayOfMonth": 2147483647})", R"({"dayOfMonth":2147483647})"},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": -2147483648})", R"({"dayOfMonth":-2147483648})"},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": 2147483648})",
       "The JSON value at $.dayOfMonth is out of the range of a 32-bit integer."},
      {"ScheduleMonthlyParams", R"({"dayOfMonth": -2147483649})",
       "The JSON value at $.dayOfMonth is out of the range of a 32-bit integer."},
      {"OpenFileBackupContentsRequest", R"({"atTime": 9223372036854775807})", R"({"atTime":9223372036854775807})"},
      {"OpenFileBackupContentsRequest", R"({"atTime": -9223372036854775808})", R"({"atTime":-9223372036854775808})"},
      {"OpenFileBackupContentsRequest", R"({"atTime": 9223372036854775808})",
       "The JSON value at $.atTime is out of the range of a 64-bit integer."},
      {"OpenFileBackupContentsRequest", R"({"atTime": 100000000000000000000})",
       "The JSON value at $.atTime is out of the range of a 64-bit integer."},
      {"ZaravoZedgress", R"({"action":"idle","progress":-1,"totalSourceSize":-1,"totalSourceSizeDone":0})",
       R"({"action":"idle","progress":-1,"totalSourceSize":-1,"totalSourceSizeDone":0})"},
      // Enumerations: exact wire strings, or any number.
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":"file"})", R"({"backupHandle":"h","planType":"file"})"},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":"File"})",
       "The JSON value at $.planType is no wire string of LampwickLib.Model.BackupPlanType."},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":2})", R"({"backupHandle":"h","planType":"image"})"},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":9})", R"({"backupHandle":"h","planType":9})"},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":0})", R"({"backupHandle":"h","planType":0})"},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":null})",
       "The JSON value at $.planType is null, not a wire string or number of LampwickLib.Model.BackupPlanType."},
      {"OpenBackupResponse", R"({"backupHandle":"h","planType":4294967298})",
       "The JSON value at $.planType is out of the range of a wire string or number of "
       "LampwickLib.Model.BackupPlanType."},
      // Unknown members are skipped with their values, however nested.
      {"BackupPauseRequest", R"({"pause": true, "extra": [1, 2]})", R"({"pause":true})"},
      {"BackupPauseRequest", R"({"x": {"pause": 1, "y": [[{}], null]}, "pause": false})", R"({"pause":false})"},
      // A member given twice keeps its last value.
      {"BackupPauseRequest", R"({"pause": false, "pause": true})", R"({"pause":true})"},
      {"BackupAndShutdownRequest", R"({"planIds": ["a", "b"], "planIds": ["c"]})", R"({"planIds":["c"]})"},
      // The value as a whole.
      {"BackupPauseRequest", "null", "null"},
      {"BackupPauseRequest", "1", "The JSON value at $ is a number, not an object or null."},
      {"BackupPauseRequest", "[]", "The JSON value at $ is an array, not an object or null."},
      {"BackupPauseRequest", R"({"pause": true} {})",
       "parse error at line 1, column 17: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"BackupPauseRequest", R"({"pause": true,})",
       "parse error at line 1, column 16: syntax error while parsing object key - unexpected '}'; expected string "
       "literal"},
      {"BackupPauseRequest", R"({"pause": /* yes */ true})",
       "parse error at line 1, column 11: syntax error while parsing value - invalid literal; last read: "
       "'\"pause\": /'"},
      {"BackupPauseRequest", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
                                 "of input; expected '[', '{', or a literal"},
      // Texts: escapes read, written as UTF-8.
      {"AbortShutdownRequest", R"({"abortId": "\u00e4\ud83d\ude00\"\\\/\n"})",
       "{\"abortId\":\"\xC3\xA4\xF0\x9F\x98\x80\\\"\\\\/\\n\"}"},
      // Paths of nested members.
      {"RestoreFileBackupRequest",
       "{" + nvp + R"(,"destFolderUri":"d","restorePermissions":true,"atTime":5,"selectionRoots":[)"
                   R"({"itemId":"a","selection":"fullySelected","childrenIfPartial":[]},)"
                   R"({"itemId":"b","selection":"partiallySelected","childrenIfPartial":[)"
                   R"({"itemId":"c","selection":"all","childrenIfPartial":[]}]}]})",
       "The JSON value at $.selectionRoots[1].childrenIfPartial[0].selection is no wire string of "
       "LampwickLib.Model.FileRestoreSelectionType."},
      {"RestoreFileBackupRequest",
       "{" + nvp + R"(,"destFolderUri":"d","restorePermissions":true,"atTime":5,"selectionRoots":[{"itemId":"a"}]})",
       missing("FileRestoreSelectionEntry", "'selection', 'childrenIfPartial'")},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all rows that differ, and the streamed
  // body tells which row it was. Several rows share a record name, so the name alone would not do.
  for (const Row& row : rows) EXPECT_EQ(readAndWriteOrMessage(row.record, row.body), row.result) << row.body;
}

// The bridge leaves an enumeration unset as null (a weekly entry without
// week day); its JSON reads such a member as 0. A disk of unknown health
// has none: null, read and written as null.
TEST(ModelReading, BridgeNullEnumerationReadsAsNone) {
  // The same text is read twice, first with the default options and then with the bridge's, to
  // show that the options alone decide whether null is taken.
  const std::string weekly = R"({"weekDay":null})";
  // The default options refuse null here because the member is a plain enumeration, not an
  // optional one.
  EXPECT_EQ(readAndWriteOrMessage("ScheduleWeeklyParams", weekly),
            "The JSON value at $.weekDay is null, not a wire string or number of "
            "LampwickLib.Model.ScheduleWeekDay.");
  // With the bridge's options the same null is accepted, so the record can be read although no
  // week day was named.
  const auto readWeekly =
      ModelUtil::ParseModelJson<ScheduleWeeklyParams>(weekly, ModelUtil::GetBridgeJsonSerializerOptions());
  // The member cannot hold "none", so null becomes the number 0. Code that reads bridge records
  // has to expect this value beside the named week days.
  EXPECT_EQ(readWeekly.WeekDay, ScheduleWeekDay{0});
  // Serves as input and as expected output, so its members must stand in declaration order without
  // whitespace.
  const std::string device = R"({"storageDeviceId":"d","logicalDeviceName":null,"label":null,"serialNumber":null,)"
                             R"("size":null,"health":null,"isOsDevice":false})";
  // Health is optional, so null needs no special options here, unlike the week day above.
  EXPECT_EQ(readAndWriteOrMessage("StorageDevice", device), device);
  const auto read = ModelUtil::ParseModelJson<StorageDevice>(device, ModelUtil::GetBridgeJsonSerializerOptions());
  // The bridge's null rule must not reach optional enumerations: turning null into 0 here would
  // make an unknown health look like a value.
  EXPECT_EQ(read.Health, std::nullopt);
  // Written again the member is null, not 0, so the record survives the round trip unchanged.
  EXPECT_EQ(ModelUtil::ModelToJson(read), device);
  // Only null: a text that is no wire string stays an error.
  EXPECT_THROW(ModelUtil::ParseModelJson<ScheduleWeeklyParams>(R"({"weekDay":""})",
                                                                ModelUtil::GetBridgeJsonSerializerOptions()),
               ModelJsonException);
}

// A record as a whole may be null only where the caller asks for one.
TEST(ModelReading, PlainRecordRefusesNull) {
  // Asking for std::optional makes null a valid answer: an empty optional rather than an
  // exception.
  EXPECT_FALSE(ModelUtil::ParseModelJson<std::optional<BackupPauseRequest>>("null").has_value());
  try {
    // The type asked for is the plain record, so null has nothing to become and the reader must
    // throw.
    ModelUtil::ParseModelJson<BackupPauseRequest>("null");
    // Reached only if nothing was thrown; without it a reader that accepts null would pass
    // unnoticed.
    FAIL();
  } catch (const ModelJsonException& e) {
    // The message ends in "an object", while the table expects "an object or null" for the same
    // record: the catalogue's entries accept a null record, and the wording follows what the
    // caller allows.
    EXPECT_STREQ(e.what(), "The JSON value at $ is null, not an object.");
  }
  // The value at the top need not be a record: a bare boolean is read by the same rules, and the
  // quoted one below is refused as it would be in a member.
  EXPECT_TRUE(ModelUtil::ParseModelJson<bool>("true"));
  EXPECT_THROW(ModelUtil::ParseModelJson<bool>("\"true\""), ModelJsonException);
  // An array at the top is read element by element into records.
  const auto plans = ModelUtil::ParseModelJson<std::vector<LogEntry>>(R"([{"unixTime":1,"text":"a"}])");
  // ASSERT rather than EXPECT, because the next check indexes the first element and must not run
  // on an empty vector.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].Text, "a");
}

// Wraps the leaf in the given number of arrays: nested(2, "1") is [[1]], and nested(2, "") is
// [[]], whose innermost array is empty.
std::string nested(int levels, const std::string& leaf) {
  return std::string(levels, '[') + leaf + std::string(levels, ']');
}

// Nesting is bounded where it is read and where it is skipped; a selection
// tree of 2,000 levels (two JSON levels each) is read.
TEST(ModelReading, NestingIsBounded) {
  const std::string deepest = "JSON nesting is deeper than 4096 levels";
  // The record's own object counts as a level: 1 + 4094 arrays is 4095 and within the bound, while
  // 1 + 4096 below is 4097 and beyond it. The member x is unknown, so this is the bound on skipped
  // values.
  EXPECT_EQ(readAndWriteOrMessage("BackupPauseRequest", R"({"pause":true,"x":)" + nested(4094, "1") + "}"),
            R"({"pause":true})");
  EXPECT_EQ(readAndWriteOrMessage("BackupPauseRequest", R"({"pause":true,"x":)" + nested(4096, "1") + "}"), deepest);
  // The wrong kind is reported at the first bracket, before any depth is reached, so 100,000
  // levels give the kind message and not the nesting one.
  EXPECT_EQ(readAndWriteOrMessage("BackupPauseRequest", nested(100000, "")), "The JSON value at $ is an array, not an object or null.");
  // A generic value accepts arrays, so here the reader really descends, and 5000 levels must end
  // in an exception rather than exhaust the stack.
  EXPECT_THROW(ModelUtil::ParseModelJson<nlohmann::json>(nested(5000, "")), ModelJsonException);

  std::string tree;
  // Each round opens an object and its children array, two levels. With the leaf's own two that
  // makes 2 * 2000 + 2 = 4002, below the bound of 4096.
  for (int i = 0; i < 2000; ++i) tree += R"({"itemId":"i","selection":"partiallySelected","childrenIfPartial":[)";
  tree += R"({"itemId":"leaf","selection":"fullySelected","childrenIfPartial":[]})";
  // Closes what the first loop opened, so both loops must run equally often.
  for (int i = 0; i < 2000; ++i) tree += "]}";
  const auto root = ModelUtil::ParseModelJson<FileRestoreSelectionEntry>(tree);
  // Walks down by pointer and in a loop, so the check itself needs no recursion. Each step
  // dereferences ChildrenIfPartial, which holds a value at every level because the text gives an
  // array at each one, empty only at the leaf.
  const FileRestoreSelectionEntry* e = &root;
  int depth = 0;
  while (!e->ChildrenIfPartial->empty()) e = &e->ChildrenIfPartial->front(), ++depth;
  // Counts the steps from the root to the leaf, one for each round of the building loop, so no
  // level was lost or merged.
  EXPECT_EQ(depth, 2000);
  EXPECT_EQ(e->ItemId, "leaf");
  // The writer has to manage the same depth as the reader. The texts can be compared directly
  // because the tree was built without whitespace and in member order.
  EXPECT_EQ(ModelUtil::ModelToJson(root), tree);

  std::string tooDeep;
  // Left unclosed on purpose: 2100 rounds would reach 4200 levels, but 2048 rounds already fill
  // the 4096, so the next object fails before the reader gets to the end of the text. A syntax
  // error here would mean that the bound was not applied. The selection is given as the number 1,
  // which enumerations accept.
  for (int i = 0; i < 2100; ++i) tooDeep += R"({"itemId":"i","selection":1,"childrenIfPartial":[)";
  EXPECT_EQ(readAndWriteOrMessage("FileRestoreSelectionEntry", tooDeep), deepest);
}

// Generic values and maps read like any JSON reader.
TEST(ModelReading, GenericValuesAndMaps) {
  // Holds one value of each JSON kind, with negative, fractional and empty ones, read by our
  // reader into nlohmann's type.
  const auto value = ModelUtil::ParseModelJson<nlohmann::json>(R"({"a":[1,-2,3.5,"x",null,true,{}]})");
  // nlohmann's own parser is the reference, so the two must agree on the kinds of the values as
  // well as on their content.
  EXPECT_EQ(value, nlohmann::json::parse(R"({"a":[1,-2,3.5,"x",null,true,{}]})"));
  // The key b comes twice and the last value wins, as with record members: the map holds "3", not
  // "2".
  const auto map = ModelUtil::ParseModelJson<std::map<std::string, std::string>>(R"({"b":"2","a":"1","b":"3"})");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // std::map sorts its keys, so a is written first although the text began with b. The order of
  // the input is not kept for maps.
  EXPECT_EQ(ModelUtil::ModelToJson(map), R"({"a":"1","b":"3"})");
  try {
    // The values must be strings, so a number is refused and not turned into text.
    ModelUtil::ParseModelJson<std::map<std::string, std::string>>(R"({"a":1})");
    FAIL();
  } catch (const ModelJsonException& e) {
    // A map's key appears in the path just as a record's member name would.
    EXPECT_STREQ(e.what(), "The JSON value at $.a is a number, not a string.");
  }
}

}  // namespace
