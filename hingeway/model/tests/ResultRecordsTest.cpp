// The records the bridge only writes: messages for the user interface and
// the results of long tasks, their texts read back by python3's json.

#include <gtest/gtest.h>

#include <string>

#include "hgwy/InterfaceRecords.h"
#include "ModelTestSupport.h"

namespace {

using hgwytest::textOf;

// What python3 makes of a text: the value, written by python.
std::string pythonValue(const std::string& text, const std::string& expression = "v") {
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "v.json", text);
  return strxtest::mustRunTool("python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); "
                               "sys.stdout.write(json.dumps(" +
                               expression + ", sort_keys=True))' " + strxtest::shellQuote(dir / "v.json"));
}

// A message as the core's IPC server builds it: the payload's compact text
// for "showUi" and "startNormally", none for "exit".
std::string uiMessageText(const std::string& type, const Ziza::UiGoTarget& target) {
  Ziza::UiMessage message;
  message.setMessageType(Ziza::UiMessageType(type));
  if (type != "exit") {
    Ziza::UiShowPayload payload;
    payload.setGoTarget(target);
    message.setPayloadJson(textOf(payload));
  }
  return textOf(message);
}

TEST(ResultRecords, UiMessagesByteForByte) {
  EXPECT_EQ(uiMessageText("exit", Ziza::UiGoTarget()), R"({"messageType":"exit","payloadJson":""})");
  const std::string show = uiMessageText("showUi", Ziza::UiGoTarget::Normal());
  EXPECT_EQ(show, R"({"messageType":"showUi","payloadJson":"{\"goTarget\":\"normal\"}"})");
  EXPECT_EQ(pythonValue(show, "json.loads(v[\"payloadJson\"])"), R"({"goTarget": "normal"})");
  EXPECT_EQ(uiMessageText("startNormally", Ziza::UiGoTarget()), R"({"messageType":"startNormally","payloadJson":"null"})");
  EXPECT_EQ(uiMessageText("startNormally", Ziza::UiGoTarget::BackupAndShutdown()),
            R"({"messageType":"startNormally","payloadJson":"{\"goTarget\":\"backupAndShutdown\"}"})");
}

TEST(ResultRecords, TaskResultsAreObjectsOrNullAsTheTaskSets) {
  Ziza::DetectBackupsResult detected;
  detected.setBackups({});
  detected.knownToBeNotNull = true;
  EXPECT_EQ(pythonValue(textOf(detected)), R"({"backups": []})");
  Ziza::DetectedBackup backup;
  backup.setBackupStorageUri("file:///E:/Backups/Plan%201");
  backup.setPlanType(Ziza::BackupPlanType::File());
  detected.setBackups({backup, Ziza::DetectedBackup()});
  EXPECT_EQ(textOf(detected), R"({"backups":[{"backupStorageUri":"file:///E:/Backups/Plan%201","encrypted":false,)"
                              R"("planNameIfAvailable":"","planType":"file","storageFormat":null},null]})");

  Ziza::OauthResult oauth;
  oauth.setLoginInfo({});
  EXPECT_EQ(textOf(oauth), "null");
  Ziza::NameValuePair token;
  token.setName("refreshToken");
  token.setAssociatedValue("r-1");
  oauth.setLoginInfo({token});
  EXPECT_EQ(pythonValue(textOf(oauth)), R"({"loginInfo": [{"associatedValue": "r-1", "name": "refreshToken"}]})");

  for (const char* command : {"continue", "exit"}) {
    Ziza::VorInetCheckResult check;
    check.setAppCommand(Ziza::VorInetAppCommand(command));
    EXPECT_EQ(pythonValue(textOf(check)), std::string(R"({"appCommand": ")") + command + "\"}");
  }
  EXPECT_EQ(textOf(Ziza::VorInetCheckResult()), "null");

  Ziza::ChangeVorlaneLoginResult changed;
  changed.knownToBeNotNull = true;
  EXPECT_EQ(textOf(changed), R"({"updatedPlanIds":[]})");
  changed.setUpdatedPlanIds({"p1", "p2"});
  EXPECT_EQ(textOf(changed), R"({"updatedPlanIds":["p1","p2"]})");

  Ziza::VerifyResult verified;
  verified.knownToBeNotNull = true;
  EXPECT_EQ(textOf(verified), R"({"errorList":[]})");
  verified.setErrorList({"Datei \"a.txt\" fehlt"});
  EXPECT_EQ(pythonValue(textOf(verified), "v[\"errorList\"][0]"), R"("Datei \"a.txt\" fehlt")");
}

}  // namespace
