/*
 * Checks the process-wide account, system and power managers against small files in a temporary
 * directory. The fixture points WINSIM_ROOT at that directory before each of its tests, so
 * accounts.ini, elevation.ini and power.ini start out absent and a test writes what it needs. A
 * typical test writes a file, calls a singleton, then compares the returned value, the log or the
 * file left on disk. The singletons and libc's utmp file name outlive a test, so a test that
 * overrides them must put them back. The access control, system information and init counter tests
 * at the end work without the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "basq/AccessControl.h"
#include "basq/BasqInit.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemAccountManager.h"
#include "basq/SystemInfo.h"
#include "basq/SystemManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace basq;

namespace {

class SystemTest : public ::testing::Test {
 protected:
  // The last argument makes setenv overwrite, so the root of the preceding test gives way to this
  // one's.
  void SetUp() override { ::setenv("WINSIM_ROOT", m_dir.str().c_str(), 1); }
  strxtest::TempDir m_dir;
};

// Writes one record to the utmp file that libc currently has selected, so the caller must call
// utmpxname and setutxent first. The line needs at least two characters, because the id is cut
// from its end. The assertion leaves only this helper; the calling test goes on.
void addSession(const char* user, const char* line, short type) {
  utmpx u{};
  u.ut_type = type;
  u.ut_pid = 4242;
  // The record starts zeroed, and one byte less than the field is copied, so a long name still
  // ends in a null.
  std::strncpy(u.ut_user, user, sizeof u.ut_user - 1);
  std::strncpy(u.ut_line, line, sizeof u.ut_line - 1);
  // The id is the last two characters: "pts/11" gives "11". pututxline replaces an existing
  // session record with the same id, so lines in one file must differ in their endings.
  std::strncpy(u.ut_id, line + std::strlen(line) - 2, sizeof u.ut_id);
  ASSERT_NE(::pututxline(&u), nullptr);
}

}  // namespace

TEST_F(SystemTest, LoggedOnUsersComeFromUtmpAsWhoSeesThem) {
  std::string file = m_dir / "utmp";
  // pututxline does not create a missing file, so an empty one has to exist first.
  strxtest::writeFile(file, "");
  ::utmpxname(file.c_str());
  ::setutxent();
  addSession("ann", "pts/11", USER_PROCESS);
  // bob's record is of a session that has ended, so he must not be listed. ann has two live
  // sessions and must be listed once.
  addSession("bob", "pts/12", DEAD_PROCESS);
  addSession("carl", "pts/13", USER_PROCESS);
  addSession("ann", "pts/14", USER_PROCESS);
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);

  CSystemManager::get().setUtmpFileForTests(String(file));
  std::vector<String> names;
  CSystemManager::get().getLoggedOnUserNames(names);
  // The manager is shared by the whole process, so the path of this temporary file must not stay
  // in it.
  CSystemManager::get().setUtmpFileForTests(String());
  EXPECT_EQ(names, (std::vector<String>{"ann", "carl"}));

  // Reads the same file with the system's own tool: the live sessions ann, carl and ann become
  // "ann carl " after sort -u, the last newline turning into the trailing space.
  std::string out = m_dir / "who.txt";
  ASSERT_EQ(
      strxtest::runTool("who '" + file + "' | awk '{print $1}' | sort -u | tr '\\n' ' ' > '" + out + "'").exitCode, 0);
  EXPECT_EQ(strxtest::readFile(out), "ann carl ");
}

// A user is logged on with a session of his own in utmp, or with a process
// whose terminal is that of a session in utmp (su on another's terminal);
// a terminal of his own making, with no session, does not make him one.
TEST_F(SystemTest, LoggedOnUsersAreThoseWithASessionOrAProcessOnASessionsTerminal) {
  // O_NOCTTY keeps the test process from taking the terminal as its own; only the child is to have
  // it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // A root without /dev/pts mounted (a bare chroot) has no terminals to give.
  if (master < 0 && (errno == ENOENT || errno == ENODEV)) GTEST_SKIP() << "no pseudo-terminals here (/dev/pts)";
  ASSERT_GE(master, 0);
  // The slave side can be opened only after both grantpt and unlockpt.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The master can open while the slave's node is not visible in this root, so the path is checked
  // as well.
  if (!std::filesystem::exists(::ptsname(master))) GTEST_SKIP() << "no pseudo-terminals here (/dev/pts)";
  const std::string slave = ::ptsname(master);
  // The child sends one byte through this pipe once it holds the terminal; without it the parent
  // could look for the process too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, so it never runs the test framework's exit handlers or the
  // parent's destructors.
  if (child == 0) {
    // A new session whose controlling terminal is the pty.
    if (::setsid() < 0 || ::open(slave.c_str(), O_RDWR) < 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  // The child waits for ever: it goes however the test ends.
  struct Reaper {
    pid_t pid;
    // The child sleeps in pause() without end, so it is killed before waitpid collects it. As a
    // destructor this also runs when an assertion returns early.
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  char r;
  // Blocks until the child has opened its terminal.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  const std::string file = m_dir / "utmp";
  // Each call empties the file first, so it holds just the given entries. libc's file name is put
  // back before the manager is pointed at the file.
  auto sessions = [&](const std::vector<std::pair<const char*, std::string>>& entries) {
    strxtest::writeFile(file, "");
    ::utmpxname(file.c_str());
    ::setutxent();
    for (const auto& [user, line] : entries) addSession(user, line.c_str(), USER_PROCESS);
    ::endutxent();
    ::utmpxname(_PATH_UTMPX);
    CSystemManager::get().setUtmpFileForTests(String(file));
  };
  const int64_t me = int64_t(::getuid());
  // utmp names terminals without the directory: "/dev/pts/5" is stored as "pts/5".
  const std::string line = slave.substr(std::strlen("/dev/"));
  // The recorded user is a name with no account, so a match can come only through the terminal,
  // and the child is not on this one.
  sessions({{"strx-nobody-has-this-name", "pts/98765"}});
  EXPECT_FALSE(CSystemManager::get().isLoggedOnUser(me)) << "a terminal without a session";
  // Only the line differs from the case before, so the child's terminal alone turns the answer to
  // true.
  sessions({{"strx-nobody-has-this-name", line}});
  EXPECT_TRUE(CSystemManager::get().isLoggedOnUser(me)) << "a process on a session's terminal";
  EXPECT_FALSE(CSystemManager::get().isLoggedOnUser(65534));
  // Now the name matches and the terminal does not: nobody counts without any process, while the
  // child's terminal is no longer in the file.
  sessions({{"nobody", "pts/98765"}});
  EXPECT_TRUE(CSystemManager::get().isLoggedOnUser(65534)) << "a session in utmp";
  EXPECT_FALSE(CSystemManager::get().isLoggedOnUser(me));
  CSystemManager::get().setUtmpFileForTests(String());

  ::close(master);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(SystemTest, ShutdownOnlyThroughThePowerSwitch) {
  // The capture must exist before the calls whose messages it is asked for.
  CLogCapture log;
  CSystemManager::get().scheduleForcedShutdownWithUserNotification(10, "backup done");
  EXPECT_TRUE(log.contains("power switch is off (backup done)"));
  CSystemManager::get().gracefulLogOff();
  EXPECT_TRUE(log.contains("Log-off of the current user requested but not done"));

  std::string script = m_dir / "fake-shutdown.sh", seen = m_dir / "seen";
  strxtest::writeFile(script, "#!/bin/sh\necho \"$@\" > '" + seen + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The switch is written after the first request was turned down, so the manager must read the
  // setting anew rather than keep its first answer.
  strxtest::writeFile(m_dir / "power.ini", "[power]\nenabled=1\nshutdownCommand=" + script + "\n");
  // Seconds are rounded up to whole minutes: 61 becomes +2, so the shutdown never comes earlier
  // than announced.
  CSystemManager::get().scheduleForcedShutdownWithUserNotification(61, "backup done");
  EXPECT_EQ(strxtest::readFile(seen), "-h +2 backup done\n");
}

TEST_F(SystemTest, SleepAndWakeTokensLastAsLongAsTheyAreHeld) {
  CSystemManager& m = CSystemManager::get();
  // Other holders may exist in the process, so the test compares with the count at its start, not
  // with zero.
  int before = m.getPreventSleepCount();
  {
    // Both values of the flag add one to the same count. Each token gives its share back when its
    // last reference goes at the end of the block.
    P<IBase> a = m.beginPreventSleep(false), b = m.beginPreventSleep(true);
    EXPECT_EQ(m.getPreventSleepCount(), before + 2);
    CTime t = CTime::fromCTime(2000000000);
    P<IBase> wake = m.createSystemWakeTimer(t);
    EXPECT_EQ(m.getWakeTimes(), std::vector<CTime>{t});
  }
  EXPECT_EQ(m.getPreventSleepCount(), before);
  EXPECT_TRUE(m.getWakeTimes().empty());
}

TEST_F(SystemTest, ProductAccountsLiveUnderTheMachineRoot) {
  CSystemAccountManager& am = CSystemAccountManager::get();
  // The account running the process is known although no accounts.ini has been written yet.
  EXPECT_TRUE(am.accountExists(am.getProcessUserName()));
  EXPECT_EQ(am.getAccountSID(am.getProcessUserName()), am.getProcessUserSID());
  EXPECT_FALSE(am.accountExists("strx_backupDaemon"));
  am.createUserAccount("strx_backupDaemon", "secret-pass", "Special account", am.getLocalAdminGroupName());
  EXPECT_TRUE(am.accountExists("strx_backupDaemon"));
  am.grantRight("strx_backupDaemon", "SeServiceLogonRight");
  EXPECT_TRUE(am.hasRight("strx_backupDaemon", "SeServiceLogonRight"));
  // The password must not appear in the file as plain text.
  EXPECT_EQ(strxtest::readFile(m_dir / "accounts.ini").find("secret-pass"), std::string::npos);
  am.removeRight("strx_backupDaemon", "SeServiceLogonRight");
  EXPECT_FALSE(am.hasRight("strx_backupDaemon", "SeServiceLogonRight"));
  am.deleteUserAccount("strx_backupDaemon");
  EXPECT_FALSE(am.accountExists("strx_backupDaemon"));
  // Asking for the SID of a deleted account throws instead of returning an empty value.
  EXPECT_THROW(am.getAccountSID("strx_backupDaemon"), CError);

  bool admin = ::geteuid() == 0;
  EXPECT_EQ(am.isProcessUserAdmin(), admin);
  // The override beats the real user id, even for root, and is taken back because the manager is
  // shared with later tests.
  am.setPretendNonAdminForTests(true);
  EXPECT_FALSE(am.isProcessUserAdmin());
  am.setPretendNonAdminForTests(false);
  EXPECT_TRUE(changeProcessPrivilege("SeBackupPrivilege", true));
}

TEST_F(SystemTest, ProductAccountsLogOnWithTheirPasswordAndElevationFollowsTheSetting) {
  CSystemAccountManager& am = CSystemAccountManager::get();
  am.createUserAccount("ann", "open sesame", "", am.getLocalAdminGroupName());
  am.createUserAccount("ben", "", "", "Users");
  EXPECT_EQ(am.checkAccountLogon("ann", "open sesame"), 0);
  EXPECT_EQ(am.checkAccountLogon("ANN", "open sesame"), 0);  // names without regard to case
  EXPECT_EQ(am.checkAccountLogon("ann", "open sesame "), 1326);
  EXPECT_EQ(am.checkAccountLogon("ann", ""), 1326);
  EXPECT_EQ(am.checkAccountLogon("ben", ""), 1327);  // no password: may not log on
  // 1327 is given only when the empty password matches; a wrong password for ben gives 1326, as
  // does an unknown user, so the code does not tell the two apart.
  EXPECT_EQ(am.checkAccountLogon("ben", "x"), 1326);
  EXPECT_EQ(am.checkAccountLogon("nobody", ""), 1326);
  // Administrator status follows the group named at creation.
  EXPECT_TRUE(am.isAccountAdmin("ann"));
  EXPECT_FALSE(am.isAccountAdmin("ben"));
  // Only a salted hash is kept: two accounts with one password differ.
  am.createUserAccount("cid", "open sesame", "", "Users");
  const std::string ini = strxtest::readFile(m_dir / "accounts.ini");
  EXPECT_EQ(ini.find("open sesame"), std::string::npos);
  EXPECT_EQ(getSysErrorMessage(1326), String("The user name or password is incorrect."));

  // With no elevation.ini in the root, elevation is refused.
  EXPECT_EQ(am.getElevationMode(), CSystemAccountManager::elevationRefused);
  // The word is matched without regard to case or surrounding spaces, and an unknown word falls
  // back to refusal.
  const struct {
    const char* text;
    CSystemAccountManager::ElevationMode mode;
  } modes[] = {{"runas", CSystemAccountManager::elevationUAC},
               {" Prompt ", CSystemAccountManager::elevationCredentials},
               {"refuse", CSystemAccountManager::elevationRefused},
               {"something else", CSystemAccountManager::elevationRefused}};
  for (const auto& m : modes) {
    // The file changes while the manager lives on, so the mode has to be read from it at each
    // call.
    strxtest::writeFile(m_dir / "elevation.ini", std::string("[elevation]\nmode=") + m.text + "\n");
    EXPECT_EQ(am.getElevationMode(), m.mode) << m.text;
  }
  EXPECT_FALSE(am.isWindowsUACEnabled());
}

// The shell's "runas" as elevation.ini answers it, on a machine whose
// programs run as a standard user: refused (740), declined (1223), or the
// program starts and counts as administrator.
TEST_F(SystemTest, RunasElevatesOnlyAsTheMachineAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "elevation without pkexec needs root";
  CSystemAccountManager& am = CSystemAccountManager::get();
  // The shell exits with 0 only if the started program finds the marker variable set to 1 in its
  // environment.
  const std::string marker = std::string("test \"${") + CSystemAccountManager::elevatedMarker() + "}\" = 1";
  // Returns the program's exit code; a refused or declined start leaves by a CError instead.
  auto runas = [&]() -> int {
    P<CProcess> p = windowsShellExecute("runas", "/bin/sh", "-c \"" + String(marker) + "\"", true);
    p->waitFinished(-1);
    return p->getExitCode();
  };
  const struct {
    const char* ini;
    bool admin;
    int outcome;  // the CError's code, or 0 when the program ran elevated
  } cases[] = {
      {"", true, 0},  // an administrator starts it at once
      {"standardUser=1\n", false, 740},
      {"standardUser=1\nmode=runas\n", false, 0},
      {"standardUser=1\nmode=prompt\n", false, 0},
      {"standardUser=1\nmode=runas\nanswer=decline\n", false, 1223},
  };
  for (const auto& c : cases) {
    strxtest::writeFile(m_dir / "elevation.ini", std::string("[elevation]\n") + c.ini);
    // standardUser=1 makes even root count as no administrator.
    EXPECT_EQ(am.isProcessUserAdmin(), c.admin) << c.ini;
    try {
      const int exitCode = runas();
      // A start that should have failed is caught here, since its outcome is not 0. A failure
      // where success was due is caught below, where the error's code is compared with 0.
      EXPECT_EQ(c.outcome, 0) << c.ini;
      EXPECT_EQ(exitCode, 0) << c.ini;  // marked as started elevated
    } catch (const CError& e) {
      EXPECT_EQ(e.getCode(), c.outcome) << c.ini << e.what();
    }
  }
  // The override alone, without standardUser in the file, must also lead to refusal.
  am.setPretendNonAdminForTests(true);
  strxtest::writeFile(m_dir / "elevation.ini", "[elevation]\nmode=refuse\n");
  EXPECT_THROW(runas(), CError);
  am.setPretendNonAdminForTests(false);
}

TEST_F(SystemTest, AccountsFileIsReplacedWholeNeverRewrittenInPlace) {
  CSystemAccountManager& am = CSystemAccountManager::get();
  am.createUserAccount("strx_first", "", "first", "Users");
  const std::string file = m_dir / "accounts.ini";
  // A reader that opened the old file keeps reading the old content whole.
  std::ifstream before(file, std::ios::binary);
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  am.createUserAccount("strx_second", "", "second", "Users");
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  // A different inode shows that a new file took the old one's place. The open stream keeps the
  // old inode in use, so its number cannot be given to the new file.
  EXPECT_NE(now.st_ino, old.st_ino);
  const std::string oldText((std::istreambuf_iterator<char>(before)), {});
  EXPECT_NE(oldText.find("strx_first"), std::string::npos);
  EXPECT_EQ(oldText.find("strx_second"), std::string::npos);
  // The replacement must leave no temporary file beside accounts.ini.
  for (const auto& e : std::filesystem::directory_iterator(m_dir.str()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  EXPECT_TRUE(am.accountExists("strx_first"));
  EXPECT_TRUE(am.accountExists("strx_second"));
  EXPECT_NE(am.getAccountSID("strx_first"), am.getAccountSID("strx_second"));
  am.deleteUserAccount("strx_first");
  am.deleteUserAccount("strx_second");
  EXPECT_FALSE(am.accountExists("strx_first"));
}

TEST(AccessControl, AdmitsByUserGroupAdminAndEveryone) {
  CAccessControl ac("C:\\ProgramData\\x");
  // This grant is what admits user 0 below; root has no built-in pass.
  ac.grantFullAccess(CSystemAccountManager::get().getLocalAdminGroupSID());
  ac.grantFullAccess(CAccessControl::groupSID(50));
  ac.allowUID(1001);
  EXPECT_TRUE(ac.admits(0));
  EXPECT_TRUE(ac.admits(1001));
  // The second argument is a group: 1002 has no entry of its own and gets in through group 50, but
  // not through 51.
  EXPECT_TRUE(ac.admits(1002, 50));
  EXPECT_FALSE(ac.admits(1002, 51));
  CAccessControl all;
  all.grantFullAccess(CAccessControl::everyoneSID());
  EXPECT_TRUE(all.admits(12345));
  // An empty list admits nobody, root included.
  EXPECT_FALSE(CAccessControl().admits(0));
}

TEST(SystemInfo, VersionIsTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  std::vector<int> v = CSystemInfo::getOSVersion();
  ASSERT_EQ(v.size(), 3u);
  // Only the first two numbers are compared: a release such as "6.8.0-45-generic" must begin with
  // "6.8".
  EXPECT_TRUE(std::string(u.release).starts_with(std::to_string(v[0]) + "." + std::to_string(v[1])));
  EXPECT_EQ(CSystemInfo::getOSType(), "linux");
  EXPECT_TRUE(CSystemInfo::is64Bit());
  EXPECT_FALSE(CSystemInfo::getComputerName().isEmpty());
}

TEST(BasqInit, CountsNestedHolders) {
  // The test program may hold the library open already, so the count is measured from here.
  int before = CBasqInit::getInitCount();
  {
    P<CBasqInit> a(new CBasqInit), b(new CBasqInit);
    EXPECT_EQ(CBasqInit::getInitCount(), before + 2);
    EXPECT_FALSE(getCurrentThreadLogName().isEmpty());
  }
  EXPECT_EQ(CBasqInit::getInitCount(), before);
}
