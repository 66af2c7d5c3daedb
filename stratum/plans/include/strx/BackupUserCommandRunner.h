#pragma once
// Runs the user commands of one plan activation through the shell, each
// with an environment that names the plan and the results so far, at most
// two minutes each. A failing command marked abort-if-fails becomes a
// CUserCommandFailedError from connect and beforeStart; afterStop and
// disconnect only log failures, and the destructor runs each of them when
// its counterpart completed.
//
// Used from one thread at a time; every phase blocks until its command
// ends or is killed.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "strx/BackupUserCommands.h"

namespace strx {

class CBackupUserCommandRunner : public basq::CBase {
 public:
  enum BackupResult : int32_t {
    ResultSucceeded = 0,
    ResultNotCompleted = 1,
    ResultCompletedWithErrors = 100,
    ResultFailed = 101
  };

  CBackupUserCommandRunner(const CBackupUserCommands* commands, const basq::String& planID,
                           const basq::String& planName);
  ~CBackupUserCommandRunner() override;

  // Each returns the command's exit code: 0 for an empty slot, -1 for an
  // abnormal end, -2 when killed at the time limit.
  int connect();
  int beforeStart();
  // Errors are logged and ignored; the result is then -1.
  int afterStop();
  int disconnect();
  void setBackupResult(BackupResult result) { m_backupResult = result; }

  // Every command sees this; it grows with every phase.
  const basq::TMap<basq::String, basq::String>& getEnvironment() const { return m_environment; }

  // Two minutes; tests make it short.
  void setTimeLimitMillis(int64_t millis) { m_timeLimitMillis = millis; }

 protected:
  int runCommand(const basq::String& slotName, const basq::String& resultVariable);

 private:
  int runIgnoringErrors(const basq::String& slotName, const basq::String& resultVariable);

  basq::PC<CBackupUserCommands> m_commands;
  basq::String m_planID;
  basq::String m_planName;
  basq::TMap<basq::String, basq::String> m_environment;
  BackupResult m_backupResult = ResultNotCompleted;
  bool m_connectPending = false;
  bool m_startPending = false;
  // Two minutes: a hung user command must not hold the run for ever (tests shorten it).
  int64_t m_timeLimitMillis = 120000;
};

}  // namespace strx
