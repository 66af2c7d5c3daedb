// The simulated machine's powershell.exe. It runs exactly the scripts the
// API program writes: the job wrapper around a volume scan or repair
// (Repair-Volume for NTFS, Win32_Volume's Chkdsk otherwise), done here by
// ntfsfix, fsck.fat or fsck.exfat on the volume's device of devices.ini and
// reported in the wrapper's JSON lines; and the BitLocker unlock script,
// which reads the password from standard input and checks it against the
// volume's entry of devices.ini. "-NoExit" (an interactive window) only
// records its start. Anything else ends with an error.
//
// Every call is recorded in $WINSIM_ROOT/powershell/calls.log (section
// File, Command or Interactive, then the command line); a section of
// powershell/control.ini may script a call instead: stdout=, stderr=,
// exit=; [job] hold=1 keeps a scan's job process waiting after its first
// progress record until it is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "win/MachineRoot.h"
#include "win/ProcessApi.h"
#include "win/ToolScript.h"

namespace {

using win::CDeviceTable;
using win::CToolScript;
using win::CVolumeRecord;

// 0x80310027: the BitLocker key given does not unlock the volume.
constexpr uint32_t kFailedAuthentication = 0x80310027u;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// JSON text of a string.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void line(const std::string& json) { std::cout << json << "\n" << std::flush; }

void progress(int percent, const std::string& activity, const std::string& status) {
  line("{\"type\":\"progress\",\"percent\":" + std::to_string(percent) + ",\"activity\":" + quote(activity) +
       ",\"status\":" + quote(status) + "}");
}
void information(const std::string& message) { line("{\"type\":\"information\",\"message\":" + quote(message) + "}"); }
void error(const std::string& message, const std::string& errorId) {
  line("{\"type\":\"error\",\"message\":" + quote(message) + ",\"errorId\":" + quote(errorId) + "}");
}
int completed(bool hadErrors) {
  line(std::string("{\"type\":\"completed\",\"state\":\"Completed\",\"hadErrors\":") + (hadErrors ? "true" : "false") +
       ",\"succeeded\":" + (hadErrors ? "false" : "true") + "}");
  return hadErrors ? 1 : 0;
}

// A single-quoted PowerShell literal at `at` ('' stands for one quote);
// `at` moves behind it. None when there is no literal there.
std::optional<std::string> literalAt(const std::string& text, size_t& at) {
  if (at >= text.size() || text[at] != '\'') return std::nullopt;
  std::string out;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      out += '\'';
      ++i;
      continue;
    }
    at = i + 1;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> literalAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  return literalAt(text, at);
}

// What a volume command names.
struct VolumeCommand {
  bool repair = false;
  bool repairVolume = false;  // else Chkdsk
  std::string driveLetter, path, deviceId;
};

std::optional<VolumeCommand> parseVolumeCommand(const std::string& command) {
  VolumeCommand c;
  if (command.rfind("Repair-Volume ", 0) == 0) {
    c.repairVolume = true;
    const bool scan = command.find(" -Scan") != std::string::npos;
    c.repair = command.find(" -SpotFix") != std::string::npos;
    if (scan == c.repair) return std::nullopt;
    const size_t letter = command.find("-DriveLetter ");
    if (letter != std::string::npos) {
      c.driveLetter = command.substr(letter + 13, 1);
    } else if (auto path = literalAfter(command, "-Path ")) {
      c.path = *path;
    } else {
      return std::nullopt;
    }
    return c;
  }
  if (command.rfind("Get-CimInstance -Namespace root/cimv2 -ClassName Win32_Volume -Filter ", 0) != 0 ||
      command.find("| Invoke-CimMethod -MethodName Chkdsk -Arguments @{ ") == std::string::npos)
    return std::nullopt;
  auto filter = literalAfter(command, "-Filter ");
  if (!filter) return std::nullopt;
  c.repair = command.find("FixErrors=$True") != std::string::npos;
  // WQL: DriveLetter = 'E:' or DeviceID = '...' with \\ and \' escapes.
  const std::string driveKey = "DriveLetter = '", idKey = "DeviceID = '";
  if (filter->rfind(driveKey, 0) == 0 && filter->size() >= driveKey.size() + 1) {
    c.driveLetter = filter->substr(driveKey.size(), 1);
  } else if (filter->rfind(idKey, 0) == 0) {
    for (size_t i = idKey.size(); i < filter->size() && (*filter)[i] != '\''; ++i) {
      if ((*filter)[i] == '\\' && i + 1 < filter->size()) ++i;
      c.deviceId += (*filter)[i];
    }
  } else {
    return std::nullopt;
  }
  return c;
}

