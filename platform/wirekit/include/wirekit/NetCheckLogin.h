#pragma once
// The outcome of checking a login to a network share.

#include "basq/String.h"

namespace wirekit {

enum WinNetCheckLoginResult : int {
  winNetCheckLoginOK = 0,
  // Also the value before any check has run.
  winNetCheckLoginIncorrect = 1,
  // Other credentials are already in use for that server.
  winNetCheckLoginCredentialConflict = 2,
};

basq::String winNetCheckLoginResultToString(WinNetCheckLoginResult result);

}  // namespace wirekit
