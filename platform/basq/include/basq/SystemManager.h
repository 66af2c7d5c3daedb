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

  // The names of users with a login session (utmp), each once, in the
  // order first seen.
  void getLoggedOnUserNames(std::vector<String>& names);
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
  friend class CSleepToken;
  friend class CWakeToken;
  std::mutex m_mutex;
  String m_utmp;
  int m_preventSleep = 0;
  std::vector<CTime> m_wakeTimes;
};

}  // namespace basq
