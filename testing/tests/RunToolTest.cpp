/*
 * Covers the helpers with which tests run external programs and servers. The first tests check
 * which program names are picked out of a shell command and how a program that may not run is
 * reported. The others use real loopback sockets to check that a port is credited to the process
 * listening on it, and that a port held closed stays closed.
 */
#include "strxtest/RunTool.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "strxtest/ServerProcess.h"

namespace {

using Programs = std::vector<std::string>;

TEST(RunTool, FindsTheProgramsACommandRuns) {
  // Assignments before a command are skipped, quoted text is not split at ';' or '|', and shell
  // words such as cd, printf, then and exec are not reported. "command -v getfattr" yields
  // nothing, as it only looks the program up. The order of the names counts in the comparison.
  const struct {
    const char* command;
    Programs programs;
  } cases[] = {
      {"sqlite3 'a b' 'SELECT 1'", {"sqlite3"}},
      {"tail -c 16 '/x' | xxd -p", {"tail", "xxd"}},
      {"cd '/t' && STRX_PASSWORD=pw /build/strx_backup a b c 2>&1", {}},
      {"ASAN_OPTIONS=x=1 python3 -c 'import os; print(1) | 2'", {"python3"}},
      {"mkfs.fat -C x 100 >/dev/null 2>&1; fsck.fat -n x", {"mkfs.fat", "fsck.fat"}},
      {"printf 'a\\n' | iconv -f utf-8 -t utf-16le > out", {"iconv"}},
      {"if true; then diff -r a b; else exec cmp a b; fi", {"diff", "cmp"}},
      {"for f in a b; do md5sum \"$f\"; done", {"md5sum"}},
      {"(xz -d < a) || \"lz4\" -d b", {"xz", "lz4"}},
      {"command -v getfattr >/dev/null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strxtest::programsOf(c.command), c.programs) << c.command;
}

TEST(RunTool, AProgramOutsideTheListOrMissingFailsNamingIt) {
  try {
    strxtest::runTool("strx-no-such-program --help");
    FAIL() << "ran an unlisted program";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'strx-no-such-program'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("test-programs.txt"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(strxtest::requireTool("sqlite3"));
  EXPECT_EQ(strxtest::mustRunTool("printf ok"), "ok");
}

}  // namespace

namespace {

// A server is up once the port is its own: a port that another process
// listens on does not count for it.
TEST(ServerProcess, APortCountsOnlyForTheProcessThatListensOnIt) {
  // SOCK_CLOEXEC matters for the child started below: without it, sleep would inherit the
  // listening socket and the port would be its own too.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  // Bound with port 0, so the system picked a free port; this reads back which one.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);
  // Bound, not yet listening: nobody's.
  EXPECT_FALSE(strxtest::listensOn(getpid(), port));
  ASSERT_EQ(listen(s, 1), 0);
  EXPECT_TRUE(strxtest::listensOn(getpid(), port));
  EXPECT_TRUE(strxtest::waitForLocalPort(port, 1000));
  // Stands for a server that runs but has not opened its port: sleep listens on nothing.
  strxtest::ServerProcess other({"sleep", "60"}, false);
  EXPECT_FALSE(strxtest::listensOn(other.pid(), port));
  EXPECT_FALSE(strxtest::waitForOwnPorts(other.pid(), {port}, 200));
  close(s);
  EXPECT_FALSE(strxtest::listensOn(getpid(), port));
}

}  // namespace

namespace {

// A port held closed refuses connections, and no server can take it, even
// one that asks to reuse the address.
TEST(ServerProcess, AClosedPortRefusesAndCannotBeTaken) {
  // Must live to the end of the test, since it is what holds the port.
  const strxtest::ClosedLocalPort refusing;
  EXPECT_FALSE(strxtest::waitForLocalPort(refusing.port(), 100));
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int on = 1;
  // Makes the attempt as strong as that of a server which sets this option before binding.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(refusing.port()));
  EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
}

}  // namespace
