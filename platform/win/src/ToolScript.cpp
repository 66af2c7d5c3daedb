/*
 * Scripts the answers of a simulated tool from control.ini in its folder of the machine root, and
 * logs the calls made to it. recordCall returns the call's number, counted from 1 for each
 * section, and value takes that number to find the answer for that very call.
 */
#include "win/ToolScript.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace win {

// An unknown escape gives the character itself, so a doubled backslash gives one; a lone backslash
// at the end stays.
std::string unescapeScriptValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

CToolScript::CToolScript(const std::string& tool) : m_folder(machineRootFile(tool)) {}

int CToolScript::recordCall(const std::string& section, const std::string& arguments) {
  std::filesystem::create_directories(m_folder);
  const std::string lockPath = m_folder + "/counts.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The lock spans load, increment and save, so two processes calling at once get different
  // numbers. Closing the descriptor releases it.
  if (fd >= 0) ::flock(fd, LOCK_EX);
  CIniFile counts = CIniFile::load(m_folder + "/counts.ini");
  const int n = static_cast<int>(counts.getInt("counts", section, 0)) + 1;
  counts.set("counts", section, std::to_string(n));
  counts.save(m_folder + "/counts.ini");
  std::ofstream(m_folder + "/calls.log", std::ios::app) << section << "\t" << arguments << "\n";
  if (fd >= 0) ::close(fd);
  return n;
}

std::optional<std::string> CToolScript::value(const std::string& section, const std::string& key, int call) const {
  CIniFile control = CIniFile::load(m_folder + "/control.ini");
  // The numbered key wins: for call 2, "exit.2" is tried before "exit".
  if (auto v = control.get(section, key + "." + std::to_string(call))) return unescapeScriptValue(*v);
  if (auto v = control.get(section, key)) return unescapeScriptValue(*v);
  return std::nullopt;
}

std::string CToolScript::value(const std::string& section, const std::string& key, int call,
                               const std::string& fallback) const {
  auto v = value(section, key, call);
  return v ? *v : fallback;
}

}  // namespace win
