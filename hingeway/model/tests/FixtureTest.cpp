// The fixture of every record with every field set: the texts the API
// program's reader is checked against. Each must be what the bridge writes.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ModelTestSupport.h"
#include "RecordTable.h"

namespace {

using hgwytest::textOf;

// The path is relative, so the tests must run from the directory that holds model/.
const char* const kFixture = "model/tests/fixtures/records.txt";

// Reads lines of the form "Name {json}" into a map from record name to text; empty lines and lines
// starting with # are skipped. Failures here are recorded without stopping the read.
std::map<std::string, std::string> fixtureTexts() {
  std::ifstream in(kFixture);
  EXPECT_TRUE(in) << kFixture;
  std::map<std::string, std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    // Only the first blank splits the line, as the JSON may hold blanks of its own. If there is
    // none, the expectation fails and npos + 1 wraps to 0, so the whole line serves as both name
    // and text.
    const auto blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    // emplace keeps the first text of a name and returns false for a second one, which reports the
    // duplicate.
    EXPECT_TRUE(texts.emplace(line.substr(0, blank), line.substr(blank + 1)).second) << "twice: " << line;
  }
  return texts;
}

// No default left anywhere: no null, no empty text or list, no zero, no
// false. The leaves of a selection tree alone have no children.
void expectFilled(const nlohmann::json& v, const std::string& where) {
  // Traces nest with the recursion, and the path names the value, such as "Record/list[]/key".
  SCOPED_TRACE(where);
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      EXPECT_FALSE(v.empty());
      for (const auto& [key, value] : v.items()) {
        // where gains its first '/' below the top level, so an empty childrenIfPartial passes only
        // in a nested node; at the top level of a record it must have entries.
        if (key == "childrenIfPartial" && value.empty() && where.find('/') != std::string::npos) continue;
        expectFilled(value, where + "/" + key);
      }
      break;
    case nlohmann::json::value_t::array:
      EXPECT_FALSE(v.empty());
      for (const nlohmann::json& e : v) expectFilled(e, where + "[]");
      break;
    case nlohmann::json::value_t::string:
      EXPECT_FALSE(v.get<std::string>().empty());
      break;
    case nlohmann::json::value_t::boolean:
      EXPECT_TRUE(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      EXPECT_NE(v.get<double>(), 0.0);
      break;
    default:
      ADD_FAILURE() << "null";
  }
}

Ziza::NameValuePair pair(const std::string& name, const std::string& value) {
  Ziza::NameValuePair p;
  p.setName(name);
  p.setAssociatedValue(value);
  return p;
}

// The write-only records, built as the bridge builds them, with the
// fixture's values.
std::map<std::string, std::function<std::string(const std::map<std::string, std::string>&)>> writeOnlyBuilders() {
  // Each builder gets the whole fixture map, but only DetectBackupsResult uses it: it parses the
  // DetectedBackup line, and at() throws if that line is absent.
  return {
      {"UiShowPayload",
       [](const auto&) {
         Ziza::UiShowPayload payload;
         payload.setGoTarget(Ziza::UiGoTarget::BackupAndShutdown());
         return textOf(payload);
       }},
      {"UiMessage",
       [](const auto&) {
         Ziza::UiShowPayload payload;
         payload.setGoTarget(Ziza::UiGoTarget::BackupAndShutdown());
         Ziza::UiMessage message;
         message.setMessageType(Ziza::UiMessageType("showUi"));
         // The payload is carried as a string of JSON text, not as a nested object, so its quotes
         // appear escaped in the message.
         message.setPayloadJson(textOf(payload));
         return textOf(message);
       }},
      {"VorInetCheckResult",
       [](const auto&) {
         Ziza::VorInetCheckResult check;
         check.setAppCommand(Ziza::VorInetAppCommand("exit"));
         return textOf(check);
       }},
      {"ChangeVorlaneLoginResult",
       [](const auto&) {
         Ziza::ChangeVorlaneLoginResult changed;
         changed.setUpdatedPlanIds({"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "{9A0C0305-E82C-3301-3F25-04E04F8911D3}"});
         changed.knownToBeNotNull = true;
         return textOf(changed);
       }},
      {"DetectBackupsResult",
       [](const auto& texts) {
         Ziza::DetectBackupsResult detected;
         detected.setBackups({Ziza::DetectedBackup(texts.at("DetectedBackup"))});
         detected.knownToBeNotNull = true;
         return textOf(detected);
       }},
      {"OauthResult",
       [](const auto&) {
         Ziza::OauthResult oauth;
         oauth.setLoginInfo({pair("refreshToken", "r-8xJq"), pair("accountName", "ann@example.org")});
         return textOf(oauth);
       }},
      {"VerifyResult",
       [](const auto&) {
         Ziza::VerifyResult verified;
         verified.setErrorList({"Datei \"Bericht März.docx\" fehlt im Speicher"});
         verified.knownToBeNotNull = true;
         return textOf(verified);
       }},
  };
}

TEST(RecordFixture, HoldsEveryRecordAsTheBridgeWritesIt) {
  const auto texts = fixtureTexts();
  const auto builders = writeOnlyBuilders();
  std::set<std::string> expectedNames;
  for (const auto& [name, ops] : hgwytest::fullRecords()) expectedNames.insert(name);
  for (const auto& [name, build] : builders) expectedNames.insert(name);
  std::set<std::string> names;
  for (const auto& [name, text] : texts) names.insert(name);
  // Comparing the sets finds both a record with no fixture line and a line with no record; the
  // fixed count below must be raised when a record is added.
  EXPECT_EQ(names, expectedNames);
  EXPECT_EQ(names.size(), 53u);

  std::string all;
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    expectFilled(Ziza::parseJsonText(text), name);
    const auto full = hgwytest::fullRecords().find(name);
    if (full != hgwytest::fullRecords().end()) {
      // Readable records go through a full read and write and must come back byte for byte.
      EXPECT_EQ(full->second.readAndWrite({text}), text);
      // Every key of the record is there.
      EXPECT_EQ(Ziza::parseJsonText(text).size(), full->second.flaggedDefault().size());
    } else if (builders.count(name)) {
      EXPECT_EQ(builders.at(name)(texts), text);
    }
    // Gathered so that one python run checks all the lines at once.
    all += text + "\n";
  }
  // python3 writes every line canonically as it stands.
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "all.json", all);
  // Python sorts the keys, drops blanks between tokens and leaves non-ASCII letters unescaped;
  // März must therefore stand in the fixture as UTF-8.
  EXPECT_EQ(strxtest::mustRunTool("python3 -c 'import json,sys; "
                                  "[sys.stdout.write(json.dumps(json.loads(l), sort_keys=True, separators=(\",\",\":\"), "
                                  "ensure_ascii=False)+\"\\n\") for l in open(sys.argv[1], encoding=\"utf-8\")]' " +
                                  strxtest::shellQuote(dir / "all.json")),
            all);
}

}  // namespace
