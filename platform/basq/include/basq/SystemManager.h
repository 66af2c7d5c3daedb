#pragma once
// Sessions and power of the machine. Nothing here shuts down, reboots or
// logs off unless the machine root's power.ini allows it:
//
//   [power]
//   enabled=1
//   shutdownCommand=/sbin/shutdown     (optional; gets -h +<minutes> <message>)
//   logOffCommand=...                  (optional; none: log-off is only logged)
//
// Otherwise the request is written to the log and nothing else happens.

#include <cstdint>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace basq {

class CSystemManager {
 public:
  static CSystemManager& get();

  // The users logged on to this machine: those with a login session of
  // systemd-logind where logind runs; elsewhere (and with a utmp file for
  // tests) those with a session in utmp and the owners of processes whose
  // terminal is the terminal of such a session. utmp and logind are written
  // by privileged programs only, so no user can make himself logged on.
  //
  // Their names, each once, in the order first seen.
  void getLoggedOnUserNames(std::vector<String>& names);
  bool isLoggedOnUser(int64_t uid);
  void scheduleForcedShutdownWithUserNotification(int delaySeconds, const String& message);
  void gracefulLogOff();

  // Sleep is held off while the token lives.
  P<IBase> beginPreventSleep(bool flag);
  // The machine is to wake at the time while the token lives.
  P<IBase> createSystemWakeTimer(const CTime& time);
  int getPreventSleepCount();
  std::vector<CTime> getWakeTimes();

  // Reads sessions from another utmp file (empty: the system's).
  void setUtmpFileForTests(const String& path);

 private:
  struct LoggedOnUser {
    int64_t uid;  // -1 for a utmp name no account has
    String name;
  };
  std::vector<LoggedOnUser> collectLoggedOnUsers();
  friend class CSleepToken;
  friend class CWakeToken;
  std::mutex m_mutex;
  String m_utmp;
  int m_preventSleep = 0;
  std::vector<CTime> m_wakeTimes;
};

}  // namespace basq
