/*
 * Runs real shell commands through a CBackupUserCommandRunner and checks what a phase returns,
 * what it leaves in the runner's BACKUP_* environment and which phases the destructor still runs.
 * Commands are set by slot name, then the phases are called in the order connect, beforeStart,
 * afterStop, disconnect. Results flow forward: the exit code of one phase is a variable the
 * commands of later phases can read. The abort flag turns a nonzero result into
 * CUserCommandFailedError, except in afterStop.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "strx/BackupUserCommandRunner.h"
#include "strx/UserCommandFailedError.h"
#include "strxtest/TempDir.h"

using strx::CBackupUserCommandRunner;
using strx::CBackupUserCommands;
using strx::CUserCommand;

namespace {

// Gives a marker for a missing variable, so that a variable set to empty text can be told from one
// never set.
basq::String env(const CBackupUserCommandRunner& r, const char* name) {
  const basq::String* v = r.getEnvironment().find(basq::String(name));
  return v ? *v : basq::String(u"<unset>");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Commands {
  basq::P<CBackupUserCommands> commands{new CBackupUserCommands()};
  void set(const char* slot, const std::string& line, bool abort = false) {
    commands->setCommand(basq::String(slot), CUserCommand(basq::String(line), abort));
  }
};

}  // namespace

TEST(BackupUserCommandRunner, PlanWithoutCommandsRunsNothing) {
  basq::P<CBackupUserCommandRunner> r(new CBackupUserCommandRunner(new CBackupUserCommands(), u"id", u"name"));
  EXPECT_EQ(r->connect(), 0);
  EXPECT_EQ(r->beforeStart(), 0);
  EXPECT_EQ(r->afterStop(), 0);
  EXPECT_EQ(r->disconnect(), 0);
  // A phase without a command returns 0 but leaves its result variable empty, so "not run" differs
  // from "succeeded".
  EXPECT_EQ(env(*r, "BACKUP_CONNECT_RESULT"), u"");
  EXPECT_EQ(env(*r, "BACKUP_DISCONNECT_RESULT"), u"");
  EXPECT_EQ(env(*r, "BACKUP_RESULT"), u"1");
  EXPECT_EQ(env(*r, "BACKUP_PLAN_NAME"), u"name");
}

TEST(BackupUserCommandRunner, ExitCodesSignalsAndTimeLimit) {
  // Exit codes pass through unchanged; the negative values are the runner's own, -1 for death by a
  // signal and -2 for running past the limit, here 30 seconds of sleep against 1000 ms.
  struct Case {
    const char* what;
    std::string line;
    int expected;
  } cases[] = {
      {"success", "exit 0", 0},
      {"exit code 3", "exit 3", 3},
      {"killed by a signal", "kill -9 $$", -1},
      {"hangs past the limit", "exec sleep 30", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool abort : {false, true}) {
      Commands cmds;
      cmds.set("beforeStart", c.line, abort);
      basq::P<CBackupUserCommandRunner> r(new CBackupUserCommandRunner(cmds.commands.get(), u"id", u"plan"));
      r->setTimeLimitMillis(1000);
      if (abort && c.expected != 0) {
        try {
          r->beforeStart();
          FAIL() << "abort-if-fails must throw";
        } catch (const strx::CUserCommandFailedError& e) {
          EXPECT_EQ(e.getCommandName(), u"beforeStart");
          EXPECT_EQ(e.getCommandExitCode(), c.expected);
          EXPECT_EQ(e.getDomain(), u"basqbck");
          EXPECT_EQ(e.getCode(), 15);
        }
      } else {
        EXPECT_EQ(r->beforeStart(), c.expected);
      }
      // The result is published even when beforeStart throws, so the variable holds "-2" after an
      // aborted timeout too.
      EXPECT_EQ(env(*r, "BACKUP_BEFORE_START_RESULT"), basq::toString(c.expected));
    }
  }
}

TEST(BackupUserCommandRunner, PhasesPairUpAndSeeEarlierResults) {
  strxtest::TempDir dir;
  const std::string log = dir.file("log");
  // The variables sit in double quotes and are expanded by the command's shell, so a log line
  // shows the environment as that phase saw it.
  auto record = [&](const char* tag) {
    return "echo \"" + std::string(tag) +
           " $BACKUP_PLAN_ID/$BACKUP_PLAN_NAME c=$BACKUP_CONNECT_RESULT b=$BACKUP_BEFORE_START_RESULT "
           "r=$BACKUP_RESULT a=$BACKUP_AFTER_STOP_RESULT\" >> '" +
           log + "'";
  };
  {
    Commands cmds;
    cmds.set("connect", record("connect") + "; exit 3");
    cmds.set("beforeStart", record("start"));
    cmds.set("afterStop", record("stop") + "; exit 7", true);
    cmds.set("disconnect", record("disconnect"));
    basq::P<CBackupUserCommandRunner> r(new CBackupUserCommandRunner(cmds.commands.get(), u"P1", u"My plan"));
    EXPECT_EQ(r->connect(), 3);
    EXPECT_EQ(r->beforeStart(), 0);
    r->setBackupResult(CBackupUserCommandRunner::ResultCompletedWithErrors);
  }  // the destructor runs afterStop, then disconnect
  // Read only after the block, because the destructor writes the last two lines. The 7 from
  // afterStop shows up first in disconnect.
  EXPECT_EQ(readFile(log),
            "connect P1/My plan c= b= r= a=\n"
            "start P1/My plan c=3 b= r= a=\n"
            "stop P1/My plan c=3 b=0 r=100 a=\n"
            "disconnect P1/My plan c=3 b=0 r=100 a=7\n");

  // An afterStop failure marked abort-if-fails is logged and ignored.
  Commands cmds;
  cmds.set("afterStop", "exit 5", true);
  basq::P<CBackupUserCommandRunner> r(new CBackupUserCommandRunner(cmds.commands.get(), u"id", u"n"));
  // The return value is -1, not the exit code; the 5 is found only in the environment.
  EXPECT_EQ(r->afterStop(), -1);
  EXPECT_EQ(env(*r, "BACKUP_AFTER_STOP_RESULT"), u"5");
}

TEST(BackupUserCommandRunner, FailedConnectLeavesDisconnectUnrun) {
  strxtest::TempDir dir;
  const std::string marker = dir.file("disconnected");
  {
    Commands cmds;
    cmds.set("connect", "exit 3", true);
    cmds.set("disconnect", "touch '" + marker + "'");
    basq::P<CBackupUserCommandRunner> r(new CBackupUserCommandRunner(cmds.commands.get(), u"id", u"n"));
    EXPECT_THROW(r->connect(), strx::CUserCommandFailedError);
  }
  // An aborting connect gets no disconnect, unlike the plain "exit 3" above, whose disconnect ran.
  EXPECT_FALSE(std::ifstream(marker).good());

  strx::CUserCommandFailedError rebuilt{basq::CProps{{u"commandName", u"connect"}}};
  EXPECT_EQ(rebuilt.getCommandExitCode(), -1);
  EXPECT_EQ(rebuilt.getMessage(), u"User command failed");
}
