/*
 * Checks starting, watching and ending child processes, along with command line quoting, the
 * default-app openers and the PID file. Most tests run small standard programs and judge them by
 * output, exit code or ending signal. Where output is captured, it is read to its end before the
 * child is waited for, so a child cannot hang on a full pipe. The openers are replaced by scripts,
 * named in environment variables, that write what they were given to a file.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "basq/Process.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace basq;

namespace {

// Reads until the child's output ends. The bytes are gathered first and decoded once, so a UTF-8
// character cut by the 512-byte buffer stays whole.
String collect(CIPCConnectionToSubProcess& c) {
  std::string all;
  char buf[512];
  P<IInStream> s = c.getInStream();
  for (int64_t n; (n = s->readLax(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return String::fromUTF8(all);
}

// The opener runs on its own; what it writes, it writes at once.
bool openerWrote(const std::string& seen) {
  // The shell creates the file before printf fills it, so waiting for the file alone could catch
  // it empty. Only text in it ends the wait.
  return strxtest::waitFor(
      "the opener's arguments in " + seen,
      [&] { return std::filesystem::exists(seen) ? strxtest::readFile(seen) : std::string(); },
      [](const std::string& text) { return !text.empty(); });
}

}  // namespace

TEST(Process, ExecAsyncGivesTheChildExactlyTheEnvironment) {
  TEnvironment env{{"ONLY_THIS", "1"}, {"AND", "a b=c"}};
  P<CIPCConnectionToSubProcess> out(new CIPCConnectionToSubProcess);
  P<CProcess> p = execAsync(CExecCommand("/usr/bin/env"), nullptr, true, nullptr, out, nullptr, &env);
  String text = collect(*out);
  ASSERT_TRUE(p->waitFinished(-1));
  EXPECT_EQ(p->getExitCode(), 0);
  // Compared as a whole, so a single variable inherited from the test process would fail it.
  EXPECT_EQ(text, "AND=a b=c\nONLY_THIS=1\n");
}

TEST(Process, ChildStartedAsAnotherUserHasOnlyThatUsersGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // A set, because the primary group may be listed twice and the order does not matter.
  std::set<gid_t> expected{nobody->pw_gid};
  {
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // getgrouplist takes the capacity in n and leaves the real count there; it returns -1 if 64
    // entries are too few.
    ASSERT_GE(::getgrouplist(nobody->pw_name, nobody->pw_gid, list.data(), &n), 0);
    expected.insert(list.begin(), list.begin() + n);
  }
  // A starter with a group of its own that nobody lacks, in a process of
  // its own so that this one keeps its groups.
  const gid_t starterGroup = 4242;
  // If nobody were in this group, finding it in the child would prove nothing.
  ASSERT_EQ(expected.count(starterGroup), 0u);
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(pipeFDs[0]);
    const gid_t own[] = {0, starterGroup};
    // The exit codes 3, 4 and 5 tell which step failed. The parent prints the raw wait status, in
    // which exit code 3 appears as 3 * 256 = 768.
    if (::setgroups(2, own) != 0) ::_exit(3);
    const CImpersonation who{nobody->pw_uid, nobody->pw_gid};
    P<CIPCConnectionToSubProcess> out(new CIPCConnectionToSubProcess);
    P<CProcess> p = execAsync(CExecCommand("/usr/bin/id", {"-G"}), &who, true, nullptr, out);
    const std::string text = collect(*out).toUTF8();
    p->waitFinished(-1);
    if (::write(pipeFDs[1], text.data(), text.size()) != ssize_t(text.size())) ::_exit(4);
    ::_exit(p->getExitCode() == 0 ? 0 : 5);
  }
  ::close(pipeFDs[1]);
  std::string text;
  char buf[256];
  // The read ends only when no write end is open any more, which is why the parent has closed its
  // own copy first.
  for (ssize_t n; (n = ::read(pipeFDs[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(pipeFDs[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<gid_t> got;
  std::istringstream in(text);
  for (gid_t g; in >> g;) got.insert(g);
  // id -G prints numeric group ids parted by spaces. A group kept from the starter would show up
  // here as 4242.
  EXPECT_EQ(got, expected) << text;
}

TEST(Process, ExitCodesAndSignals) {
  // The lax call returns the exit code, while execSync throws for any code but 0.
  EXPECT_EQ(execSyncLax(makeShellCommand("exit 7")), 7);
  EXPECT_NO_THROW(execSync(CExecCommand("true")));
  EXPECT_THROW(execSync(CExecCommand("false")), CError);
  P<CProcess> sleeper = execAsync(CExecCommand("sleep", {"30"}));
  // A wait of 0 only asks, and while the child runs there is no exit code to get.
  EXPECT_FALSE(sleeper->waitFinished(0));
  EXPECT_THROW(sleeper->getExitCode(), CBadStateError);
  ::kill(static_cast<pid_t>(sleeper->getID()), SIGKILL);
  ASSERT_TRUE(sleeper->waitFinished(-1));
  EXPECT_EQ(sleeper->getExitCode(), -1);  // ended by a signal
  EXPECT_EQ(sleeper->getTermSignal(), SIGKILL);
  P<CProcess> termed = execAsync(CExecCommand("sleep", {"30"}));
  termed->kill(CTimeSpan::fromSeconds(5));
  // Read without a wait in between, so kill() must return only after the child has ended. That the
  // signal is SIGTERM shows the child was asked to stop and not forced.
  EXPECT_EQ(termed->getExitCode(), -1);
  EXPECT_EQ(termed->getTermSignal(), SIGTERM);
}

TEST(Process, MissingProgramIsAClearError) {
  // A program that cannot be started is reported by the start call itself, not later as an exit
  // code.
  EXPECT_THROW(execAsync(CExecCommand("no-such-program-here")), CFileSystemError);
  try {
    execAsync(CExecCommand("/nonexistent/prog"));
    FAIL();
  } catch (const CError& e) {
    EXPECT_TRUE(e.getMessage().contains("Cannot start"));
  }
}

TEST(Process, ShellOutputsAreCollectedSeparately) {
  String out, err;
  int code = execThroughShellSyncLaxReturnOutputInString("echo to-out; echo to-err >&2; exit 3", out, err);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "to-out\n");
  EXPECT_EQ(err, "to-err\n");
}

TEST(Process, SubProcessConnectionFeedsStandardInput) {
  P<CIPCConnectionToSubProcess> io(new CIPCConnectionToSubProcess);
  P<CProcess> p = execAsync(CExecCommand("tr", {"a-z", "A-Z"}), nullptr, true, io, io, io);
  io->getOutStream()->write("shout\n", 6);
  // tr reads until its input ends. Without this call it would go on waiting, and so would the read
  // below.
  io->closeChildInput();
  EXPECT_EQ(collect(*io), "SHOUT\n");
  EXPECT_TRUE(p->waitFinished(-1));
  EXPECT_EQ(p->getExitCode(), 0);
}

TEST(Process, DisconnectedChildRunsInANewSession) {
  strxtest::TempDir dir;
  std::string file = dir / "sid";
  // Field 6 of /proc/PID/stat is the session id. $$ stays the pid of the shell even though cut
  // runs as its child.
  P<CProcess> p = execDisconnected(makeShellCommand(String("cut -d' ' -f6 /proc/$$/stat > '" + file + "'; echo $$ >> '" + file + "'")));
  ASSERT_TRUE(p->waitFinished(-1));
  std::string text = strxtest::readFile(file);
  // Without a newline, find would give npos, and npos + 1 is 0: the text would then be compared
  // with itself and pass.
  ASSERT_NE(text.find('\n'), std::string::npos);
  // Its session id is its own pid: setsid made it a session leader.
  EXPECT_EQ(std::stol(text), std::stol(text.substr(text.find('\n') + 1)));
}

TEST(Process, CommandLinesQuoteAndParseBack) {
  struct Case {
    const char* line;
    std::vector<String> parts;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"my prog\" 'x y' z\\ w", {"my prog", "x y", "z w"}},
      {"p \"say \\\"hi\\\"\"", {"p", "say \"hi\""}},
      {"p ''", {"p", ""}},
  };
  for (const auto& c : cases) {
    CExecCommand cmd = CExecCommand::parseCommandLine(c.line);
    std::vector<String> got{cmd.getProgram()};
    got.insert(got.end(), cmd.getArgs().begin(), cmd.getArgs().end());
    EXPECT_EQ(got, c.parts) << c.line;
    // The built command line must parse back to the same program and arguments, whatever quoting
    // it chose.
    CExecCommand again = CExecCommand::parseCommandLine(cmd.getCommandLine());
    EXPECT_EQ(again.getProgram(), cmd.getProgram());
    EXPECT_EQ(again.getArgs(), cmd.getArgs()) << cmd.getCommandLine().toUTF8();
  }
  EXPECT_THROW(CExecCommand::parseCommandLine("p 'open"), CParseError);
  EXPECT_EQ(makeShellCommand("echo hi").getCommandLine(), "/bin/sh -c 'echo hi'");
}

TEST(Process, OpenWithDefaultAppOnlyOpensWebAndMailAddresses) {
  strxtest::TempDir dir;
  std::string opener = dir / "opener.sh", seen = dir / "seen";
  strxtest::writeFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv("BASQ_URL_OPENER", opener.c_str(), 1);
  for (const char* bad : {"file:///etc/passwd", "/bin/sh", "javascript:alert(1)", "https://x y", "http://", "ftp://h/",
                          "mailto:", "mailto:a b"})
    EXPECT_THROW(openWithDefaultApp(bad), CInvalidArgError) << bad;
  // The & must arrive untouched; a shell reading the address would cut it there.
  openWithDefaultApp("https://example.org/a?b=c&d");
  EXPECT_TRUE(openerWrote(seen));
  EXPECT_EQ(strxtest::readFile(seen), "https://example.org/a?b=c&d");
  // Removed so that the next wait cannot be satisfied by the first answer.
  std::filesystem::remove(seen);
  openWithDefaultApp("mailto:ann@example.org");
  EXPECT_TRUE(openerWrote(seen));
  EXPECT_EQ(strxtest::readFile(seen), "mailto:ann@example.org");
}

TEST(Process, OpenFileWithDefaultAppOpensOnlyAnExistingFile) {
  strxtest::TempDir dir;
  std::string opener = dir / "opener.sh", seen = dir / "seen", page = dir / "a page.html";
  // The number of arguments is written too, since a path split at its space would arrive as two.
  strxtest::writeFile(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  strxtest::writeFile(page, "<p>");
  ::setenv("BASQ_FILE_OPENER", opener.c_str(), 1);
  // A folder exists but is no file, and is refused just like a missing path.
  for (const std::string& bad : {dir / "missing.html", dir.str()})
    EXPECT_THROW(openFileWithDefaultApp(fromHostPath(bad)), CInvalidArgError) << bad;
  openFileWithDefaultApp(fromHostPath(page));
  EXPECT_TRUE(openerWrote(seen));
  EXPECT_EQ(strxtest::readFile(seen), "1|" + page) << "one argument, the host path, spaces kept";
  ::unsetenv("BASQ_FILE_OPENER");
}

TEST(Process, PIDFileHoldsOurIdWhileItLives) {
  strxtest::TempDir dir;
  String path(dir / "daemon.pid");
  {
    P<CPIDFile> f(new CPIDFile(path));
    EXPECT_EQ(CPIDFile::readPID(path), CProcess::getCurrentID());
    // The lock holds even against a second attempt from the same process. Once f is gone, reading
    // the file gives -1.
    EXPECT_THROW(CPIDFile second(path), CLockFileError);
  }
  EXPECT_EQ(CPIDFile::readPID(path), -1);
  EXPECT_TRUE(CProcess::getOwnExecutablePath().endsWith("basq_tests"));
}

// Splitting follows the Windows rules, not those of a Unix shell: quotes in the middle of an
// argument group text and vanish, single quotes mean nothing, and characters such as $, ` and ;
// are plain text.
TEST(Process, WindowsCommandLineParamsSplitAsWindowsDoes) {
  const struct {
    const char* in;
    std::vector<String> out;
  } cases[] = {
      {"", {}},
      {"  a  b ", {"a", "b"}},
      {"/e,/root,\"C:\\My Data\\x\"", {"/e,/root,C:\\My Data\\x"}},
      {"\"a b\" c", {"a b", "c"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},     // backslashes stay unless before a quote
      {"a\\\\\"b c\"", {"a\\b c"}},           // 2n backslashes + quote: n, and the quote groups
      {"a\\\"b", {"a\"b"}},                       // 2n+1: n and a literal quote
      {"\"\"", {""}},                                 // an empty quoted argument
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},   // "" inside quotes
      {"$(id) `id` ; |", {"$(id)", "`id`", ";", "|"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLineParams(String(c.in)), c.out) << c.in;
  // The program exists, so the refusal is for the verb "edit".
  EXPECT_THROW(windowsShellExecute("edit", "/bin/true", ""), CInvalidArgError);
}
