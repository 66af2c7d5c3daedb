#include "basq/SystemManager.h"

#include <utmpx.h>

#include <algorithm>
#include <filesystem>

#include "MachineRoot.h"
#include "basq/INIContent.h"
#include "basq/Log.h"
#include "basq/Process.h"

namespace basq {
namespace {

P<CINIContent> powerSettings() {
  String path = detail::getMachineRootFolder() + "/power.ini";
  if (!std::filesystem::exists(path.toUTF8())) return new CINIContent;
  return CINIContent::parseFile(path);
}

bool powerEnabled(const CINIContent& ini) { return ini.getValue("power", "enabled") == "1"; }

}  // namespace

class CSleepToken : public CBase {
 public:
  CSleepToken() {
    std::lock_guard lock(CSystemManager::get().m_mutex);
    ++CSystemManager::get().m_preventSleep;
  }
  ~CSleepToken() override {
    std::lock_guard lock(CSystemManager::get().m_mutex);
    --CSystemManager::get().m_preventSleep;
  }
};

class CWakeToken : public CBase {
 public:
  explicit CWakeToken(CTime t) : m_time(t) {
    std::lock_guard lock(CSystemManager::get().m_mutex);
    CSystemManager::get().m_wakeTimes.push_back(t);
  }
  ~CWakeToken() override {
    std::lock_guard lock(CSystemManager::get().m_mutex);
    auto& v = CSystemManager::get().m_wakeTimes;
    auto it = std::find(v.begin(), v.end(), m_time);
    if (it != v.end()) v.erase(it);
  }

 private:
  CTime m_time;
};

CSystemManager& CSystemManager::get() {
  static CSystemManager* m = new CSystemManager;  // tokens may end during exit
  return *m;
}

void CSystemManager::setUtmpFileForTests(const String& path) {
  std::lock_guard lock(m_mutex);
  m_utmp = path;
}

void CSystemManager::getLoggedOnUserNames(std::vector<String>& names) {
  std::lock_guard lock(m_mutex);  // the utmp calls keep state of their own
  if (!m_utmp.isEmpty()) ::utmpxname(m_utmp.toUTF8().c_str());
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    String name(std::string_view(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user)));
    if (!name.isEmpty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  ::endutxent();
  if (!m_utmp.isEmpty()) ::utmpxname(_PATH_UTMPX);
}

void CSystemManager::scheduleForcedShutdownWithUserNotification(int delaySeconds, const String& message) {
  P<CINIContent> ini = powerSettings();
  if (!powerEnabled(*ini)) {
    logInfo("Shutdown in " + toString(delaySeconds) + " s requested but not done: the machine's power switch is off (" +
            message + ")");
    return;
  }
  String command = ini->getValue("power", "shutdownCommand", "/sbin/shutdown");
  int minutes = (std::max(delaySeconds, 0) + 59) / 60;
  logInfo("Scheduling shutdown in " + toString(minutes) + " min: " + message);
  execSync(CExecCommand(command, {"-h", "+" + toString(minutes), message}));
}

void CSystemManager::gracefulLogOff() {
  P<CINIContent> ini = powerSettings();
  String command = ini->getValue("power", "logOffCommand");
  if (!powerEnabled(*ini) || command.isEmpty()) {
    logInfo("Log-off of the current user requested but not done: the machine's power switch does not allow it");
    return;
  }
  logInfo("Logging off the current user");
  execSync(CExecCommand(command));
}

P<IBase> CSystemManager::beginPreventSleep(bool) { return new CSleepToken; }

P<IBase> CSystemManager::createSystemWakeTimer(const CTime& time) { return new CWakeToken(time); }

int CSystemManager::getPreventSleepCount() {
  std::lock_guard lock(m_mutex);
  return m_preventSleep;
}

std::vector<CTime> CSystemManager::getWakeTimes() {
  std::lock_guard lock(m_mutex);
  return m_wakeTimes;
}

}  // namespace basq
