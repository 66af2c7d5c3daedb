// PowerShell events as the task progress records of a scan's stream: the
// machine's powershell.exe says what the table scripts.

#include <gtest/gtest.h>

#include <filesystem>

#include "lampwick/LocalToolOperations.h"
#include "lampwick/StatusRecords.h"
#include "strxtest/TestMachine.h"
#include "win/DeploymentKit.h"

namespace {

using LampwickLib::Util::ModelUtil;
using Step = Lampwick::Handlers::Util::IProgressSequence::Step;
namespace Model = LampwickLib::Model;

std::vector<Model::TaskProgress> records(Lampwick::Handlers::Util::IProgressSequence& sequence) {
  std::vector<Model::TaskProgress> out;
  std::string json;
  while (true) {
    const Step step = sequence.Next(Lampwick::CancellationToken(), std::chrono::seconds(60), json);
    if (step == Step::End) return out;
    if (step == Step::Item) out.push_back(ModelUtil::ParseModelJson<Model::TaskProgress>(json));
  }
}

TEST(PowerShellEventsToTaskProgress, GivesProgressAsAFractionThenTheResult) {
  strxtest::CTestMachine machine;
  machine.write("folders.ini", "[windows]\nsystem=" + (machine.root() / "System32").string() + "\n");
  machine.setEnv("TMPDIR", machine.hostFolder("tmp"));
  win::installSystemTools();
  std::filesystem::create_directories(machine.root() / "powershell");
  struct Case {
    const char* what;
    std::string stdoutText, exitCode;
    std::vector<double> progress;  // of the records before the last
    int status;
    std::string reason, log;  // the result's, the log's texts joined by "|"
  };
  const Case cases[] = {
      {"progress 50, then a failure",
       R"({"type":"progress","percent":50,"activity":"Chkdsk","status":"x"}\n)"
       R"({"type":"warning","message":"w"}\n)"
       R"({"type":"error","message":"The disk is locked","errorId":"Locked,Chkdsk"}\n)"
       R"({"type":"error","message":"Gave up","errorId":null}\n)",
       "1", {0.5}, 500, "unknownError", "The disk is locked [Locked,Chkdsk]|Gave up []"},
      {"no percent, then success",
       R"({"type":"progress","percent":-1,"activity":"a","status":"b"}\n)"
       R"({"type":"completed","state":"Completed","hadErrors":false,"succeeded":true}\n)",
       "0", {-1.0}, 200, "OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine.write("powershell/control.ini", "[File]\nstdout=" + c.stdoutText + "\nexit=" + c.exitCode + "\n");
    auto sequence = LampwickLib::Api::PowerShellEventsToTaskProgress(
        LampwickLib::Util::PowerShellRunner::RunReturningEventsAsync("Get-Date", Lampwick::CancellationToken()));
    const auto got = records(*sequence);
    ASSERT_EQ(got.size(), c.progress.size() + 1);
    for (size_t i = 0; i < c.progress.size(); ++i) {
      EXPECT_EQ(got[i].Progress, c.progress[i]);
      EXPECT_FALSE(got[i].Finished);
      EXPECT_EQ(got[i].Action, "");
      EXPECT_FALSE(got[i].Result);
    }
    const Model::TaskProgress& last = got.back();
    EXPECT_TRUE(last.Finished);
    EXPECT_EQ(last.Progress, 1.0);
    ASSERT_TRUE(last.Result);
    EXPECT_EQ(last.Result->Status, c.status);
    EXPECT_EQ(last.Result->Reason, c.reason);
    if (c.status == 200) {
      EXPECT_EQ(last.Result->BodyJson, "");
      continue;
    }
    const auto body = nlohmann::json::parse(last.Result->BodyJson.value_or("null"));
    EXPECT_EQ(body["error"]["message"], "Failed");
    EXPECT_EQ(body["error"]["code"], "unknownError");
    std::string log;
    for (const auto& entry : body["error"]["log"]) log += (log.empty() ? "" : "|") + entry["text"].get<std::string>();
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
