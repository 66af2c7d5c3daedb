#pragma once
// The services control manager of the simulated machine: a service database
// of one INI file per service under the machine root's "services" folder,
// and real processes run by a supervisor per started service.
//
//   services/<name>.ini     the record: displayName, description, startType,
//                           serviceType, errorControl, commandLine, account,
//                           dependency= (repeatable), deletePending
//   services/<name>.state   the run state: state, checkPoint, waitHint,
//                           controlsAccepted, win32ExitCode, serviceExitCode,
//                           pid, supervisorPid, stopRequested, restarts
//   services/<name>.history one line per status report: "state checkPoint pid"
//   services/<name>.out     the service process's standard output and error
//   run/services/<name>.ctl the running service's control socket
//
// Every read-modify-write of a service's files holds an exclusive lock of
// services/<name>.lock. Account passwords are not kept: every service runs
// as root, the special account included.
//
// StartServiceW starts the supervisor program (beside this library) detached;
// it runs the record's command line with WINSIM_SERVICE set to the service
// name, records pid and state, restarts a service that ended without
// reporting stopped (or with a non-zero exit), a bounded number of times,
// kills one that stopped petting its watchdog, carries out stop requests
// (the control socket first, then SIGTERM, then SIGKILL) and writes the final
// stopped state. Settings of the machine root's services.ini:
//   [supervisor] stopSeconds=30 killSeconds=10 restartLimit=5
//                restartDelayMillis=1000 watchdogSeconds=10
//   [systemd]    unitFolder= (default /etc/systemd/system where systemd runs,
//                else no unit file is written)
//
// Changes (create, delete, configure, start, stop) need effective uid 0;
// the manager and services open with those rights only for root, else
// ERROR_ACCESS_DENIED. Failures set the calling thread's GetLastError.

#include <cstdint>
#include <string>
#include <vector>

#include "win/FileApi.h"

namespace win {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char16_t* lpBinaryPathName;
  char16_t* lpLoadOrderGroup;
  DWORD dwTagId;
  char16_t* lpDependencies;  // each name NUL-terminated, then one more NUL
  char16_t* lpServiceStartName;
  char16_t* lpDisplayName;
};

struct SERVICE_DESCRIPTIONW {
  char16_t* lpDescription;
};

constexpr DWORD SC_MANAGER_CONNECT = 0x1, SC_MANAGER_CREATE_SERVICE = 0x2, SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1, SERVICE_CHANGE_CONFIG = 0x2, SERVICE_QUERY_STATUS = 0x4,
                SERVICE_ENUMERATE_DEPENDENTS = 0x8, SERVICE_START = 0x10, SERVICE_STOP = 0x20,
                SERVICE_PAUSE_CONTINUE = 0x40, SERVICE_INTERROGATE = 0x80, SERVICE_USER_DEFINED_CONTROL = 0x100,
                DELETE = 0x10000, READ_CONTROL = 0x20000, SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10, SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_BOOT_START = 0, SERVICE_SYSTEM_START = 1, SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3,
                SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0, SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

constexpr DWORD SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4,
                SERVICE_CONTINUE_PENDING = 5, SERVICE_PAUSE_PENDING = 6, SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1, SERVICE_ACCEPT_SHUTDOWN = 0x4, SERVICE_ACCEPT_PRESHUTDOWN = 0x100;
constexpr DWORD SERVICE_CONTROL_STOP = 1, SERVICE_CONTROL_INTERROGATE = 4, SERVICE_CONTROL_SHUTDOWN = 5,
                SERVICE_CONTROL_PRESHUTDOWN = 0xF;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;

SC_HANDLE OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName, const char16_t* displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPathName, const char16_t* loadOrderGroup, DWORD* tagId,
                         const char16_t* dependencies, const char16_t* serviceStartName, const char16_t* password);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL StartServiceW(SC_HANDLE service, DWORD argCount, const char16_t** args);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize, DWORD* bytesNeeded);
// Marks the service for deletion; the record goes once the service has
// stopped and this process has closed its last handle of it.
BOOL DeleteService(SC_HANDLE service);
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t* binaryPathName, const char16_t* loadOrderGroup, DWORD* tagId,
                          const char16_t* dependencies, const char16_t* serviceStartName, const char16_t* password,
                          const char16_t* displayName);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);

// The service process's side. The control handler is called on a thread of
// the control socket for each control a root peer sends; its result goes
// back to the peer.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
// Closes the control socket of a handle from RegisterServiceCtrlHandlerExW
// (on Windows the process's end does it).
void closeServiceStatusHandle(SERVICE_STATUS_HANDLE handle);

// The name of the service this process runs as (WINSIM_SERVICE, set by the
// supervisor); empty when it runs otherwise.
std::string getServiceNameOfProcess();
// Tells the supervisor (and systemd, where it started the process) that the
// service is alive; once a service has petted, the supervisor kills and
// restarts it when watchdogSeconds pass without a pet.
void petServiceWatchdog();

// GetProfilesDirectoryW: the machine's user profiles folder, folders.ini
// [windows] profiles=; FALSE (ERROR_PATH_NOT_FOUND) when it names none.
// size: in characters, the terminating NUL included.
BOOL GetProfilesDirectoryW(char16_t* buffer, DWORD* size);

// Splits a command line as the installed ones are written: blanks separate,
// '...' and "..." group, a backslash escapes the next character outside
// single quotes (inside double quotes only before '"' or '\'). False on an
// unclosed quote.
bool splitCommandLine(const std::string& line, std::vector<std::string>& parts);
// The host path of a Windows path through the drive map ("C:\x" -> "/x"
// when C: is "/"); a host path ("/...") stays; empty when no drive maps it.
std::string hostPathOfWindowsPath(const std::string& path);

// The text of a systemd unit for a service record, for the supervisor's
// settings; exposed for tests.
std::string makeSystemdUnit(const std::string& serviceName, const std::string& displayName,
                            const std::string& commandLine);

}  // namespace win
