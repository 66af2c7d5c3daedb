#pragma once
// Starting programs the way Windows does: from one command line.
//
// CreateProcessW takes the program from the command line's first token
// (quoted or up to the first blank; ".exe" added when it has no extension)
// and looks a bare name up in the simulated system folder, the Windows
// folder and the ";"-separated Windows paths of PATH. The child gets the
// whole command line, unsplit, in WINSIM_CMDLINE (the programs of the
// simulated machine read their own command line from there, as a Windows
// program does) and its arguments split by Windows' rules as argv.
//
// A program file of the simulated machine may be a PE image that names a
// host program of ours as its implementation (makeBuiltinStub): it keeps
// what a Windows tool's file carries (its version resource), and starting
// it runs the host program, found beside this library (or in
// WINSIM_BUILTIN_DIR), with the words after the name as leading arguments.

#include <cstdint>
#include <string>
#include <vector>

#include "win/FileApi.h"

namespace win {

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0, WAIT_TIMEOUT = 258, WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;
constexpr DWORD STARTF_USESHOWWINDOW = 1;
constexpr uint16_t SW_HIDE = 0;

struct STARTUPINFOW {
  DWORD cb = sizeof(STARTUPINFOW);
  DWORD dwFlags = 0;
  uint16_t wShowWindow = 0;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// applicationName may be null (the program comes from the command line);
// environment null: ours. The child's standard handles are ours, its
// standard input /dev/null. FALSE with GetLastError: ERROR_FILE_NOT_FOUND
// for a program that cannot be found, ERROR_BAD_EXE_FORMAT for a file that
// cannot run here.
BOOL CreateProcessW(const char16_t* applicationName, const char16_t* commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags, void* environment,
                    const char16_t* currentDirectory, const STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);
// Process handles only; milliseconds or INFINITE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// STILL_ACTIVE while the process runs; a process a signal ended gives 3.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_DIRECTORY_NAME_INVALID = 267;

// Exit codes are 32 bits on Windows and 8 on the host. A program of the
// simulated machine ends with ExitProcess, which leaves its whole code in
// $WINSIM_ROOT/run/exitcodes/<pid> for its parent; exitCodeOfChild turns a
// reaped child's wait status into that code (and removes the record), or
// into the host's code when there is none (3 when a signal ended it).
[[noreturn]] void ExitProcess(uint32_t exitCode);
uint32_t exitCodeOfChild(int pid, int waitStatus);

// Windows' command-line rules (CommandLineToArgvW): blanks separate,
// double quotes group, "" inside quotes is one quote, 2n backslashes before
// a quote are n backslashes, 2n+1 are n and a literal quote.
std::vector<std::string> splitWindowsCommandLine(const std::string& line);
// Quotes one argument so that splitWindowsCommandLine gives it back.
std::string quoteWindowsArgument(const std::string& arg);

// The command line the simulated machine gave this process (WINSIM_CMDLINE),
// else our argv joined by quoteWindowsArgument.
std::string ownWindowsCommandLine(int argc, char** argv);

// Finds a program as CreateProcessW does: a name with a folder part is
// mapped as it is, a bare one searched; ".exe" added without extension.
// Returns the host path, empty when not found. pathVariable: the value of
// PATH to search (Windows paths separated by ";"; host folders too).
std::string findWindowsProgram(const std::string& name, const std::string& pathVariable);

// What running a program file means here: the host file to execute and
// leading arguments (a builtin's words), or an empty program for a file
// that cannot run (a PE image without a builtin).
struct CHostProgram {
  std::string program;
  std::vector<std::string> leadingArgs;
};
CHostProgram hostProgramOf(const std::string& hostPath);

// Writes a PE32+ image that runs the host program named by the first word
// of builtin (the rest are leading arguments) and carries a version
// resource with these versions (four 16-bit parts each, most significant
// first).
struct CFileVersion {
  uint16_t parts[4] = {0, 0, 0, 0};
};
void makeBuiltinStub(const std::string& hostPath, const std::string& builtin, const CFileVersion& fileVersion,
                     const CFileVersion& productVersion);

// The folder our host programs are found in.
std::string builtinProgramFolder();

}  // namespace win
