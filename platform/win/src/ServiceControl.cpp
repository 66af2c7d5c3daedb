/*
 * Offers the Windows service calls on Linux, backed by ini files that processes share under
 * svcdb::CLock. A caller opens a manager handle, gets service handles through it, and later calls
 * check the handle and the rights fixed at opening before they touch the files. Starting spawns a
 * separate supervisor and records its pid; stopping writes a request into the state for that
 * supervisor. On the service's side, a registered handler is fed from a Unix socket by its own
 * thread, and SetServiceStatus writes progress into the same state. The last functions split
 * command lines and build systemd units.
 */
#include "win/ServiceControl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ServiceDatabase.h"
#include "WinText.h"
#include "win/MachineRoot.h"

extern char** environ;

namespace win {

// What an open handle stands for: the manager itself (name stays empty) or one service by name. It
// holds no file or lock, so each call looks the record up again and may find it gone.
struct SC_HANDLE__ {
  bool manager = false;
  std::string name;
  // Rights granted at opening. Later calls test these bits and not the user again, except
  // CreateServiceW, which also asks for root.
  DWORD access = 0;
};

// The service's end of the control channel. RegisterServiceCtrlHandlerExW fills it before the
// thread starts, and closeServiceStatusHandle joins that thread before freeing it, because
// serveControls reads these fields without a lock.
struct SERVICE_STATUS_HANDLE__ {
  std::string name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  int listenFD = -1;
  // The thread polls [0]; closeServiceStatusHandle writes to [1] to end it. -1 means not opened.
  int wakePipe[2] = {-1, -1};
  std::thread thread;
};

namespace {

namespace fs = std::filesystem;

// Guards the two containers below, within this process only. The files are guarded across
// processes by svcdb::CLock.
std::mutex g_handlesMutex;
std::set<SC_HANDLE> g_handles;
std::map<std::string, int> g_openCounts;  // open service handles of this process, by name

// Sets the last error and returns the BOOL for failure, so callers can write "return fail(...)" in
// one step.
BOOL fail(DWORD error) {
  SetLastError(error);
  return 0;
}

SC_HANDLE failHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

bool isRoot() { return ::geteuid() == 0; }

// The rights that change the service or the database.
constexpr DWORD kChangingServiceRights =
    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | DELETE | 0xC0000;  // + WRITE_DAC/OWNER

// Tells whether h is open and of the wanted kind. The set is searched before h is read, so a
// closed or made-up pointer is refused without being dereferenced.
bool validHandle(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  return h && g_handles.count(h) && h->manager == manager;
}

// Registers a new handle, which validHandle then accepts. Service handles are also counted by
// name, so that CloseServiceHandle can tell when the last one goes.
SC_HANDLE track(SC_HANDLE h) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  g_handles.insert(h);
  if (!h->manager) ++g_openCounts[h->name];
  return h;
}

// A null string becomes an empty one, so a null service name ends up refused by
// svcdb::isValidName.
std::string text(const char16_t* s) { return s ? utf16ToUTF8(std::u16string(s)) : std::string(); }

// A state without the key reads as stopped, which covers a service that was not started yet.
DWORD stateOf(const CIniFile& state) { return DWORD(state.getInt("state", "state", SERVICE_STOPPED)); }

void fillStatus(const CIniFile& state, SERVICE_STATUS* status) {
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = stateOf(state);
  status->dwControlsAccepted = DWORD(state.getInt("state", "controlsAccepted", 0));
  status->dwWin32ExitCode = DWORD(state.getInt("state", "win32ExitCode", 0));
  status->dwServiceSpecificExitCode = DWORD(state.getInt("state", "serviceExitCode", 0));
  status->dwCheckPoint = DWORD(state.getInt("state", "checkPoint", 0));
  status->dwWaitHint = DWORD(state.getInt("state", "waitHint", 0));
}

// A record marked for deletion goes once the service is stopped and no
// handle of this process refers to it. Under the lock.
void removeIfDeletable(const std::string& name, int openHandles) {
  if (openHandles > 0 || !svcdb::recordExists(name)) return;
  if (!CIniFile::load(svcdb::recordPath(name)).getBool("service", "deletePending", false)) return;
  // While its supervisor lives the service has not ended (it may have
  // reported stopped already); the supervisor removes the record then.
  const CIniFile state = svcdb::loadState(name);
  if (stateOf(state) != SERVICE_STOPPED || state.getInt("state", "supervisorPid", 0) > 0) return;
  svcdb::removeRecord(name);
}

// Finds the supervisor next to the binary that holds this code: dladdr maps the address of
// StartServiceW to its file, so /opt/x/libwin.so gives /opt/x/winsim_service_supervisor. An empty
// result means the lookup failed, and StartServiceW reports that as a missing file.
std::string supervisorProgram() {
  Dl_info info {};
  if (::dladdr(reinterpret_cast<void*>(&StartServiceW), &info) == 0 || !info.dli_fname) return std::string();
  return (fs::path(info.dli_fname).parent_path() / "winsim_service_supervisor").string();
}

bool shuttingDown() {
  return CIniFile::load(machineRootFile("power.ini")).getBool("power", "shuttingDown", false);
}

std::string multiString(const char16_t* list) {
  // NUL-separated names, ended by an empty one; stored as repeated keys.
  std::string out;
  if (!list) return out;
  // The list "A", NUL, "B", NUL, NUL comes out as "A\nB\n": each step skips a name and its NUL,
  // and the loop ends at the empty name.
  for (const char16_t* p = list; *p;) {
    std::u16string one(p);
    p += one.size() + 1;
    out += utf16ToUTF8(one) + '\n';
  }
  return out;
}

// Replaces the whole list of dependencies. A null or empty list leaves none.
void setDependencies(CIniFile& record, const char16_t* list) {
  // The key can occur several times, so it is removed until none is left.
  while (record.remove("service", "dependency")) {
  }
  std::string names = multiString(list);
  for (size_t at = 0; at < names.size();) {
    // Every name from multiString ends in a newline, so find succeeds on each turn. For "A\nB\n"
    // the pairs (at, end) are (0, 1) and (2, 3), and at = 4 ends the loop.
    const size_t end = names.find('\n', at);
    // Appended straight to the entries, so that the same key can stand there once for each name.
    record.section("service").entries.push_back({"dependency", names.substr(at, end - at)});
    at = end + 1;
  }
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t* machineName, const char16_t*, DWORD desiredAccess) {
  // Only the local machine is served, which a null or empty name means.
  if (machineName && *machineName) return failHandle(ERROR_INVALID_PARAMETER);
  // Connecting, enumerating and reading are open to everyone; a request with any other bit needs
  // root.
  if ((desiredAccess & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | READ_CONTROL)) && !isRoot())
    return failHandle(ERROR_ACCESS_DENIED);
  SC_HANDLE h = new SC_HANDLE__;
  h->manager = true;
  h->access = desiredAccess;
  return track(h);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD desiredAccess) {
  if (!validHandle(manager, true)) return failHandle(ERROR_INVALID_HANDLE);
  const std::string name = text(serviceName);
  if (!svcdb::isValidName(name)) return failHandle(ERROR_INVALID_NAME);
  // Root is checked here, at opening, so StartServiceW, ControlService, DeleteService and the
  // configuration calls need to look at the handle's rights alone.
  if ((desiredAccess & kChangingServiceRights) && !isRoot()) return failHandle(ERROR_ACCESS_DENIED);
  {
    svcdb::CLock lock;
    if (!svcdb::recordExists(name)) return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  SC_HANDLE h = new SC_HANDLE__;
  h->name = name;
  // Full access is widened to every bit, so each later test of a single right passes.
  h->access = desiredAccess == SERVICE_ALL_ACCESS ? 0xFFFFFFFFu : desiredAccess;
  return track(h);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPathName, const char16_t*, DWORD*, const char16_t* dependencies,
                         const char16_t* serviceStartName, const char16_t*) {
  if (!validHandle(manager, true)) return failHandle(ERROR_INVALID_HANDLE);
  // Both are needed: a manager handle opened with the right to create, and root at the time of
  // this call.
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE) || !isRoot()) return failHandle(ERROR_ACCESS_DENIED);
  const std::string name = text(serviceName);
  if (!svcdb::isValidName(name)) return failHandle(ERROR_INVALID_NAME);
  // SERVICE_DISABLED is the highest start type, so one comparison covers the range.
  if (text(binaryPathName).empty() || startType > SERVICE_DISABLED) return failHandle(ERROR_INVALID_PARAMETER);
  try {
    svcdb::CLock lock;
    // A record marked for deletion still holds its name until it is removed. The different error
    // tells the caller that the name may become free later.
    if (svcdb::recordExists(name))
      return failHandle(CIniFile::load(svcdb::recordPath(name)).getBool("service", "deletePending", false)
                            ? ERROR_SERVICE_MARKED_FOR_DELETE
                            : ERROR_SERVICE_EXISTS);
    CIniFile record;
    record.set("service", "displayName", displayName && *displayName ? text(displayName) : name);
    record.set("service", "description", "");
    record.set("service", "serviceType", std::to_string(serviceType));
    record.set("service", "startType", std::to_string(startType));
    record.set("service", "errorControl", std::to_string(errorControl));
    record.set("service", "commandLine", text(binaryPathName));
    record.set("service", "account", text(serviceStartName));
    setDependencies(record, dependencies);
    record.save(svcdb::recordPath(name));
    std::error_code ec;
    // Files left by an earlier service of this name would give the new one a foreign state and
    // history. The error code is ignored because usually there is nothing to remove.
    fs::remove(svcdb::statePath(name), ec);
    fs::remove(svcdb::historyPath(name), ec);
    // After the save, since writeUnit reads the record back from disk.
    svcdb::writeUnit(name);
  } catch (const std::exception&) {
    return failHandle(ERROR_GEN_FAILURE);
  }
  SC_HANDLE h = new SC_HANDLE__;
  h->name = name;
  h->access = desiredAccess == SERVICE_ALL_ACCESS ? 0xFFFFFFFFu : desiredAccess;
  return track(h);
}

