// The disk check as a run command, with a fixture program in the disk
// check program's place that plays a script of output and prompts.
#include <sys/stat.h>

#include <cstdlib>

#include "ServiceCoreTestSupport.h"
#include "strx/RunCommandChkDsk.h"

namespace servicecoretest {
namespace {

using strx::CRunCommandChkDskClient;
using strx::CRunCommandChkDskThread;
using QuestionMode = strx::CBackupMessage_RunCommand::QuestionMode;

TEST(ChkDskLines, ProgressValuesAndStagesFollowTheLinesOfEachFileSystem) {
  P<CRunCommandChkDskThread> t = new CRunCommandChkDskThread(u"c:", false, false);
  struct Case {
    const char* line;
    bool complete;
    double value;
    int kind;
  };
  const Case ntfs[] = {
      {"45 percent complete. (12345 of 23456 files)", true, 0.45, 1},
      {"done; stage: 99%; total: 48%; eta: 0:00:05 ..", false, 0.48, 2},
      {"done; stage: 99%; total: 48%; eta: 0:00:05 ..", true, -1, 0},
      {"stage: 9%; total: 4%; eta: 0:00:05", false, -1, 0},
      {"windows has scanned the file system.", true, -1, 0},
  };
  for (const Case& c : ntfs) {
    int kind = -1;
    EXPECT_DOUBLE_EQ(t->findProgressValueInLineNtfs(String(c.line), c.complete, &kind), c.value) << c.line;
    EXPECT_EQ(kind, c.kind) << c.line;
  }
  EXPECT_DOUBLE_EQ(CRunCommandChkDskThread::findProgressPercentageAtLineStart(u"123 percent", 1), 1.23);
  EXPECT_EQ(CRunCommandChkDskThread::findProgressPercentageAtLineStart(u"  45 percent", 1), -1);
  EXPECT_EQ(CRunCommandChkDskThread::parseProgressPercentageFromString(u"4x"), -1);

  // FAT32 with bad sectors recovered runs two stages.
  P<CRunCommandChkDskThread> fat = new CRunCommandChkDskThread(u"c:", false, true);
  EXPECT_EQ(fat->findAndInitFileSystemInLine(u"the type of the file system is fat32."), CRunCommandChkDskThread::Fat32);
  EXPECT_EQ(fat->getStages(), 2);
  std::vector<double> overall;
  for (double v : {0.2, 0.9, 0.1}) {
    fat->setProgress(v, false);
    overall.push_back(fat->getProgress());
  }
  EXPECT_NEAR(overall[0], 0.1, 1e-9);
  EXPECT_NEAR(overall[1], 0.45, 1e-9);
  EXPECT_NEAR(overall[2], 0.55, 1e-9);
  fat->setProgress(0.9, false);
  fat->setProgress(0.1, false);  // a third stage beyond the two expected
  EXPECT_EQ(fat->getStages(), 3);
  EXPECT_NEAR(fat->getProgress(), 2.1 / 3, 1e-9) << "forced below what was reached";
  EXPECT_EQ(CRunCommandChkDskThread(u"c:", true, false).getChkDskCommandLine(), u"chkdsk /F c:");
  EXPECT_EQ(CRunCommandChkDskThread(u"c:", false, true).getChkDskCommandLine(), u"chkdsk /F /R c:");
}

class CChkDskListener : public basq::CBase, public virtual CRunCommandChkDskClient::IChkDskListener {
 public:
  bool onProgress(double& progress) override {
    progresses.push_back(progress);
    return true;
  }
  void onEnded(bool, int32_t) override {}
  bool askScheduleCheck(const String& driveRoot) override {
    asked.push_back(driveRoot.toUTF8());
    return scheduleAnswer;
  }
  std::vector<double> progresses;
  std::vector<std::string> asked;
  bool scheduleAnswer = true;
};

struct ChkDskWorld : ServiceWorld {
  std::string bin = machine.hostFolder("bin"), scripts = machine.hostFolder("scripts");
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  P<CChkDskListener> listener = new CChkDskListener();

