/*
 * Keeps each service as a group of files in one folder under the machine root: a record of its
 * configuration, its runtime state, a history and its output. The functions take no lock
 * themselves, so callers hold a CLock across a whole read, change and save. A systemd unit is
 * derived from the saved record where a unit folder applies.
 */
#include "ServiceDatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "win/MachineRoot.h"
#include "win/ServiceControl.h"

namespace win::svcdb {

namespace fs = std::filesystem;

std::string folder() { return machineRootFile("services"); }
std::string recordPath(const std::string& name) { return folder() + "/" + name + ".ini"; }
std::string statePath(const std::string& name) { return folder() + "/" + name + ".state"; }
std::string historyPath(const std::string& name) { return folder() + "/" + name + ".history"; }
std::string outputPath(const std::string& name) { return folder() + "/" + name + ".out"; }
std::string controlSocketPath(const std::string& name) { return machineRootFile("run/services/" + name + ".ctl"); }
CIniFile settings() { return CIniFile::load(machineRootFile("services.ini")); }

// The name becomes part of file names, so separators and control characters are refused, and so is
// a leading dot, which also keeps names off the ".lock" file.
bool isValidName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
  return name[0] != '.';
}

// Waits until no other holder is left, in this process or another. Every CLock opens the file
// anew, so a second one in the same thread would wait for the first forever.
CLock::CLock() {
  std::error_code ec;
  fs::create_directories(folder(), ec);
  ::chmod(folder().c_str(), 0755);
  m_fd = ::open((folder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_fd < 0) throw std::runtime_error("cannot open the service database's lock: " + folder());
  while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

CLock::~CLock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool recordExists(const std::string& name) {
  struct stat st {};
  return ::stat(recordPath(name).c_str(), &st) == 0;
}

// Corrects the result in memory only: a file saying running with supervisorPid 4321, where no such
// process lives, is returned as stopped with both pids 0.
CIniFile loadState(const std::string& name) {
  CIniFile state = CIniFile::load(statePath(name));
  // A supervisor that is gone (killed, or the machine restarted) leaves a
  // service that no longer runs.
  const long long supervisor = state.getInt("state", "supervisorPid", 0);
  if (state.getInt("state", "state", SERVICE_STOPPED) != SERVICE_STOPPED &&
      (supervisor <= 0 || !processAlive(pid_t(supervisor)))) {
    state.set("state", "state", std::to_string(SERVICE_STOPPED));
    state.set("state", "pid", "0");
    state.set("state", "supervisorPid", "0");
    state.set("state", "checkPoint", "0");
  }
  return state;
}

void saveState(const std::string& name, const CIniFile& state) { state.save(statePath(name)); }

void appendHistory(const std::string& name, const std::string& line) {
  std::ofstream out(historyPath(name), std::ios::app);
  out << line << "\n";
}

void removeRecord(const std::string& name) {
  std::error_code ec;
  const std::string units = unitFolder();
  if (!units.empty()) fs::remove(units + "/" + unitFileName(name), ec);
  // The record last: who sees it gone sees the rest gone too.
  for (const std::string& p : {statePath(name), historyPath(name), outputPath(name), recordPath(name)})
    fs::remove(p, ec);
}

std::string unitFileName(const std::string& name) {
  // systemd's escape: what a unit name may not hold becomes \xNN.
  std::string out;
  // "My App" gives "My\x20App.service"; a character of several UTF-8 bytes is escaped byte by
  // byte.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == ':' || c == '_' || c == '.' || c == '-') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + ".service";
}

std::string unitFolder() {
  // A configured folder wins, for a private root as well. An empty result means that no units are
  // written.
  if (auto configured = settings().get("systemd", "unitFolder")) return *configured;
  struct stat st {};
  // The default machine only: a private root never writes into the host's
  // own unit folder.
  if (std::getenv("WINSIM_ROOT") == nullptr && ::stat("/run/systemd/system", &st) == 0) return "/etc/systemd/system";
  return std::string();
}

// Builds the unit from the record on disk, so the record has to be saved first.
void writeUnit(const std::string& name) {
  const std::string units = unitFolder();
  if (units.empty()) return;
  CIniFile record = CIniFile::load(recordPath(name));
  std::error_code ec;
  fs::create_directories(units, ec);
  writeFileAtomically(units + "/" + unitFileName(name),
                      makeSystemdUnit(name, record.get("service", "displayName", name),
                                      record.get("service", "commandLine", "")));
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Other errors, such as a lack of permission, still prove that the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended: its state in /proc is "Z".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The program name stands in parentheses and may itself hold blanks or ")", so the last one
  // counts: in "12 (a) b) Z" the state is two characters after it. A line that cannot be read
  // counts as alive.
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace win::svcdb
