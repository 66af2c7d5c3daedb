#pragma once

#include "strx/EngineErrors.h"

namespace strx {

// The backup error domain, "basqbck".
inline basq::String getBackupErrorCodeDomain() { return backupErrorDomain(); }

// A user command marked abort-if-fails ended with an exit code other than 0.
class CUserCommandFailedError : public basq::CError {
 public:
  // The slot name ("connect", ...) and the exit code (-1 abnormal end, -2
  // killed at the time limit).
  CUserCommandFailedError(const basq::String& commandName, int exitCode)
      : CUserCommandFailedError(basq::CProps{{u"commandName", commandName},
                                             {u"commandExitCode", basq::toString(exitCode)}}) {}
  explicit CUserCommandFailedError(const basq::CProps& props = basq::CProps())
      : basq::CError("User command failed", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 15; }

  basq::String getCommandName() const { return getProp(u"commandName"); }
  // -1 when the property is missing or not a number.
  int getCommandExitCode() const;

  BASQ_ERROR_CLONE(CUserCommandFailedError)
};

}  // namespace strx
