// What another local user can do to our IPC: make an endpoint folder first,
// run a server of their own, hold many connections or none that speak, and
// report processes that are not theirs. The cases with another user need
// root to become one; they are skipped otherwise.

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "basq/IPC.h"
#include "basq/IPCSemaphore.h"
#include "basq/SystemManager.h"
#include "basq/Thread.h"
#include "basq/VisibleProcessesMonitor.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using namespace basq;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUID = 65534;

// A name of this test run alone: the per-user fallback lives in /tmp,
// which other worktrees' tests share.
String uniqueAppID() {
  std::random_device rd;
  return String("strx-ipc-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000));
}

// Runs fn in a child that is another user; its return is the exit code.
int asOtherUser(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUID) != 0 || ::setuid(kOtherUID) != 0) ::_exit(77);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

CIPCError::Code connectError(const CIPCAddress& address) {
  try {
    P<CIPCClientConnection> c(new CIPCClientConnection(address));
  } catch (const CIPCError& e) {
    return static_cast<CIPCError::Code>(e.getCode());
  }
  return static_cast<CIPCError::Code>(0);
}

bool closedByServer(CIPCClientConnection& c, int millis) {
  pollfd p{c.stream().getFD(), POLLIN, 0};
  if (::poll(&p, 1, millis) <= 0) return false;
  return c.getInStream()->isEndOfStream_NonBlocking();
}

class IPCSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the machine root's global endpoints.
    ::chmod(m_dir.path().c_str(), 0755);
    ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all("/tmp/" + m_appID.toUTF8() + "-" + std::to_string(::geteuid()), ignored);
  }
  bool root() const { return ::geteuid() == 0; }
  strxtest::TempDir m_dir;
  String m_appID = uniqueAppID();
};

}  // namespace

TEST_F(IPCSafetyTest, ClientsRefuseFoldersOthersCouldHaveMade) {
  // The per-user fallback in /tmp, made first by someone else, or open.
  const CIPCAddress user(m_appID, "control", false);
  const std::string fallback = "/tmp/" + m_appID.toUTF8() + "-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
  ::chmod(fallback.c_str(), 0777);
  EXPECT_EQ(connectError(user), CIPCError::unsafeEndpoint);
  ::chmod(fallback.c_str(), 0700);
  EXPECT_EQ(connectError(user), CIPCError::noServer);
  if (root()) {
    ASSERT_EQ(::chown(fallback.c_str(), kOtherUID, kOtherUID), 0);
    EXPECT_EQ(connectError(user), CIPCError::unsafeEndpoint);
  }

  // A machine root's run/ folder made by someone else holds any endpoint.
  const CIPCAddress global(m_appID, "control", true);
  fs::create_directories(m_dir / "root/run/" + m_appID.toUTF8());
  ::chmod((m_dir / "root/run").c_str(), 0777);
  EXPECT_EQ(connectError(global), CIPCError::unsafeEndpoint);
  ::chmod((m_dir / "root/run").c_str(), 0755);
  EXPECT_EQ(connectError(global), CIPCError::noServer);
  if (root()) {
    ASSERT_EQ(::chown((m_dir / "root/run").c_str(), kOtherUID, kOtherUID), 0);
    EXPECT_EQ(connectError(global), CIPCError::unsafeEndpoint);
  }
}

