// Console commands run by run-command threads in the test's process and
// followed by their clients; the output reader over a socket the test
// writes to.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "ServiceCoreTestSupport.h"
#include "strx/RunCommandClient.h"
#include "strx/RunCommandThread.h"

namespace servicecoretest {
namespace {

using strx::CRunCommandClient;
using strx::CRunCommandThreadOutputReader;
using strx::CRunCustomCommandThread;
using Mode = strx::CBackupMessage_RunCommand::CommandMode;

// The write end of a socket whose read end the reader takes.
struct Feed {
  P<basq::CIPCConnectionToSubProcess> connection = new basq::CIPCConnectionToSubProcess();
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(connection->getChildFD(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end() { connection->releaseChildFD(); }
};

std::vector<std::string> lines(CRunCommandThreadOutputReader& reader) {
  std::vector<std::string> out;
  while (reader.nextLine()) out.push_back(reader.getLine().toUTF8());
  return out;
}

using Lines = std::vector<std::string>;

TEST(OutputReader, LinesEndAtTheirTerminatorAndTheRestWaitsForTheEndOfTheOutput) {
  {
    Feed feed;
    P<CRunCommandThreadOutputReader> reader = new CRunCommandThreadOutputReader(feed.connection->getInStream().get(), -1, 5);
    feed.write("a\r\nb\ncd");
    EXPECT_EQ(lines(*reader), (Lines{"a\r\n", "b\n"}));
    feed.end();
    EXPECT_EQ(lines(*reader), (Lines{"cd"}));
  }
  {
    // A CR at the end may be the start of CR LF: it waits while the output goes on.
    Feed feed;
    P<CRunCommandThreadOutputReader> reader = new CRunCommandThreadOutputReader(feed.connection->getInStream().get(), -1, 5);
    feed.write("50%\r60%\r");
    EXPECT_EQ(lines(*reader), (Lines{"50%\r"}));
    feed.end();
    reader->close();
    EXPECT_EQ(lines(*reader), (Lines{"60%\r"}));
    EXPECT_EQ(reader->getCompleteOutput().toUTF8(), "50%\r60%\r");
  }
  {
    Feed feed;
    P<CRunCommandThreadOutputReader> reader = new CRunCommandThreadOutputReader(feed.connection->getInStream().get(), -1, 5);
    feed.write("one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
    ASSERT_TRUE(reader->nextLine());
    EXPECT_EQ(reader->getLineHistory().toUTF8(), "one\n") << "from the start while the history is empty";
    for (int i = 1; i < 7; ++i) ASSERT_TRUE(reader->nextLine());
    EXPECT_EQ(reader->getLineHistory().toUTF8(), "two\nthree\nfour\nfive\nsix\nseven\n") << "five lines before the current";
    int32_t start = 99;
    CRunCommandThreadOutputReader empty((String()));
    EXPECT_EQ(empty.getRemainingOutputAfterCurrentLine(start), String());
    EXPECT_EQ(start, 99);
  }
}

TEST(OutputReader, OutputIsDecodedAsTheConsoleWroteItAlsoWhenACharacterIsSplitBetweenReads) {
  // The console's CP850 bytes as another program makes them.
  const std::string cp850 = strxtest::mustRunTool(
      "python3 -c " +
      strxtest::shellQuote("import sys; sys.stdout.buffer.write('Pr\\u00fcfung \\u00e9t\\u00e9\\r\\n'.encode('cp850'))"));
  ASSERT_EQ(cp850.size(), 13u);
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    int32_t codepage;
    std::string text;  // UTF-8
  };
  const Case cases[] = {
      {"UTF-16LE", {std::string("A\0B\0\r\0\n\0", 8)}, -1, "AB\r\n"},
      {"CP850 with its code page", {cp850}, 850, "Pr\u00fcfung \u00e9t\u00e9\r\n"},
      {"CP850 without one", {cp850}, 0, "Pr\ufffdfung \ufffdt\ufffd\r\n"},
      {"an unknown code page is not taken", {cp850}, 99999, "Pr\ufffdfung \ufffdt\ufffd\r\n"},
      {"UTF-8 split inside a character", {"gr\xc3", "\xbc\xc3\x9f" "e\n"}, -1, "gr\u00fc\u00dfe\n"},
      {"UTF-16 split inside a unit", {std::string("A\0B\0C", 5), std::string("\0\r\0\n\0", 5)}, -1, "ABC\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Feed feed;
    P<CRunCommandThreadOutputReader> reader =
        new CRunCommandThreadOutputReader(feed.connection->getInStream().get(), c.codepage, 5);
    for (const std::string& r : c.reads) {
      feed.write(r);
      reader->nextLine();  // each read decoded as it comes
    }
    feed.end();
    EXPECT_EQ(reader->getCompleteOutput().toUTF8(), c.text);
  }
  CRunCommandThreadOutputReader reader(String{});
  reader.setNonAsciiCodepage(99999, false);
  EXPECT_EQ(CRunCommandThreadOutputReader::createStringFromBuffer(
                reinterpret_cast<const unsigned char*>(cp850.data()), cp850.size(), 850, true)
                .toUTF8(),
            "Pr\u00fcfung \u00e9t\u00e9\r\n");
}

// Records what the client is told.
class CListener : public basq::CBase, public virtual CRunCommandClient::IListener {
 public:
  bool onProgress(double& progress) override {
    progresses.push_back(progress);
    return true;
  }
  void onEnded(bool aborted, int32_t exitCode) override {
    ended = true;
    endedAborted = aborted;
    endedExitCode = exitCode;
  }
  std::vector<double> progresses;
  bool ended = false, endedAborted = false;
  int32_t endedExitCode = -2;
};

struct RunCommandWorld : ServiceWorld {
  P<CListener> listener = new CListener();
  std::string tmp = machine.hostFolder("tmp");

  // Runs the command to its end through a client; the client.
  P<CRunCommandClient> run(const String& commandLine, int32_t mode) {
    listener = new CListener();
    P<CRunCustomCommandThread> thread = new CRunCustomCommandThread(commandLine, mode, String());
    thread->start();
    P<CRunCommandClient> client = new CRunCommandClient(thread->getControlServerAddress(), listener.get());
    EXPECT_EQ(client->getProgress(), -1.0);
    EXPECT_TRUE(client->waitFinished(-1));
    thread->join();
    return client;
  }
};

TEST_F(RunCommandWorld, ACustomCommandRunsInEachModeAndEndsWithItsExitCodeAndOutput) {
  const std::string copy = tmp + "/script-copy";
  // Each line ends in a comment, so the shell does not see the CR of the batch file's CR LF.
  const String script = String::fromUTF8("echo one #\ncp \"$0\" '" + copy + "' #\r\nexit 3 #");
  struct Case {
    const char* what;
    String commandLine;
    int32_t mode;
    int32_t exitCode;
    std::string output;
  };
  const Case cases[] = {
      {"a program: shell syntax reaches it as text", u"echo a&b", Mode::Program, 0, "a&b\n"},
      {"a program line of two lines runs through the shell", u"echo one\r\necho two", Mode::Program, 0, "one\ntwo\n"},
      {"shell lines run one after the other", u"echo one\r\necho two; exit 4\r\n\r\n", Mode::Shell, 4, "one\ntwo\n"},
      {"a script runs from a batch file", script, Mode::BatchScript, 3, "one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    P<CRunCommandClient> client = run(c.commandLine, c.mode);
    EXPECT_FALSE(client->getAborted());
    EXPECT_EQ(client->getExitCode(), c.exitCode);
    EXPECT_EQ(client->getResultDataString().toUTF8(), c.output);
    EXPECT_EQ(client->getProgress(), 1.0);
    EXPECT_TRUE(listener->ended);
  }
  // The batch file had CR LF line ends only, and is gone.
  EXPECT_EQ(strxtest::mustRunTool("tr -cd '\\r\\n' < " + strxtest::shellQuote(copy) + " | od -An -c | tr -d ' \\n'"),
            "\\r\\n\\r\\n");
  for (const auto& entry : fs::directory_iterator(tmp))
    EXPECT_NE(entry.path().extension(), ".bat") << entry.path();

  // An empty command line fails before anything starts.
  P<CRunCustomCommandThread> thread = new CRunCustomCommandThread(String(), Mode::Shell, String());
  thread->start();
  P<CRunCommandClient> client = new CRunCommandClient(thread->getControlServerAddress(), listener.get());
  try {
    client->waitFinished(-1);
    ADD_FAILURE() << "no error";
  } catch (const strx::CServerError& e) {
    EXPECT_EQ(e.getMessage(), u"Missing command line");
  }
  EXPECT_TRUE(client->getAborted());
  EXPECT_EQ(client->getResultDataString(), u"Missing command line");
  EXPECT_THROW(client->work(), basq::CError) << "the failure is thrown again";
  thread->join();
}

TEST_F(RunCommandWorld, AnAbortKillsTheCommandAndAClientThatNeverComesStartsNothing) {
  const std::string pidFile = tmp + "/pid";
  P<CRunCustomCommandThread> thread = new CRunCustomCommandThread(
      String::fromUTF8("echo started; echo $$ > '" + pidFile + "'; exec sleep 600"), Mode::Shell, String());
  thread->start();
  P<CRunCommandClient> client = new CRunCommandClient(thread->getControlServerAddress(), listener.get());
  ASSERT_TRUE(strxtest::waitFor(
      "the command's pid in " + pidFile,
      [&] {
        client->work();
        return fs::exists(pidFile) ? strxtest::readFile(pidFile) : std::string("(no file)");
      },
      [](const std::string& text) { return !text.empty() && text != "(no file)"; }));
  const pid_t pid = static_cast<pid_t>(std::stol(strxtest::readFile(pidFile)));
  client->abort();
  EXPECT_TRUE(client->waitFinished(-1));
  EXPECT_TRUE(client->getAborted());
  EXPECT_TRUE(client->getUserAborted());
  EXPECT_EQ(client->getExitCode(), -1);
  EXPECT_EQ(client->getResultDataString().toUTF8(), "started\n");
  thread->join();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the command still runs";

  const std::string marker = tmp + "/started";
  P<CRunCustomCommandThread> lonely =
      new CRunCustomCommandThread(String::fromUTF8("touch '" + marker + "'"), Mode::Shell, String());
  lonely->setClientWaitMillis(500);
  lonely->start();
  lonely->join();
  EXPECT_FALSE(fs::exists(marker));
  bool timedOut = false;
  for (const basq::CLogRecord& r : log.records())
    timedOut |= r.error && r.error->getMessage() == u"Timeout waiting for client to connect.";
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(count("Error sending error response in command thread"), 1);
}

}  // namespace
}  // namespace servicecoretest