const CVolumeRecord* findVolume(const CDeviceTable& table, const VolumeCommand& c) {
  if (!c.driveLetter.empty()) return table.findVolumeByMountPoint(c.driveLetter + ":\\");
  if (!c.path.empty()) return table.findVolumeByMountPoint(c.path);
  return table.findVolumeByID(c.deviceId);
}

// Runs argv with its output going to `fd`; the exit status (127: no program).
pid_t startTool(const std::vector<std::string>& argv, int outFD, bool hold) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(outFD, 1);
  ::dup2(outFD, 2);
  if (hold) {
    // The job waits until somebody kills it.
    while (true) ::pause();
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int runTool(const std::vector<std::string>& argv, bool hold, std::vector<std::string>& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 127;
  const pid_t pid = startTool(argv, fds[1], hold);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) != 0) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) output.push_back(l);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The device the volume's bytes are on; a loop device over the disk's
// stretch when the volume is part of a disk (detached at exit).
struct VolumeDevice {
  std::string path, loop;
  ~VolumeDevice() {
    if (loop.empty()) return;
    std::vector<std::string> ignored;
    runTool({"losetup", "-d", loop}, false, ignored);
  }
};

bool deviceOf(const CVolumeRecord& v, VolumeDevice& device, std::string& why) {
  if (!v.image.empty()) {
    device.path = v.image;
    return true;
  }
  const win::CDiskRecord* disk = CDeviceTable::current()->findDisk(v.disk);
  if (!disk) {
    why = "the volume has no device";
    return false;
  }
  if (v.offset == 0 && v.length < 0) {
    device.path = disk->path;
    return true;
  }
  std::vector<std::string> args{"losetup", "--find", "--show", "-o", std::to_string(v.offset)};
  if (v.length >= 0) args.insert(args.end(), {"--sizelimit", std::to_string(v.length)});
  args.push_back(disk->path);
  std::vector<std::string> out;
  if (runTool(args, false, out) != 0 || out.empty()) {
    why = "no loop device for the volume: " + (out.empty() ? std::string() : out.front());
    return false;
  }
  device.path = device.loop = out.front();
  return true;
}

int volumeCommand(const std::string& command, CToolScript& script, int call) {
  const auto c = parseVolumeCommand(command);
  if (!c) {
    error("The term '" + command.substr(0, command.find(' ')) +
              "' is not recognized as the name of a cmdlet, function, script file, or operable program.",
          "CommandNotFoundException");
    return completed(true);
  }
  const std::string activity = c->repairVolume ? "Repair-Volume" : "Chkdsk";
  auto table = CDeviceTable::current();
  const CVolumeRecord* volume = findVolume(*table, *c);
  if (!volume) {
    error("No volume was found that matches the selection.", "VolumeNotFound," + activity);
    return completed(true);
  }
  const std::string fs = lower(volume->fileSystem);
  std::vector<std::string> tool;
  VolumeDevice device;
  std::string why;
  if (!deviceOf(*volume, device, why)) {
    error("Cannot reach the volume: " + why, "VolumeNotReachable," + activity);
    return completed(true);
  }
  if (c->repairVolume) {
    if (fs != "ntfs") {
      error("Repair-Volume cannot check a volume of file system " + volume->fileSystem + ".", "NotNtfs,Repair-Volume");
      return completed(true);
    }
    tool = c->repair ? std::vector<std::string>{"ntfsfix", device.path}
                     : std::vector<std::string>{"ntfsfix", "-n", device.path};
  } else if (fs.rfind("fat", 0) == 0) {
    tool = c->repair ? std::vector<std::string>{"fsck.fat", "-a", "-w", device.path}
                     : std::vector<std::string>{"fsck.fat", "-n", device.path};
  } else if (fs == "exfat") {
    tool = c->repair ? std::vector<std::string>{"fsck.exfat", "-y", device.path}
                     : std::vector<std::string>{"fsck.exfat", "-n", device.path};
  } else {
    error("Chkdsk cannot check a volume of file system " + volume->fileSystem + ".", "UnknownFileSystem,Chkdsk");
    return completed(true);
  }
  progress(0, activity, c->repair ? "Repairing" : "Scanning");
  std::vector<std::string> output;
  const bool hold = script.value("job", "hold", call, "0") == "1";
  const int rc = runTool(tool, hold, output);
  for (const std::string& l : output) information(l);
  // The checkers also answer 1 when they corrected what they found: a
  // repair counts when a check afterwards finds the volume clean.
  bool ok = rc == 0;
  if (!ok && c->repair) {
    std::vector<std::string> check =
        tool[0] == "ntfsfix" ? std::vector<std::string>{"ntfsfix", "-n", device.path}
                             : std::vector<std::string>{tool[0], "-n", device.path};
    std::vector<std::string> ignored;
    ok = runTool(check, false, ignored) == 0;
  }
  if (!ok) {
    error(tool[0] + (c->repair ? " could not repair the volume" : " found errors on the volume") +
              " (exit code " + std::to_string(rc) + ").",
          c->repair ? "RepairFailed," + activity : "ErrorsFound," + activity);
    return completed(true);
  }
  progress(100, activity, "Done");
  return completed(false);
}