  ChkDskWorld() {
    const std::string fixture = bin + "/chkdsk";
    fs::copy_file("servicecore/tests/chkdsk_fixture.py", fixture, fs::copy_options::overwrite_existing);
    ::chmod(fixture.c_str(), 0755);
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    ::setenv("STRX_CHKDSK_SCRIPT", (scripts + "/script").c_str(), 1);
    ::setenv("STRX_CHKDSK_ANSWERS", (scripts + "/answers").c_str(), 1);
  }
  ~ChkDskWorld() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("STRX_CHKDSK_SCRIPT");
    ::unsetenv("STRX_CHKDSK_ANSWERS");
  }
  // Runs a check of C: with the script; the client, at its end.
  template <class Client = CRunCommandChkDskClient>
  P<Client> check(const std::string& script, QuestionMode mode = QuestionMode::AskClient, bool fix = true) {
    strxtest::writeFile(scripts + "/script", script);
    strxtest::writeFile(scripts + "/answers", "");
    P<CRunCommandChkDskThread> thread = new CRunCommandChkDskThread(u"C:\\", fix, false);
    thread->setScheduleCheckMode(mode);
    thread->start();
    P<Client> client = new Client(thread->getControlServerAddress(), listener.get());
    EXPECT_TRUE(client->waitFinished(-1));
    thread->join();
    return client;
  }
  std::string answers() { return strxtest::readFile(scripts + "/answers"); }
};

const char* const kSchedulePrompt =
    "ask Chkdsk cannot run because the volume is in use by another process.  Would you like to schedule this volume "
    "to be checked the next time the system restarts? (Y/N) \n";

TEST_F(ChkDskWorld, TheCheckReportsItsProgressAndTheScheduleQuestionIsAnsweredPerMode) {
  P<CRunCommandChkDskClient> client = check(
      "out The type of the file system is NTFS.\\r\\n\nout 45 percent complete. (12 of 100 files)\\r\\n\nsleep 0.8\n"
      "out done; stage: 99%; total: 48%; eta: 0:00:05 ..\\r\nout Windows has scanned the file system.\\r\n\n"
      "sleep 0.8\nexit 0\n");
  EXPECT_EQ(client->getResultCode(), 0);
  EXPECT_EQ(answers(), "/F c:\n") << "the program's arguments";
  EXPECT_NE(std::find(listener->progresses.begin(), listener->progresses.end(), 0.45), listener->progresses.end());
  EXPECT_NE(std::find(listener->progresses.begin(), listener->progresses.end(), 0.48), listener->progresses.end());
  EXPECT_EQ(client->getProgress(), 1.0);

  // The prompt stands in a paragraph of its own, as the program prints it.
  const std::string ntfs = "out The type of the file system is NTFS.\\r\\n\nout \\r\\n\n";
  struct Case {
    const char* what;
    std::string prompt;
    QuestionMode mode;
    bool clientSays;
    std::string answer;
    int resultCode;
    size_t asked;
  };
  const Case cases[] = {
      {"the client is asked and says yes", kSchedulePrompt, QuestionMode::AskClient, true, "y", 5, 1},
      {"the client is asked and says no", kSchedulePrompt, QuestionMode::AskClient, false, "n", 4, 1},
      {"answered yes without asking", kSchedulePrompt, QuestionMode::AnswerYes, false, "y", 2, 0},
      {"answered no without asking", kSchedulePrompt, QuestionMode::AnswerNo, true, "n", 2, 0},
      {"two sentences before it: not the schedule question",
       "ask Chkdsk found errors. It will fix them.  Continue? (Y/N) \n", QuestionMode::AskClient, true, "n", 2, 0},
      {"options of another language", "ask Chkdsk kann nicht ausgefuehrt werden.  Pruefung planen? (J/N) \n",
       QuestionMode::AnswerYes, true, "j", 2, 0},
      {"options without a separator are wrong", "ask Chkdsk cannot run.  Schedule it? (abc) \n",
       QuestionMode::AnswerYes, true, "n", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listener = new CChkDskListener();
    listener->scheduleAnswer = c.clientSays;
    client = check(ntfs + c.prompt + "exit 2\n", c.mode);
    EXPECT_EQ(answers(), "/F c:\n" + c.answer + "\n");
    EXPECT_EQ(client->getResultCode(), c.resultCode);
    EXPECT_EQ(listener->asked.size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(listener->asked[0], "c:");
    }
  }
  EXPECT_EQ(count("WRONG answer options \"abc\" read from: "), 1);
}

TEST_F(ChkDskWorld, TheResultTextIsJsonWithASummaryAndTheOutputWithRunsOfProgressShrunk) {
  std::string script =
      "out The type of the file system is NTFS.\\r\\n\nout Stage 1: Examining basic file system structure ...\\r\\n\n";
  for (int i = 1; i <= 200; ++i)
    script += "out " + std::to_string(i / 2) + " percent complete. (" + std::to_string(i) +
              " of 200 file records processed)\\r\\n\n";
  script +=
      "out Windows has scanned the file system and found no problems.\\r\\n\nout No further action is required.\\r\\n\n"
      "out \\r\\n\nout   1000 KB total disk space.\\r\\n\nout      4 KB in 1 files.\\r\\n\nexit 0\n";
  // The thread's result text as a plain client receives it.
  P<strx::CRunCommandClient> plain = check<strx::CRunCommandClient>(script);
  const std::string result = scripts + "/result.json";
  strxtest::writeFile(result, plain->getResultDataString().toUTF8());
  EXPECT_EQ(strxtest::mustRunTool("jq -r .summary " + strxtest::shellQuote(result)),
            "Windows has scanned the file system and found no problems.\nNo further action is required.\n\n"
            "1000 KB total disk space.\n4 KB in 1 files.\n");
  EXPECT_EQ(strxtest::mustRunTool("jq -r .output " + strxtest::shellQuote(result) + " | grep -c 'percent complete'"),
            "2\n")
      << "a run of progress lines keeps its first and last";
  EXPECT_NE(strxtest::mustRunTool("jq -r .output " + strxtest::shellQuote(result)).find("100 percent complete. (200 of"),
            std::string::npos);

  // The disk check client takes the summary and the output apart.
  P<CRunCommandChkDskClient> client = check(script);
  EXPECT_EQ(client->getResultCode(), 0);
  EXPECT_EQ(client->getChkDskSummaryText().toUTF8().substr(0, 22), "Windows has scanned th");
  EXPECT_EQ(client->getResultDataString().toUTF8().rfind("The type of the file system is NTFS.", 0), 0u);
  // With exit code 3 there is no summary.
  client = check(script.substr(0, script.size() - 7) + "exit 3\n");
  EXPECT_EQ(client->getResultCode(), 3);
  EXPECT_EQ(client->getChkDskSummaryText(), String());
}

TEST_F(ChkDskWorld, ADriveThatIsNotThereIsAResultAndAMalformedOneAnError) {
  struct Case {
    const char16_t* driveRoot;
    bool error;
  };
  for (const Case& c : {Case{u"", false}, Case{u"q:", false}, Case{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", false},
                        Case{u"1:", true}, Case{u"nothing", false}}) {
    SCOPED_TRACE(String(c.driveRoot).toUTF8());
    strxtest::writeFile(scripts + "/answers", "");
    P<CRunCommandChkDskThread> thread = new CRunCommandChkDskThread(String(c.driveRoot), false, false);
    thread->start();
    P<CRunCommandChkDskClient> client = new CRunCommandChkDskClient(thread->getControlServerAddress(), listener.get());
    if (c.error) {
      EXPECT_THROW(client->waitFinished(-1), strx::CServerError);
    } else {
      EXPECT_TRUE(client->waitFinished(-1));
      EXPECT_EQ(client->getResultCode(), CRunCommandChkDskClient::MissingDriveOrVolume);
    }
    thread->join();
    EXPECT_EQ(answers(), "") << "the check never ran";
  }
}

}  // namespace
}  // namespace servicecoretest
