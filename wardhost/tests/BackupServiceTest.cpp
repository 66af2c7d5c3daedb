// The backup service program end to end: its command line, and the service
// installed, started, running plans on their schedules, paused, aborted,
// killed, crashed and hung, stopped and uninstalled, each command from a
// child process.
#include "BackupServiceWorld.h"
#include <sys/stat.h>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SystemAccountManager.h"
#include "strx/BackupVerifierOp.h"
#include "wdhl/BackupDaemonEntry.h"

namespace wardhosttest {
namespace {

using basq::CTime;
using basq::CTimeSpan;
using basq::P;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The ASSERT leaves only this helper when the file is missing; the calling test is marked as
// failed but goes on.
void expectWellFormed(const std::string& path) {
  ASSERT_TRUE(fs::exists(path)) << path;
  const strxtest::ToolResult r = strxtest::runTool("xmllint --noout " + strxtest::shellQuote(path) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out;
}

// The cases sit on the edges of the match: other letter case and a dotted suffix are accepted,
// while a suffix without a dot, a dot with nothing after it, a missing underscore and an empty ID
// are refused.
TEST(BackupDaemonEntry, ProfileFoldersOfTheSpecialAccountAreItsOwnOnly) {
  struct Case {
    const char* name;
    const char* id;
    bool own;
  } cases[] = {{"_Svc_", "Svc", true},      {"_svc_", "Svc", true},    {"_Svc_.HOST", "Svc", true},
               {"_Svc_x", "Svc", false},    {"_Svc_.", "Svc", false},  {"_Svc", "Svc", false},
               {"__", "", false},           {"___x", "", false},       {"Svc", "Svc", false}};
  for (const Case& c : cases)
    EXPECT_EQ(wdhl::CBackupDaemonEntry::isOwnProfileFolderName(c.name, c.id), c.own) << c.name << " / " << c.id;
}

using BackupService = BackupServiceWorld;

// If the early stop were lost, the daemon would keep working and entry would not come back. Its
// return with 0 therefore already shows that the stop reached a daemon made after the signal.
TEST_F(BackupService, AStopFromTheHostBeforeTheRunHostExistsStopsTheDaemonItMakes) {
  // In this process: the entry is driven as the host drives it, the stop
  // coming while the command line is still being read.
  gthm::IDaemonEntry* entry = createDaemonEntry();
  entry->signalStop();
  std::vector<std::string> args = {daemonProgram(), "run", "--controlFolder=C:\\svc2", "--id=" + id};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until entry has
  // returned.
  for (std::string& a : args) argv.push_back(a.data());
  EXPECT_EQ(entry->entry(int(argv.size()), argv.data()), 0);
  // Gives back the reference createDaemonEntry took for the host; entry must not be used after
  // this.
  entry->dispose();
  // The service's verifier operations check image backups too: an image
  // plan verified after its backup no longer fails as not implemented.
  try {
    P<basq::IFileSystem> files(new basq::CFileSystem());
    strx::CBackupVerifierOp::getDefaultPartsFactory()->createImageBackupVerifier(
        files.get(), basq::CURI(basq::fromHostPath(machine.hostFolder("svc2")), false), strx::backupFormatImage,
        basq::String());
  } catch (const basq::CNotImplementedError& e) {
    // Caught ahead of CError, so that this one kind of error fails the test while a refusal of the
    // folder passes.
    ADD_FAILURE() << e.what();
  } catch (const basq::CError&) {
    // The folder holds no image backup: the verifier was made and refused it.
  }
  const std::string log = readAll(machine.hostFolder("svc2") + "/backupDaemon_run.xml");
  // run writes this record only on its normal way out; after an exception it logs an abort and
  // rethrows instead.
  EXPECT_TRUE(contains(log, "CBackupDaemon::run finished.")) << log;
  struct stat st {};
  ASSERT_EQ(::stat(machine.hostFolder("svc2").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with set-ID and sticky.
  // createDaemonLog asks for 0700 when it makes the folder of a log.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Each case runs one command in a child process and compares its exit code and parts of its
// output. The log files are read only after all cases, since several of them add to the same
// pre-init file.
TEST_F(BackupService, TheCommandLineAnswersWithItsExitCodesAndTextsAndMasksTheRunAsPassword) {
  struct Case {
    std::string args;
    int code;
    std::vector<std::string> printed;
  } cases[] = {
      {"install", 255,
       {"Error: controlFolder option needed.", "COMMAND can be either of the following:",
        "    uninstall uninstall the daemon", "    start     starts the daemon (if it is not already running)"}},
      {"frobnicate --controlFolder=C:\\\\svc", 2, {"FATAL ERROR: Unknown command: frobnicate"}},
      {"--runas-password=s3cret-pw -p s3cret-pw install extra", 1, {"COMMAND can be either of the following:"}},
      {"stop --id=" + id, 2, {"FATAL ERROR: ", "service does not exist"}},
      // A help, not an error, naming every option.
      {"--help", 0,
       {"The backup service: ", "Usage: backupDaemon", "--controlFolder=", "--crashAfterMillis=", "--configVariant=",
        "-h, --help", "COMMAND can be either of the following:", "WINSIM_ROOT", "Exit codes:"}},
      {"-h run", 0, {"Usage: backupDaemon"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = command(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    for (const std::string& p : c.printed) EXPECT_TRUE(contains(r.out, p)) << p << "\n" << r.out;
    // None of these commands may leave a service record, not even the install, which is refused
    // for want of a control folder.
    EXPECT_FALSE(fs::exists(recordPath()));
  }
  // The help goes to stdout alone.
  const strxtest::ToolResult help = strxtest::runTool(strxtest::shellQuote(daemonProgram()) + " --help 2>/dev/null");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(contains(help.out, "Usage: backupDaemon")) << help.out;
  // A command line refused while it is being read does not get as far as the change to the final
  // log, so its records stay in this file.
  const std::string preInit = (machine.root() / "logs" / "daemonPreInitLog.xml").string();
  expectWellFormed(preInit);
  struct stat st {};
  ASSERT_EQ(::stat((machine.root() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the machine's log folder is the service's";
  const std::string early = readAll(preInit);
  EXPECT_TRUE(contains(early, "Bad commandline: controlFolder option not specified.")) << early;
  EXPECT_TRUE(contains(early, "--runas-password=***")) << early;
  // The password was given both as --runas-password= and as -p, so its absence shows that the
  // short form is masked too.
  EXPECT_FALSE(contains(early, "s3cret-pw")) << early;
  // The unknown command did name a control folder, so its log had already moved there when the
  // command was refused.
  expectWellFormed(svc + "/backupDaemon_control.xml");
  EXPECT_TRUE(contains(readAll(svc + "/backupDaemon_control.xml"), "Unknown command: frobnicate"));
}

// Follows one service through its whole life and compares the machine's state after each step:
// record, account, unit file, PID file, status history and profile folders.
TEST_F(BackupService, InstallStartStopAndUninstallLeaveNothingBehindButOtherProfileFolders) {
  // Without --id the service takes the configuration's default ID.
  id = "StrxBackupDaemon";
  // The first two names belong to the service's account and must go with the uninstall; the other
  // two must survive it.
  for (const char* p : {"_StrxBackupDaemon_", "_StrxBackupDaemon_.HOST", "_StrxBackupDaemon_x", "Ann"})
    put(machine.hostFolder("profiles") + "/" + p + "/NTUSER.DAT", "profile");
  put(machine.hostFolder("elsewhere") + "/keep.txt", "keep");
  // The link's name matches the account's pattern, but it leads to a folder elsewhere. A clean-up
  // that followed it would delete keep.txt, which is looked for at the end.
  fs::create_directory_symlink(machine.hostFolder("elsewhere"), machine.hostFolder("profiles") + "/_StrxBackupDaemon_.LINK");

  Result r = command("install --controlFolder=C:\\\\svc");
  ASSERT_EQ(r.code, 0) << r.out;
  const win::CIniFile record = win::CIniFile::load(recordPath());
  const std::string line = record.get("service", "commandLine", "");
  // " daemon" has 7 characters. The size test comes first because size() - 7 wraps around for a
  // shorter line, and substr would then throw. Ending in the command word shows that
  // createDaemonInfo added no options.
  EXPECT_TRUE(line.size() > 7 && line.substr(line.size() - 7) == " daemon") << line << ": no crash or variant options";
  EXPECT_EQ(record.get("service", "account", ""), ".\\_StrxBackupDaemon_");
  EXPECT_TRUE(basq::CSystemAccountManager::get().accountExists("_StrxBackupDaemon_"));
  EXPECT_TRUE(fs::exists(machine.root() / "systemd" / "StrxBackupDaemon.service"));
  // A stopped but installed service gives 0, unlike the stop of a service that does not exist,
  // which gives 2 in the test above.
  EXPECT_EQ(command("stop").code, 0) << "stopping a stopped service";

  r = command("start");
  ASSERT_EQ(r.code, 0) << r.out;
  snlx::CDaemonController controller("StrxBackupDaemon", basq::CWindowsPath());
  ASSERT_EQ(controller.waitRunningAndReady(60000), 1) << serviceOutput();
  // Taken while the service runs, because the wait for its end below needs the process ID.
  const long long pid = servicePid();
  EXPECT_TRUE(fs::exists(svc + "/StrxBackupDaemon.pid"));
  // With no time to wait, the command has to report a timeout; the plain stop after it waits and
  // succeeds.
  r = command("stop --timeout=0");
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(contains(r.out, "Timeout while waiting for daemon to stop.")) << r.out;
  r = command("stop");
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(waitStopped(pid));
  EXPECT_FALSE(fs::exists(svc + "/StrxBackupDaemon.pid"));
  // Start pending with its check points (the host's handle, the run host's
  // steps, the core's start-up), running, stop pending, stopped.
  const std::vector<std::string> h = history();
  // Nine entries are the start, at least three check points and the five closing states. With
  // exactly nine, the loop below covers i = 1 to 3 and expects "2 0", "2 1" and "2 2"; entries 4
  // to 8 are the closing five.
  ASSERT_GE(h.size(), 9u) << serviceOutput();
  EXPECT_EQ(h[0], "start");
  // Written as i + 5 < size rather than i < size - 5, which would wrap around for a short history.
  // The check points must count up from 0 without a gap.
  for (size_t i = 1; i + 5 < h.size(); ++i) EXPECT_EQ(h[i], "2 " + std::to_string(i - 1));
  EXPECT_EQ(std::vector<std::string>(h.end() - 5, h.end()), (std::vector<std::string>{"4 0", "3 0", "3 0", "1 0", "1 0"}));
  // Installed without a crash option, the daemon keeps the delay of -1, and run logs this line.
  EXPECT_TRUE(contains(daemonLog(), "Not scheduling crash"));

  r = command("uninstall");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(recordPath()));
  EXPECT_FALSE(fs::exists(machine.root() / "systemd" / "StrxBackupDaemon.service"));
  EXPECT_FALSE(basq::CSystemAccountManager::get().accountExists("_StrxBackupDaemon_"));
  const std::string profiles = machine.hostFolder("profiles");
  EXPECT_FALSE(fs::exists(profiles + "/_StrxBackupDaemon_"));
  EXPECT_FALSE(fs::exists(profiles + "/_StrxBackupDaemon_.HOST"));
  EXPECT_TRUE(fs::exists(profiles + "/_StrxBackupDaemon_x/NTUSER.DAT"));
  EXPECT_TRUE(fs::exists(profiles + "/Ann/NTUSER.DAT"));
  EXPECT_EQ(readAll(machine.hostFolder("elsewhere") + "/keep.txt"), "keep");
  // The logs outlive the uninstall: the control folder keeps one for the commands and one for the
  // daemon itself.
  for (const char* log : {"backupDaemon_control.xml", "backupDaemon_daemon.xml"}) expectWellFormed(svc + "/" + log);
}

}  // namespace
}  // namespace wardhosttest