// The unlock script's values: $drive, $method and $argumentName.
int unlock(const std::string& scriptText) {
  auto drive = literalAfter(scriptText, "$drive = ");
  auto method = literalAfter(scriptText, "$method = ");
  auto argument = literalAfter(scriptText, "$argumentName = ");
  if (!drive || !method || !argument) {
    std::cerr << "The unlock script names no drive, method or argument." << std::endl;
    return 1;
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const CVolumeRecord* v = CDeviceTable::current()->findVolumeByMountPoint(*drive + "\\");
  if (!v || (v->bitLockerPassword.empty() && v->bitLockerRecoveryPassword.empty())) {
    std::cerr << "BitLocker volume not found in WMI for drive '" << *drive << "'." << std::endl;
    return 3;
  }
  const std::string* key = *method == "UnlockWithPassphrase" && *argument == "Passphrase" ? &v->bitLockerPassword
                           : *method == "UnlockWithNumericalPassword" && *argument == "NumericalPassword"
                               ? &v->bitLockerRecoveryPassword
                               : nullptr;
  if (!key) {
    std::cerr << "Method '" << *method << "' with argument '" << *argument << "' is not known." << std::endl;
    return 1;
  }
  if (key->empty() || *key != password) {
    std::cerr << *method << " failed with " << kFailedAuthentication << std::endl;
    return static_cast<int>(kFailedAuthentication);
  }
  CDeviceTable::setBitLockerLocked(*drive + "\\", false);
  std::cout << *method << " succeeded." << std::endl;
  return 0;
}

int run(int argc, char** argv) {
  const std::string commandLine = win::ownWindowsCommandLine(argc, argv);
  std::optional<std::string> file, command;
  bool interactive = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-File" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "-Command" && i + 1 < argc) {
      std::string rest;
      for (++i; i < argc; ++i) rest += (rest.empty() ? "" : " ") + std::string(argv[i]);
      command = rest;
    } else if (a == "-ExecutionPolicy" && i + 1 < argc) {
      ++i;
    } else if (a == "-NoExit") {
      interactive = true;
    }
  }
  const std::string section = file ? "File" : command ? "Command" : "Interactive";
  CToolScript script("powershell");
  const int call = script.recordCall(section, commandLine);
  if (auto exit = script.value(section, "exit", call)) {
    if (auto v = script.value(section, "stdout", call)) std::cout << *v << std::flush;
    if (auto v = script.value(section, "stderr", call)) std::cerr << *v << std::flush;
    return std::stoi(*exit, nullptr, 0);
  }
  if (file) {
    const std::string text = readFile(*file);
    // The wrapper invokes its command as "& { COMMAND }" on a line of its own.
    const std::string start = "    & { ";
    const size_t at = text.find(start);
    const size_t end = at == std::string::npos ? at : text.find(" }\n", at);
    if (end == std::string::npos) {
      std::cerr << "The script " << *file << " is no job wrapper." << std::endl;
      return 1;
    }
    return volumeCommand(text.substr(at + start.size(), end - at - start.size()), script, call);
  }
  if (command) {
    // & 'PATH'; exit $LASTEXITCODE
    size_t at = command->find("& '");
    std::optional<std::string> path;
    if (at != std::string::npos) {
      at += 2;
      path = literalAt(*command, at);
    }
    const std::string text = path ? readFile(*path) : std::string();
    if (text.find("Win32_EncryptableVolume") == std::string::npos) {
      std::cerr << "The command runs no script of the machine." << std::endl;
      return 1;
    }
    return unlock(text);
  }
  return interactive ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { win::ExitProcess(static_cast<uint32_t>(run(argc, argv))); }