TEST_F(IPCSafetyTest, ClientsSendNothingToAServerOfAnotherUser) {
  if (!root()) GTEST_SKIP() << "needs root to become another user";
  const CIPCAddress address(m_appID, "control", true);
  const String path = address.ensureEndpointFolder();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Bound by root in root's folder, but listening as the other user: the
    // kernel reports the listener's credentials to the client.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.toUTF8().c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(70);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUID) != 0 || ::setuid(kOtherUID) != 0) ::_exit(77);
    if (::listen(fd, 4) != 0) ::_exit(71);
    if (::write(ready[1], "r", 1) != 1) ::_exit(72);
    const int c = ::accept(fd, nullptr, nullptr);
    const unsigned char admit = 1;
    if (::send(c, &admit, 1, MSG_NOSIGNAL) != 1) ::_exit(0);  // the client left at once
    char got[64];
    pollfd p{c, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 2000) > 0 ? ::recv(c, got, sizeof got, 0) : 0;
    ::_exit(n > 0 ? 1 : 0);
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  try {
    P<CIPCClientConnection> c(new CIPCClientConnection(address));
    writeFramedMessage(*c->getOutStream(), "login secret", 12);
    ADD_FAILURE() << "connected to another user's server";
  } catch (const CIPCError& e) {
    EXPECT_EQ(e.getCode(), CIPCError::unsafeEndpoint);
    EXPECT_NE(e.getMessage().toUTF8().find("uid 65534"), std::string::npos) << e.getMessage().toUTF8();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's server received bytes (" << status << ")";
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(IPCSafetyTest, SemaphoreBoundsConnectionsPerUserAndDropsSilentOnes) {
  const CIPCAddress address(m_appID, "abortAutoShutDown", true);
  CIPCSessionLimits limits;
  limits.maxConnectionsPerUID = 3;
  limits.idleTimeoutMillis = 300;
  P<CIPCSemaphoreServer> sem(new CIPCSemaphoreServer(address, 0, limits));
  std::vector<P<CIPCClientConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(new CIPCClientConnection(address));
  // Beyond the bound: closed at once, while the first ones stay until idle.
  P<CIPCClientConnection> extra(new CIPCClientConnection(address));
  EXPECT_TRUE(closedByServer(*extra, 5000));
  EXPECT_FALSE(closedByServer(*held[0], 0));
  for (auto& c : held) EXPECT_TRUE(closedByServer(*c, 5000)) << "a silent connection stayed";
  // A client that stayed silent longer than that still raises the value.
  P<CIPCSemaphoreClient> client(new CIPCSemaphoreClient(address));
  CThread::sleep(600);
  client->incValue();
  EXPECT_EQ(sem->getValue(), 1);
  EXPECT_EQ(sem->getLastRaisingUID(), int64_t(::geteuid()));
  // A wait longer than the server's slice is several requests.
  EXPECT_TRUE(client->waitAndDec(2500));
  EXPECT_FALSE(client->waitAndDec(0));

  if (root()) {
    // Another user may abort only while logged on, and is then named.
    auto otherRaises = [&] {
      return asOtherUser([&] {
        try {
          CIPCSemaphoreClient(address).incValue();
          return 0;
        } catch (const CIPCError& e) {
          return e.getCode() == CIPCError::refused ? 2 : 1;
        } catch (const std::exception&) {
          return 1;
        }
      });
    };
    const std::string utmp = m_dir / "utmp";
    auto sessionOf = [&](const char* user) {
      strxtest::writeFile(utmp, "");
      ::utmpxname(utmp.c_str());
      ::setutxent();
      if (user) {
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = 4242;
        std::strncpy(u.ut_user, user, sizeof u.ut_user - 1);
        std::strncpy(u.ut_line, "pts/98765", sizeof u.ut_line - 1);
        std::strncpy(u.ut_id, "65", sizeof u.ut_id);
        EXPECT_NE(::pututxline(&u), nullptr);
      }
      ::endutxent();
      ::utmpxname(_PATH_UTMPX);
      CSystemManager::get().setUtmpFileForTests(String(utmp));
    };
    sessionOf(nullptr);
    EXPECT_EQ(otherRaises(), 2) << "a user without a session";
    EXPECT_EQ(sem->getValue(), 0);
    EXPECT_EQ(sem->getLastRaisingUID(), int64_t(::geteuid()));
    sessionOf("nobody");
    EXPECT_EQ(otherRaises(), 0) << "a logged-on user";
    EXPECT_EQ(sem->getValue(), 1);
    EXPECT_EQ(sem->getLastRaisingUID(), int64_t(kOtherUID));
    CSystemManager::get().setUtmpFileForTests(String());
  }
}

TEST_F(IPCSafetyTest, SemaphoreClosesAClientItDropsAtOnce) {
  const CIPCAddress address(m_appID, "abortAutoShutDown", true);
  CIPCSessionLimits limits;
  limits.idleTimeoutMillis = 120000;  // far past the bound below: only the drop can close
  P<CIPCSemaphoreServer> sem(new CIPCSemaphoreServer(address, 5, limits));
  struct Case {
    const char* what;
    std::string bytes;
    bool endSending;
  };
  const Case cases[] = {
      {"an op not of ours", std::string("x") + std::string(8, '\0'), false},
      {"a request cut short", "g\1\2", true},
  };
  for (const Case& c : cases) {
    P<CIPCClientConnection> client(new CIPCClientConnection(address));
    client->getOutStream()->write(c.bytes.data(), int64_t(c.bytes.size()));
    if (c.endSending) client->stream().shutdownWrite();
    EXPECT_TRUE(closedByServer(*client, 20000)) << c.what << ": the client was left waiting for an answer";
  }
  EXPECT_EQ(sem->getValue(), 5);
  EXPECT_TRUE(CIPCSemaphoreClient(address).waitAndDec(0));
}

TEST_F(IPCSafetyTest, VisibleProcessReportsCountOnlyTheSendersOwnProcesses) {
  if (!root()) GTEST_SKIP() << "needs root to become another user";
  const CIPCAddress address(m_appID, "visProcInfo", true);
  P<CVisibleProcessesMonitor_Server> server(new CVisibleProcessesMonitor_Server(address));
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUID) != 0 || ::setuid(kOtherUID) != 0) ::_exit(77);
    try {
      P<CIPCClientConnection> c(new CIPCClientConnection(address));
      std::vector<CVisibleProcessInfo> report{{1, "init", CTime::fromCTime(1), true},
                                              {int64_t(::getpid()), "own", CTime::fromCTime(2), true}};
      TBuffer<unsigned char> msg = encodeVisibleProcesses(report);
      writeFramedMessage(*c->getOutStream(), msg.getData(), uint32_t(msg.getUsed()));
      char x;
      if (::read(done[0], &x, 1) != 1) ::_exit(2);  // holds the connection until told
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  std::vector<CVisibleProcessInfo> seen;
  ASSERT_TRUE(strxtest::waitFor(
      "the other user's report (processes)",
      [&] {
        seen = server->getVisibleProcesses();
        return seen.size();
      },
      [](size_t n) { return n > 0; }));
  ASSERT_EQ(seen.size(), 1u) << "pid 1 is not the other user's to report";

  EXPECT_EQ(seen[0].pid, int64_t(child));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(done[0]);
  ::close(done[1]);
}
