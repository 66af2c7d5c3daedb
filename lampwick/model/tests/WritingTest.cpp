// Writing: every member in declaration order, nulls written, enumerations
// without member as numbers, no whitespace; checked with Python's reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "ModelTestSupport.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/ResponseRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

// Plan{} sets nothing, which shows the default of each kind: null for unset optional members,
// false for booleans and 0 for numbers. An enumeration at 0 has no wire string here, so it is
// written as the bare number.
TEST(ModelWriting, DefaultPlanWritesEveryMember) {
  EXPECT_EQ(ModelUtil::ModelToJson(Plan{}),
            R"({"id":null,"name":null,"planType":0,"storageFormat":0,"appLangId":null,"schedule":null,)"
            R"("compressed":null,"encrypted":null,"maxReports":0,"reportSendType":0,"reportSendParams":null,)"
            R"("shutdownAfterBackup":false,"skipMissedBackups":false,"sleepManagement":0,"verifyAfterBackup":false,)"
            R"("realtimeBackupEnabled":false,"realtimeBackupParams":null,"startOnDriveConnect":false,)"
            R"("startOnDriveConnectParams":null,"fileBackupParams":null,"imageBackupParams":null,)"
            R"("sourceUriLogins":null})");
  // An empty optional record is the bare null, not an object full of nulls.
  EXPECT_EQ(ModelUtil::ModelToJson(std::optional<Plan>{}), "null");
  TaskProgress progress;
  progress.Progress = 0.25;
  progress.Action = "Working";
  EXPECT_EQ(ModelUtil::ModelToJson(progress),
            R"({"progress":0.25,"action":"Working","userConfirmation":null,"finished":false,"result":null})");
}

// The default of each member by the kind its reader takes.
std::string defaultOf(const MemberInfo& m) {
  // Expected() is the phrase the reader puts into its messages, such as "a string or null". The
  // default is derived from that wording, so a change to the phrases has to be followed here.
  const std::string_view expected = m.Reader->Expected();
  if (expected.ends_with("or null")) return "null";
  if (expected == "a boolean") return "false";
  // What remains are numbers and enumerations; both accept 0.
  return "0";
}

// Every record of the catalogue, as a default record, to Python: all
// members, in order, with their defaults.
TEST(ModelWriting, EveryRecordWritesItsMembersInOrder) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& entry : LampwickLib::Api::ApiSerializationContext::Records()) {
    std::string members;
    std::string body = "{";
    for (const MemberInfo& m : entry.Info().Members) {
      // A body longer than its opening brace already holds a member, so a comma goes before the
      // next one.
      if (body.size() > 1) body += ',';
      body += '"' + std::string(m.JsonName) + "\":" + defaultOf(m);
    }
    body += '}';
    // A default record read from its members' defaults writes them back.
    lines.push_back({std::string(entry.Name), body, entry.ReadAndWrite(body, ModelUtil::GetBridgeJsonSerializerOptions())});
  }
  // Fixes the size of the catalogue, so a record dropped by mistake is noticed; adding one means
  // raising this number.
  EXPECT_EQ(lines.size(), 114u);
  EXPECT_EQ(lwkmodeltest::pythonVerdict("written", lines), "");
}

// Real numbers read back as the same double.
TEST(ModelWriting, RealsReadBackExactly) {
  // Chosen for the edges: 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal
  // is already 2^53; 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer.
  const double values[] = {0.1,
                           1.0 / 3,
                           -1,
                           0,
                           -0.0,
                           100,
                           1e20,
                           1e-7,
                           123456789.125,
                           9007199254740993.0,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           18446744073709551616.0};
  std::vector<std::vector<std::string>> lines;
  for (const double v : values) {
    char hex[64];
    // Hexadecimal floating point gives the double exactly, so Python compares against the value
    // itself and not against another decimal rounding.
    std::snprintf(hex, sizeof hex, "%a", v);
    std::string written;
    WriteJsonValue(written, v);
    lines.push_back({hex, written});
    // And our own reader agrees.
    const double back = ModelUtil::ParseModelJson<double>(written);
    // -0.0 == 0.0 is true, so only the sign bit shows whether the minus was lost.
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << written;
    EXPECT_EQ(back, v) << written;
  }
  EXPECT_EQ(lwkmodeltest::pythonVerdict("reals", lines), "");
  ZaravoZedgress nan;
  nan.Progress = std::nan("");
  // JSON has no NaN, so it is written as null and the text stays valid.
  EXPECT_EQ(ModelUtil::ModelToJson(nan), R"({"action":0,"progress":null,"totalSourceSize":0,"totalSourceSizeDone":0})");
}

// Texts: escapes where JSON needs them, UTF-8 as it is, and a byte that is
// no UTF-8 as U+FFFD, so the text stays JSON.
TEST(ModelWriting, TextsAreEscapedAndStayUtf8) {
  LogEntry entry;
  entry.UnixTime = -1;
  // After the bar come four malformed sequences: a lead byte without its continuation, an encoded
  // surrogate, a code point above U+10FFFF and an overlong form. Each bad byte becomes one U+FFFD,
  // hence 1, 3, 4 and 2 of them below.
  entry.Text = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xC3\xA4 \xF0\x9F\x98\x80 | \xC3 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF";
  const std::string written = ModelUtil::ModelToJson(entry);
  EXPECT_EQ(written, "{\"unixTime\":-1,\"text\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA4 \xF0\x9F\x98\x80 | "
                     "\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
                     "\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  const std::string expected =
      R"({"unixTime":-1,"text":"q\" b\\ \b\f\n\r\t \u0001\u001f\u007f \u00e4 \ud83d\ude00 | \ufffd )"
      R"(\ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd \ufffd\ufffd"})";
  EXPECT_EQ(lwkmodeltest::pythonVerdict("written", {{"LogEntry", expected, written}}), "");
}

TEST(ModelWriting, DebugTextNamesEveryMemberAndHidesSecrets) {
  BackupLocationAndCredentials location;
  location.Uri = "webdav://nas/backups";
  location.LoginInfo = std::vector<NameValuePair>{{"user", "ann"}};
  location.EncryptionPassword = "s3cret";
  // Secrets are masked inside nested records too: the pair's name stays readable while its value
  // becomes ***. Each nesting level indents by two more blanks.
  EXPECT_EQ(location.DebugText(),
            "class BackupLocationAndCredentials {\n"
            "  Uri: \"webdav://nas/backups\"\n"
            "  LoginInfo: [\n"
            "    class NameValuePair {\n"
            "      Name: \"user\"\n"
            "      AssociatedValue: ***\n"
            "    }\n"
            "  ]\n"
            "  EncryptionPassword: ***\n"
            "}");
  // An unset text prints as null without quotes, so it cannot be confused with an empty one.
  EXPECT_EQ(LogMessage{}.DebugText(), "class LogMessage {\n  Level: 0\n  Message: null\n}");
}

}  // namespace
