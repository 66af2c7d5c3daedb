#include "basq/SystemManager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "MachineRoot.h"
#include "basq/ProcFile.h"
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

int64_t userIDOf(const String& name) {
  passwd pw {}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.toUTF8().c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return -1;
  return int64_t(found->pw_uid);
}

String userNameOf(int64_t uid) {
  passwd pw {}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid_t(uid), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return toString(uid);
  return String(std::string_view(found->pw_name));
}

// The sessions of systemd-logind through its library, when logind runs:
// the uids of sessions of real users (class "user") that are not closing.
// False when logind does not run or its library is missing.
bool logindSessionUsers(std::vector<int64_t>& uids) {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0 || ::stat("/run/systemd/seats", &st) != 0) return false;
  using GetSessions = int (*)(char***);
  using GetUID = int (*)(const char*, uid_t*);
  using GetText = int (*)(const char*, char**);
  static void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  const auto getSessions = reinterpret_cast<GetSessions>(::dlsym(library, "sd_get_sessions"));
  const auto getUID = reinterpret_cast<GetUID>(::dlsym(library, "sd_session_get_uid"));
  const auto getClass = reinterpret_cast<GetText>(::dlsym(library, "sd_session_get_class"));
  const auto getState = reinterpret_cast<GetText>(::dlsym(library, "sd_session_get_state"));
  if (!getSessions || !getUID || !getClass || !getState) return false;
  char** sessions = nullptr;
  const int n = getSessions(&sessions);
  if (n < 0) return false;
  auto text = [](GetText get, const char* session) {
    char* value = nullptr;
    std::string out;
    if (get(session, &value) >= 0 && value) out = value;
    std::free(value);
    return out;
  };
  for (int i = 0; i < n && sessions; ++i) {
    uid_t uid = 0;
    if (getUID(sessions[i], &uid) >= 0 && text(getClass, sessions[i]) == "user" &&
        text(getState, sessions[i]) != "closing" && std::find(uids.begin(), uids.end(), int64_t(uid)) == uids.end())
      uids.push_back(int64_t(uid));
    std::free(sessions[i]);
  }
  std::free(sessions);
  return true;
}

// The real uid and controlling terminal of every process that has one.
std::vector<std::pair<int64_t, dev_t>> processTerminals() {
  std::vector<std::pair<int64_t, dev_t>> out;
  std::error_code ec;
  // A step over a process that just ended can fail (ESRCH); the steps take the
  // error code, so the walk ends there instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = detail::readProcessFile("/proc/" + pid + "/stat");
    // The command name may hold anything; the fields follow its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr) || ttyNr == 0) continue;
    const unsigned major = unsigned(ttyNr >> 8) & 0xfffu;
    const unsigned minor = (unsigned(ttyNr) & 0xffu) | ((unsigned(ttyNr) >> 12) & 0xfff00u);
    std::istringstream status(detail::readProcessFile("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      long long uid = -1;
      if (ids >> uid && uid >= 0) out.emplace_back(int64_t(uid), makedev(major, minor));
      break;
    }
  }
  return out;
}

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

std::vector<CSystemManager::LoggedOnUser> CSystemManager::collectLoggedOnUsers() {
  std::vector<LoggedOnUser> users;
  auto add = [&](int64_t uid, const String& name) {
    for (const LoggedOnUser& u : users)
      if (uid >= 0 ? u.uid == uid : u.name == name) return;
    users.push_back({uid, name});
  };
  std::lock_guard lock(m_mutex);  // the utmp calls keep state of their own
  // A simulated machine may name its sessions itself: "utmp" in its root.
  String utmp = m_utmp;
  if (utmp.isEmpty()) {
    const String machineSessions = detail::getMachineRootFolder() + "/utmp";
    if (std::filesystem::exists(machineSessions.toUTF8())) utmp = machineSessions;
  }
  if (utmp.isEmpty()) {
    std::vector<int64_t> uids;
    if (logindSessionUsers(uids)) {
      for (int64_t uid : uids) add(uid, userNameOf(uid));
      return users;
    }
  }
  if (!utmp.isEmpty()) ::utmpxname(utmp.toUTF8().c_str());
  std::vector<dev_t> terminals;
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    String name(std::string_view(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user)));
    if (name.isEmpty()) continue;
    add(userIDOf(name), name);
    const std::string line(u->ut_line, ::strnlen(u->ut_line, sizeof u->ut_line));
    struct stat st {};
    if (!line.empty() && line.find("..") == std::string::npos && ::stat(("/dev/" + line).c_str(), &st) == 0 &&
        S_ISCHR(st.st_mode))
      terminals.push_back(st.st_rdev);
  }
  ::endutxent();
  if (!utmp.isEmpty()) ::utmpxname(_PATH_UTMPX);
  for (const auto& [uid, tty] : processTerminals())
    if (std::find(terminals.begin(), terminals.end(), tty) != terminals.end()) add(uid, userNameOf(uid));
  return users;
}

void CSystemManager::getLoggedOnUserNames(std::vector<String>& names) {
  for (const LoggedOnUser& u : collectLoggedOnUsers())
    if (!u.name.isEmpty() && std::find(names.begin(), names.end(), u.name) == names.end()) names.push_back(u.name);
}

bool CSystemManager::isLoggedOnUser(int64_t uid) {
  if (uid < 0) return false;
  for (const LoggedOnUser& u : collectLoggedOnUsers())
    if (u.uid == uid) return true;
  return false;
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
