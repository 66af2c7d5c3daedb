#include "win/ProcessApi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "ProcessHandles.h"
#include "WinText.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ServiceControl.h"

extern char** environ;

namespace win {

namespace {

struct CProcessHandle {
  pid_t pid = -1;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
};

std::mutex g_processMutex;
std::set<CProcessHandle*>& processHandles() {
  static std::set<CProcessHandle*> s;
  return s;
}

CProcessHandle* lookupProcess(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_processMutex);
  auto* p = static_cast<CProcessHandle*>(h);
  return processHandles().count(p) ? p : nullptr;
}

// Collects the exit status; waits when block is set.
void reap(CProcessHandle* p, bool block) {
  if (p->ended) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(p->pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != p->pid) return;
  p->ended = true;
  p->exitCode = exitCodeOfChild(p->pid, status);
}

bool isFile(const std::string& host) {
  struct stat st {};
  return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hasExtension(const std::string& name) {
  const size_t sep = name.find_last_of("\\/:");
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

// The first token of a command line as CreateProcessW takes it.
std::string firstToken(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', i + 1);
    return line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
  }
  size_t end = line.find_first_of(" \t", i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

std::string exitCodeFile(long pid) { return machineRootFile("run/exitcodes/" + std::to_string(pid)); }

}  // namespace

void ExitProcess(uint32_t exitCode) {
  std::fflush(nullptr);
  if (exitCode > 255) {
    std::error_code ec;
    std::filesystem::create_directories(machineRootFile("run/exitcodes"), ec);
    writeFileAtomically(exitCodeFile(::getpid()), std::to_string(exitCode));
  }
  ::_exit(static_cast<int>(exitCode & 0xFF));
}

uint32_t exitCodeOfChild(int pid, int waitStatus) {
  if (!WIFEXITED(waitStatus)) return 3;
  const std::string file = exitCodeFile(pid);
  std::ifstream in(file);
  unsigned long long code = 0;
  if (in >> code) {
    ::unlink(file.c_str());
    // Only a record that agrees with the host's eight bits is this child's.
    if ((code & 0xFF) == static_cast<unsigned>(WEXITSTATUS(waitStatus))) return static_cast<uint32_t>(code);
  }
  return static_cast<uint32_t>(WEXITSTATUS(waitStatus));
}

bool closeProcessHandle(HANDLE handle) {
  CProcessHandle* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    auto* candidate = static_cast<CProcessHandle*>(handle);
    if (processHandles().erase(candidate)) p = candidate;
  }
  if (!p) return false;
  reap(p, false);
  delete p;
  return true;
}

std::vector<std::string> splitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> parts;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    parts.push_back(arg);
  }
  return parts;
}

std::string quoteWindowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

std::string ownWindowsCommandLine(int argc, char** argv) {
  if (const char* line = std::getenv("WINSIM_CMDLINE")) return line;
  std::string out;
  for (int i = 0; i < argc; ++i) out += (i ? " " : "") + quoteWindowsArgument(argv[i]);
  return out;
}

std::string builtinProgramFolder() {
  if (const char* dir = std::getenv("WINSIM_BUILTIN_DIR"); dir && *dir) return dir;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&builtinProgramFolder), &info) == 0 || !info.dli_fname) return ".";
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

std::string findWindowsProgram(const std::string& name, const std::string& pathVariable) {
  if (name.empty()) return std::string();
  std::vector<std::string> names{name};
  if (!hasExtension(name)) names.insert(names.begin(), name + ".exe");
  if (name.find_first_of("\\/:") != std::string::npos) {
    for (const auto& n : names) {
      const std::string host = n[0] == '/' ? n : hostPathOfWindowsPath(n);
      if (isFile(host)) return host;
    }
    return std::string();
  }
  auto folders = CFolderTable::current();
  std::vector<std::string> hostFolders;
  for (const std::string& f :
       {folders->windowsFolder("system"), folders->csidlFolder(0x25), folders->windowsFolder("main")})
    if (!f.empty()) hostFolders.push_back(f);
  for (const std::string& dir : hostFolders)
    for (const auto& n : names)
      if (isFile(dir + "/" + n)) return dir + "/" + n;
  size_t start = 0;
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(';', start);
    std::string dir = trimBlanks(pathVariable.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!dir.empty()) {
      while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
      for (const auto& n : names) {
        const std::string host = dir[0] == '/' ? dir + "/" + n : hostPathOfWindowsPath(dir + "\\" + n);
        if (isFile(host)) return host;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string();
}

BOOL CreateProcessW(const char16_t* applicationName, const char16_t* commandLine, void*, void*, BOOL, DWORD,
                    void* environment, const char16_t* currentDirectory, const STARTUPINFOW*,
                    PROCESS_INFORMATION* processInformation) {
  if (!commandLine && !applicationName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string line = commandLine ? utf16ToUTF8(commandLine) : utf16ToUTF8(applicationName);
  const std::string name = applicationName ? utf16ToUTF8(applicationName) : firstToken(line);
  const char* pathVar = std::getenv("PATH");
  std::string host = findWindowsProgram(name, pathVar ? pathVar : "");
  if (host.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  CHostProgram program = hostProgramOf(host);
  if (program.program.empty() || ::access(program.program.c_str(), X_OK) != 0) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return 0;
  }
  std::vector<std::string> args = splitWindowsCommandLine(line);
  if (args.empty()) args.push_back(name);
  args.insert(args.begin() + 1, program.leadingArgs.begin(), program.leadingArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  if (environment) {
    for (auto** e = static_cast<char**>(environment); *e; ++e) envs.emplace_back(*e);
  } else {
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  }
  std::erase_if(envs, [](const std::string& e) { return e.rfind("WINSIM_CMDLINE=", 0) == 0; });
  envs.push_back("WINSIM_CMDLINE=" + line);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string cwd;
  if (currentDirectory && *currentDirectory) {
    cwd = hostPathOfWindowsPath(utf16ToUTF8(currentDirectory));
    if (cwd.empty()) {
      posix_spawn_file_actions_destroy(&actions);
      SetLastError(ERROR_DIRECTORY_NAME_INVALID);
      return 0;
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : windowsErrorFromErrno(rc));
    return 0;
  }
  auto* p = new CProcessHandle;
  p->pid = pid;
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    processHandles().insert(p);
  }
  if (processInformation) {
    processInformation->hProcess = p;
    processInformation->hThread = nullptr;
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = 0;
  }
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  CProcessHandle* p = lookupProcess(handle);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (milliseconds == INFINITE) {
    reap(p, true);
    return WAIT_OBJECT_0;
  }
  for (DWORD waited = 0;; waited += 10) {
    reap(p, false);
    if (p->ended) return WAIT_OBJECT_0;
    if (waited >= milliseconds) return WAIT_TIMEOUT;
    ::usleep(10000);
  }
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  CProcessHandle* p = lookupProcess(process);
  if (!p || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  reap(p, false);
  *exitCode = p->exitCode;
  return 1;
}

}  // namespace win