// Closes a handle and, when it was this process's last one for a service marked by DeleteService,
// tries to remove the record.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  int remaining = 0;
  std::string name;
  bool manager = false;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    // erase finds nothing on a second close, so the handle is freed once and the second call
    // fails.
    if (!handle || !g_handles.erase(handle)) return fail(ERROR_INVALID_HANDLE);
    manager = handle->manager;
    name = handle->name;
    // With two handles open on a service, the first close leaves 1 and the record stays; the
    // second leaves 0, drops the entry and lets removeIfDeletable go on.
    if (!manager) remaining = --g_openCounts[name];
    if (!manager && remaining == 0) g_openCounts.erase(name);
  }
  // Its name and kind were copied above, because the removal below still needs them.
  delete handle;
  if (!manager) {
    // The file lock is taken after the handle mutex is released, so waiting for another process
    // does not block validHandle in other threads. On an error here the handle is closed all the
    // same and must not be closed again.
    try {
      svcdb::CLock lock;
      removeIfDeletable(name, remaining);
    } catch (const std::exception&) {
      return fail(ERROR_GEN_FAILURE);
    }
  }
  return 1;
}

// Starts the supervisor for a stopped service and returns once its pid is recorded. Success means
// start pending, not running; the caller follows the progress with QueryServiceStatus. The start
// arguments are ignored.
BOOL StartServiceW(SC_HANDLE service, DWORD, const char16_t**) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  const std::string program = supervisorProgram();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return fail(ERROR_FILE_NOT_FOUND);
  try {
    // Held until the state is saved, across the spawn too, so two callers cannot both find the
    // service stopped and start it twice.
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    CIniFile record = CIniFile::load(svcdb::recordPath(service->name));
    if (record.getBool("service", "deletePending", false)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (record.getInt("service", "startType", SERVICE_DEMAND_START) == SERVICE_DISABLED)
      return fail(ERROR_SERVICE_DISABLED);
    CIniFile state = svcdb::loadState(service->name);
    if (stateOf(state) != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    // Built from nothing rather than from the old state, so a past stopRequested, exit code or
    // "reported" mark does not carry over into the new run.
    CIniFile fresh;
    fresh.set("state", "state", std::to_string(SERVICE_START_PENDING));
    fresh.set("state", "checkPoint", "0");
    fresh.set("state", "waitHint", "2000");
    fresh.set("state", "pid", "0");
    fresh.set("state", "supervisorPid", "0");
    svcdb::appendHistory(service->name, "start");

    // The supervisor detaches itself (its first process ends at once), so
    // it is no child of ours: it outlives this process.
    std::vector<std::string> env;
    // If the caller is a service itself, its own identity, watchdog descriptor and systemd socket
    // must not pass to the new one. The prefix WINSIM_SERVICE also covers
    // WINSIM_SERVICE_WATCHDOG_FD. The root is set again below, so that both sides use the same
    // machine.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "WINSIM_ROOT=", 12) != 0 && std::strncmp(*e, "WINSIM_SERVICE", 14) != 0 &&
          std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
        env.push_back(*e);
    env.push_back("WINSIM_ROOT=" + machineRoot());
    std::vector<char*> envp, argv;
    // The pointers refer into the strings of env, so they are taken after its last push_back;
    // growing the vector later would leave them dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "winsim_service_supervisor", detach = "--detach", name = service->name;
    argv = {arg0.data(), detach.data(), name.data(), nullptr};
    // Its first process tells us the pid of the second on standard output.
    int pipeFDs[2];
    // Both ends close on exec. The child keeps just the copy that dup2 puts on its standard
    // output, which does not carry that flag.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return fail(windowsErrorFromErrno(errno));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    std::string line;
    char c = 0;
    // Our write end is closed by now, so a child that ends without a word gives end of file
    // instead of a wait without end. "4711\n" leaves "4711" in line; the length limit stops a
    // child that sends no newline.
    while (rc == 0 && line.size() < 32) {
      const ssize_t n = ::read(pipeFDs[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(pipeFDs[0]);
    if (rc != 0) return fail(windowsErrorFromErrno(rc));
    int status = 0;
    // Reaps the first process, which would otherwise stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // atol gives 0 for an empty or non-numeric line, and the check below takes that as a failed
    // start.
    const long supervisor = std::atol(line.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || supervisor <= 0) return fail(ERROR_GEN_FAILURE);
    // The pid has to be in the state before the lock is released: loadState treats a pending start
    // without a living supervisor as stopped. On the failures above nothing was saved, so the old
    // state stands.
    fresh.set("state", "supervisorPid", std::to_string(supervisor));
    svcdb::saveState(service->name, fresh);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

// Handles stop and interrogate; other controls are refused. A stop is only requested here, so
// success usually comes with SERVICE_STOP_PENDING and the caller has to query until the service
// has stopped.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  SERVICE_STATUS local {};
  // The caller may pass no status; a local one spares the code below further null checks.
  if (!status) status = &local;
  if (control == SERVICE_CONTROL_STOP && !(service->access & SERVICE_STOP)) return fail(ERROR_ACCESS_DENIED);
  if (control == SERVICE_CONTROL_INTERROGATE && !(service->access & SERVICE_INTERROGATE))
    return fail(ERROR_ACCESS_DENIED);
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
    return fail(ERROR_INVALID_PARAMETER);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    CIniFile state = svcdb::loadState(service->name);
    // Filled before the test for stopped, so the caller gets the current state even with
    // ERROR_SERVICE_NOT_ACTIVE.
    fillStatus(state, status);
    if (stateOf(state) == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
    if (control == SERVICE_CONTROL_INTERROGATE) return 1;
    // During a shutdown new stop requests are refused, while interrogate has already returned
    // above.
    if (shuttingDown()) return fail(ERROR_SHUTDOWN_IN_PROGRESS);
    // A repeated stop succeeds without writing again, so it cannot set a state that the service
    // has reported since back to pending.
    if (!state.getBool("state", "stopRequested", false)) {
      // The supervisor carries the stop out (control socket, then signals).
      state.set("state", "stopRequested", "1");
      state.set("state", "state", std::to_string(SERVICE_STOP_PENDING));
      svcdb::saveState(service->name, state);
      fillStatus(state, status);
    }
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!validHandle(service, false) || !status) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // loadState corrects the state of a service whose supervisor died, so such a service shows as
    // stopped here.
    fillStatus(svcdb::loadState(service->name), status);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

// Fills one caller-supplied block: the structure first, then the five strings it points to. The
// pointers lead into that block and live as long as it does. A first call with no buffer fails but
// gives the size through bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize, DWORD* bytesNeeded) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_QUERY_CONFIG)) return fail(ERROR_ACCESS_DENIED);
  CIniFile record;
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    record = CIniFile::load(svcdb::recordPath(service->name));
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  std::u16string deps;
  // Each name gets its own NUL and the list one more: "A" and "B" become A, NUL, B, NUL, NUL.
  // Without dependencies a single NUL remains.
  for (const std::string& d : record.getAll("service", "dependency")) deps += utf8ToUTF16(d) + u'\0';
  deps += u'\0';
  // The order must match that of fields below, as both are walked with one index. The empty string
  // is the load order group, which is not stored.
  const std::u16string strings[] = {utf8ToUTF16(record.get("service", "commandLine", "")), std::u16string(), deps,
                                    utf8ToUTF16(record.get("service", "account", "")),
                                    utf8ToUTF16(record.get("service", "displayName", ""))};
  size_t need = sizeof(QUERY_SERVICE_CONFIGW);
  // One extra unit for each terminator. The list for "A" and "B" has 5 units, so it takes (5 + 1)
  // * 2 = 12 bytes.
  for (const std::u16string& s : strings) need += (s.size() + 1) * sizeof(char16_t);
  if (bytesNeeded) *bytesNeeded = DWORD(need);
  if (!config || bufferSize < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  config->dwServiceType = DWORD(record.getInt("service", "serviceType", SERVICE_WIN32_OWN_PROCESS));
  config->dwStartType = DWORD(record.getInt("service", "startType", SERVICE_DEMAND_START));
  config->dwErrorControl = DWORD(record.getInt("service", "errorControl", SERVICE_ERROR_NORMAL));
  config->dwTagId = 0;
  char16_t* at = reinterpret_cast<char16_t*>(config + 1);
  char16_t** fields[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup, &config->lpDependencies,
                         &config->lpServiceStartName, &config->lpDisplayName};
  for (size_t i = 0; i < 5; ++i) {
    *fields[i] = at;
    std::memcpy(at, strings[i].data(), strings[i].size() * sizeof(char16_t));
    at += strings[i].size();
    *at++ = u'\0';
  }
  return 1;
}

// Only marks the record. From then on starting, reconfiguring and creating the name again are
// refused; the files go when CloseServiceHandle drops the last handle of a stopped service, or
// through the supervisor.
BOOL DeleteService(SC_HANDLE service) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    CIniFile record = CIniFile::load(svcdb::recordPath(service->name));
    if (record.getBool("service", "deletePending", false)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    record.set("service", "deletePending", "1");
    record.save(svcdb::recordPath(service->name));
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

// Changes just the fields given: SERVICE_NO_CHANGE keeps a number and null keeps a string, while
// an empty string is stored as such.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t* binaryPathName, const char16_t*, DWORD*, const char16_t* dependencies,
                          const char16_t* serviceStartName, const char16_t*, const char16_t* displayName) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_CHANGE_CONFIG)) return fail(ERROR_ACCESS_DENIED);
  // SERVICE_NO_CHANGE is larger than any start type, so it has to be let through before the range
  // check.
  if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) return fail(ERROR_INVALID_PARAMETER);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    CIniFile record = CIniFile::load(svcdb::recordPath(service->name));
    if (record.getBool("service", "deletePending", false)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (serviceType != SERVICE_NO_CHANGE) record.set("service", "serviceType", std::to_string(serviceType));
    if (startType != SERVICE_NO_CHANGE) record.set("service", "startType", std::to_string(startType));
    if (errorControl != SERVICE_NO_CHANGE) record.set("service", "errorControl", std::to_string(errorControl));
    if (binaryPathName) record.set("service", "commandLine", text(binaryPathName));
    if (dependencies) setDependencies(record, dependencies);
    if (serviceStartName) record.set("service", "account", text(serviceStartName));
    if (displayName) record.set("service", "displayName", text(displayName));
    record.save(svcdb::recordPath(service->name));
    // The unit holds the command line and display name, so it is written again from the record
    // saved just before.
    svcdb::writeUnit(service->name);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info) {
  if (!validHandle(service, false)) return fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_CHANGE_CONFIG)) return fail(ERROR_ACCESS_DENIED);
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION || !info) return fail(ERROR_INVALID_PARAMETER);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(service->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    CIniFile record = CIniFile::load(svcdb::recordPath(service->name));
    // A null description clears the stored one. The unit needs no update, as its Description line
    // comes from the display name.
    record.set("service", "description", text(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription));
    record.save(svcdb::recordPath(service->name));
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  return 1;
}

namespace {

// Body of the control thread. It takes one connection at a time and runs the handler itself, so a
// slow handler delays the next control. It ends when the wake pipe has data or poll fails.
void serveControls(SERVICE_STATUS_HANDLE h) {
  for (;;) {
    pollfd fds[2] = {{h->listenFD, POLLIN, 0}, {h->wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accept, so a close request wins over a waiting connection.
    if (fds[1].revents) return;
    const int c = ::accept4(h->listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred peer {};
    socklen_t len = sizeof peer;
    // Only root may control a service.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
      ::close(c);
      continue;
    }
    // Each read gives up after five seconds, so a peer that connects and stays silent cannot hold
    // the thread for good.
    timeval tv {5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[32] = {};
    size_t got = 0;
    // At most 31 bytes are read, which leaves the last byte of buf zero as the terminator strtoul
    // needs.
    while (got < sizeof buf - 1) {
      const ssize_t n = ::read(c, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += size_t(n);
      if (std::memchr(buf, '\n', got)) break;
    }
    char* end = nullptr;
    const unsigned long control = std::strtoul(buf, &end, 10);
    // For "1\n" the handler is called with control 1, and a result of 0 goes back as "0\n". Input
    // without a leading number leaves end at buf, and the connection closes without an answer.
    if (end != buf && h->handler) {
      const DWORD result = h->handler(DWORD(control), 0, nullptr, h->context);
      const std::string answer = std::to_string(result) + "\n";
      [[maybe_unused]] ssize_t w = ::write(c, answer.data(), answer.size());
    }
    ::close(c);
  }
}

}  // namespace

// Opens the control socket of the named service and starts the thread that calls handler. The
// handler therefore runs on another thread than the caller, and context must stay valid until
// closeServiceStatusHandle returns.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    void* context) {
  const std::string name = text(serviceName);
  if (!svcdb::isValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const std::string path = svcdb::controlSocketPath(name);
  sockaddr_un addr {};
  // The terminator has to fit too: with the 108 bytes of sun_path on Linux, a path of 107 passes
  // and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::error_code ec;
  // The folder is closed to other users before the socket appears in it, as the socket gets its
  // own mode only after bind. A folder that could not be made shows up as a failed bind.
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::chmod(fs::path(path).parent_path().c_str(), 0700);
  auto* h = new SERVICE_STATUS_HANDLE__;
  h->name = name;
  h->handler = handler;
  h->context = context;
  h->listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // A socket file left by an earlier run would make bind fail, hence the unlink just before.
  if (h->listenFD < 0 || ::bind(h->listenFD, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(h->listenFD, 8) != 0 || ::pipe2(h->wakePipe, O_CLOEXEC) != 0) {
    // errno is read first, because the close below may change it.
    SetLastError(windowsErrorFromErrno(errno));
    if (h->listenFD >= 0) ::close(h->listenFD);
    delete h;
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);
  // Started last, when every field the thread reads is set.
  h->thread = std::thread(serveControls, h);
  return h;
}

// Stops the control thread, then frees the handle, which must not be used afterwards. It must not
// be called from the handler, since a thread cannot join itself.
void closeServiceStatusHandle(SERVICE_STATUS_HANDLE h) {
  if (!h) return;
  [[maybe_unused]] ssize_t w = ::write(h->wakePipe[1], "x", 1);
  // Joined before the descriptors are closed; otherwise the thread could poll numbers that were
  // already reused for something else.
  if (h->thread.joinable()) h->thread.join();
  ::close(h->listenFD);
  ::close(h->wakePipe[0]);
  ::close(h->wakePipe[1]);
  ::unlink(svcdb::controlSocketPath(h->name).c_str());
  delete h;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, SERVICE_STATUS* status) {
  if (!h || !status) return fail(ERROR_INVALID_HANDLE);
  try {
    svcdb::CLock lock;
    if (!svcdb::recordExists(h->name)) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // Loaded and changed, not built anew, so supervisorPid and stopRequested survive the report.
    CIniFile state = svcdb::loadState(h->name);
    state.set("state", "state", std::to_string(status->dwCurrentState));
    state.set("state", "checkPoint", std::to_string(status->dwCheckPoint));
    state.set("state", "waitHint", std::to_string(status->dwWaitHint));
    state.set("state", "controlsAccepted", std::to_string(status->dwControlsAccepted));
    state.set("state", "win32ExitCode", std::to_string(status->dwWin32ExitCode));
    state.set("state", "serviceExitCode", std::to_string(status->dwServiceSpecificExitCode));
    state.set("state", "reported", "1");
    // One line for each report: state, checkpoint and pid, such as "4 0 812".
    svcdb::appendHistory(h->name, std::to_string(status->dwCurrentState) + " " + std::to_string(status->dwCheckPoint) +
                                      " " + std::to_string(::getpid()));
    svcdb::saveState(h->name, state);
  } catch (const std::exception&) {
    return fail(ERROR_GEN_FAILURE);
  }
  // Sent after the state is saved, so whoever systemd starts next already finds it. Without
  // NOTIFY_SOCKET the call does nothing, and the first argument 0 keeps that variable for later
  // calls.
  if (status->dwCurrentState == SERVICE_RUNNING) ::sd_notify(0, "READY=1");
  if (status->dwCurrentState == SERVICE_STOP_PENDING) ::sd_notify(0, "STOPPING=1");
  return 1;
}

// Empty unless the process was started with WINSIM_SERVICE set, as the unit from makeSystemdUnit
// does.
std::string getServiceNameOfProcess() {
  const char* name = std::getenv("WINSIM_SERVICE");
  return name ? name : std::string();
}

// Reports life to the watchdog pipe named in the environment and to systemd, each if present.
// Under a systemd unit it must be called more often than the unit's WatchdogSec.
void petServiceWatchdog() {
  if (const char* fd = std::getenv("WINSIM_SERVICE_WATCHDOG_FD")) {
    const int n = std::atoi(fd);
    // The pipe is non-blocking: a full pipe already says "alive".
    if (n > 2) [[maybe_unused]] ssize_t w = ::write(n, "p", 1);
  }
  ::sd_notify(0, "WATCHDOG=1");
}

// The size counts UTF-16 units with the terminator, both ways. A path of 20 units with *size 20
// fails and sets 21; a second call with 21 succeeds.
BOOL GetProfilesDirectoryW(char16_t* buffer, DWORD* size) {
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  const std::string host = CFolderTable::current()->windowsFolder("profiles");
  if (host.empty()) return fail(ERROR_PATH_NOT_FOUND);
  const std::u16string path = utf8ToUTF16(host);
  if (!buffer || *size < path.size() + 1) {
    *size = DWORD(path.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  *size = DWORD(path.size() + 1);
  return 1;
}

// Splits a line much like a shell does, without expansions: a "b c"d '' gives the three parts a, b
// cd and an empty one. Returns false when a quote stays open; parts then lacks the unfinished one.
bool splitCommandLine(const std::string& line, std::vector<std::string>& parts) {
  parts.clear();
  std::string cur;
  // Kept apart from cur, so that an empty pair of quotes still counts as a part.
  bool inPart = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        cur += c;
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
        cur += line[++i];
      else
        cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inPart = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      inPart = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (inPart) parts.push_back(cur);
      cur.clear();
      inPart = false;
    } else {
      cur += c;
      inPart = true;
    }
  }
  if (quote) return false;
  if (inPart) parts.push_back(cur);
  return true;
}

std::string makeSystemdUnit(const std::string& serviceName, const std::string& displayName,
                            const std::string& commandLine) {
  // systemd's quoting: double quotes, C escapes, and its own "%" and "$".
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"')
        out += '\\', out += c;
      else if (c == '%')
        out += "%%";
      else if (c == '$')
        out += "$$";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    return out + "\"";
  };
  std::vector<std::string> parts;
  splitCommandLine(commandLine, parts);
  std::string exec;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) exec += ' ';
    // Only the program is turned into a host path; the arguments go on as they are. Quoting each
    // part keeps its blanks from splitting it again.
    exec += quote(i == 0 ? hostPathOfWindowsPath(parts[0]) : parts[i]);
  }
  const long long watchdog = svcdb::settings().getInt("supervisor", "watchdogSeconds", 10);
  std::string description;
  // A newline would end the Description line and let the rest of the name be read as further
  // settings.
  for (char c : displayName) description += c == '\n' ? ' ' : c;
  // Type=notify makes systemd wait for the READY=1 that SetServiceStatus sends, WatchdogSec
  // expects petServiceWatchdog, and getServiceNameOfProcess reads WINSIM_SERVICE.
  return "[Unit]\nDescription=" + description + "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec +
         "\nEnvironment=" + quote("WINSIM_ROOT=" + machineRoot()) + " " + quote("WINSIM_SERVICE=" + serviceName) +
         "\nRestart=on-failure\nWatchdogSec=" + std::to_string(watchdog) +
         "\n\n[Install]\nWantedBy=multi-user.target\n";
}

}  // namespace win
