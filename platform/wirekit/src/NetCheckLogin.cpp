/*
 * Gives each login check result a short fixed text.
 */
#include "wirekit/NetCheckLogin.h"

namespace wirekit {

basq::String winNetCheckLoginResultToString(WinNetCheckLoginResult result) {
  switch (result) {
    case winNetCheckLoginOK: return "login ok";
    case winNetCheckLoginIncorrect: return "login incorrect";
    case winNetCheckLoginCredentialConflict: return "credential conflict";
  }
  // Reached by numbers outside the enum: 7 gives "unknown login check result 7".
  return "unknown login check result " + basq::toString(static_cast<int>(result));
}

}  // namespace wirekit
