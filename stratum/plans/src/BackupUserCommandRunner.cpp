#include "strx/BackupUserCommandRunner.h"

#include "basq/Log.h"
#include "basq/Process.h"
#include "strx/UserCommandFailedError.h"

extern char** environ;

namespace strx {

int CUserCommandFailedError::getCommandExitCode() const {
  const basq::String text = getProp(u"commandExitCode");
  if (text.isEmpty()) return -1;
  try {
    return static_cast<int32_t>(basq::parseInt64(text, false));
  } catch (const std::exception&) {
    return -1;
  }
}

CBackupUserCommandRunner::CBackupUserCommandRunner(const CBackupUserCommands* commands, const basq::String& planID,
                                                   const basq::String& planName)
    : m_commands(commands), m_planID(planID), m_planName(planName) {
  // The whole process environment, as the process started with it.
  for (char** e = environ; e && *e; ++e) {
    const basq::String entry(*e);
    const size_t eq = entry.find(u'=');
    if (eq == basq::String::npos || eq == 0) continue;
    m_environment.set(entry.left(eq), entry.mid(eq + 1));
  }
  m_environment.set(u"BACKUP_PLAN_ID", planID);
  m_environment.set(u"BACKUP_PLAN_NAME", planName);
}

CBackupUserCommandRunner::~CBackupUserCommandRunner() {
  try {
    if (m_startPending) afterStop();
    if (m_connectPending) disconnect();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupUserCommandRunner");
  }
}

int CBackupUserCommandRunner::connect() {
  const int code = runCommand(CBackupUserCommands::getConnectName(), u"BACKUP_CONNECT_RESULT");
  m_connectPending = true;
  return code;
}

int CBackupUserCommandRunner::beforeStart() {
  const int code = runCommand(CBackupUserCommands::getBeforeStartName(), u"BACKUP_BEFORE_START_RESULT");
  m_startPending = true;
  return code;
}

int CBackupUserCommandRunner::afterStop() {
  m_startPending = false;
  m_environment.set(u"BACKUP_RESULT", basq::toString(static_cast<int>(m_backupResult)));
  return runIgnoringErrors(CBackupUserCommands::getAfterStopName(), u"BACKUP_AFTER_STOP_RESULT");
}

int CBackupUserCommandRunner::disconnect() {
  m_connectPending = false;
  return runIgnoringErrors(CBackupUserCommands::getDisconnectName(), u"BACKUP_DISCONNECT_RESULT");
}

int CBackupUserCommandRunner::runIgnoringErrors(const basq::String& slotName, const basq::String& resultVariable) {
  try {
    return runCommand(slotName, resultVariable);
  } catch (const std::exception& e) {
    basq::logError(e, "User command '" + slotName + "' failed with an unexpected error. Ignoring.", basq::String());
    return -1;
  }
}

int CBackupUserCommandRunner::runCommand(const basq::String& slotName, const basq::String& resultVariable) {
  const CUserCommand command = m_commands ? m_commands->getCommand(slotName) : CUserCommand();
  if (command.getCommandLine().isEmpty()) {
    m_environment.set(resultVariable, basq::String());
    return 0;
  }
  // The command line only: the environment may hold what the log must not.
  basq::logInfo("Running user-supplied " + slotName + " command: " + command.getCommandLine());
  const basq::TEnvironment environment(m_environment.begin(), m_environment.end());
  basq::P<basq::CProcess> process =
      basq::execAsync(basq::makeShellCommand(command.getCommandLine(), false), nullptr, basq::kOwnProcessGroup, nullptr,
                      nullptr, nullptr, &environment, basq::String(), basq::kNotHidden);
  int exitCode;
  if (process->waitFinished(m_timeLimitMillis)) {
    exitCode = process->getExitCode();
    if (exitCode == -1)
      basq::logInfo("User command exited abnormally.");
    else
      basq::logInfo("User command returned exit code " + basq::toString(exitCode));
  } else {
    basq::logError("User command still running after two minutes. Aborting it!");
    process->kill(basq::CTimeSpan::fromSeconds(0));
    basq::logError("User command process hard-killed.");
    exitCode = -2;
  }
  m_environment.set(resultVariable, basq::toString(exitCode));
  if (exitCode != 0 && command.getAbortIfFails()) throw CUserCommandFailedError(slotName, exitCode);
  return exitCode;
}

}  // namespace strx
