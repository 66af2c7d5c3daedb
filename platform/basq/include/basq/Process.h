#pragma once
// Child processes: what to run (CExecCommand), a running or ended process
// (CProcess), and the ways to start one.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/IPC.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace basq {

// A program and its arguments, each kept whole: nothing here goes through
// a shell unless makeShellCommand asked for one.
class CExecCommand {
 public:
  CExecCommand() = default;
  explicit CExecCommand(const String& program, const std::vector<String>& args = {})
      : m_program(program), m_args(args) {}

  const String& getProgram() const { return m_program; }
  const std::vector<String>& getArgs() const { return m_args; }
  CExecCommand& addArg(const String& arg) {
    m_args.push_back(arg);
    return *this;
  }
  bool isEmpty() const { return m_program.isEmpty(); }

  // The command as one line, each part quoted where a shell would need it.
  String getCommandLine() const;
  String getCommandLineParams() const;
  // Splits a line at blanks; "..." and '...' group, a backslash escapes
  // outside single quotes. An unclosed quote is a CParseError.
  static CExecCommand parseCommandLine(const String& line);
  static String quoteArg(const String& arg);

 private:
  String m_program;
  std::vector<String> m_args;
};

// The shell: /bin/sh -c text. flag has no meaning on this platform.
CExecCommand makeShellCommand(const String& text, bool flag = false);
String getShellExecutablePath();

class CProcess : public CBase {
 public:
  // A process this process did not start; waiting works, its exit code
  // is not known (-1).
  static P<CProcess> open(int64_t pid);

  int64_t getID() const { return m_pid; }
  // Negative time-out: no limit. True once the process has ended.
  bool waitFinished(int64_t timeoutMillis);
  bool hasFinished() { return waitFinished(0); }
  // The exit status (a simulated Windows program's whole 32-bit code, see
  // win::ExitProcess); -1 when a signal ended it. Before the end a
  // CBadStateError.
  int getExitCode();
  // Asks the process (and its group, when it has one of its own) to end;
  // after the grace time it is killed outright. Zero: at once.
  void kill(CTimeSpan grace);
  // The signal that ended it, 0 if none.
  int getTermSignal();

  static int64_t getCurrentID();
  static String getOwnExecutablePath();
  // For a process that holds passwords (the service): no core file is
  // written when it crashes, and no other process of the user may attach
  // to it or read its memory. Throws CError when the system refuses.
  static void disableCoreDumps();

  // For the starters: takes charge of a child this process forked.
  static P<CProcess> adoptChild(pid_t pid, bool ownGroup);

  ~CProcess() override;

 private:
  CProcess(pid_t pid, bool child, bool ownGroup);
  void reapLocked(bool wait);
  std::mutex m_mutex;
  pid_t m_pid;
  int m_pidfd = -1;
  bool m_child;
  bool m_ownGroup;
  bool m_finished = false;
  int m_exitCode = -1;
  int m_signal = 0;
};

// One end of a socket pair whose other end becomes a child's standard
// input, output or error. Its input stream yields what the child writes;
// its output stream feeds what the child reads.
class CIPCConnectionToSubProcess : public CBase, public virtual IConnection {
 public:
  CIPCConnectionToSubProcess();
  ~CIPCConnectionToSubProcess() override;

  P<IInStream> getInStream() override { return m_stream.get(); }
  P<IOutStream> getOutStream() override { return m_stream.get(); }
  void close() override { m_stream->close(); }
  int64_t getPeerUID() const override { return -1; }
  int64_t getPeerPID() const override { return -1; }
  // Tells the child there is no more input.
  void closeChildInput() { m_stream->shutdownWrite(); }

  // For the starters: the child's end, and dropping our copy of it once
  // the child has it, so the end of the child's output can be seen.
  int getChildFD() const { return m_childFD; }
  void releaseChildFD();

 private:
  P<CSocketStream> m_stream;
  int m_childFD;
};

using TEnvironment = std::map<String, String>;

// Who to run a child as; only root can change it.
struct CImpersonation {
  uid_t uid;
  gid_t gid;
};

// Starts a child. Program and working folder may be host or Windows paths;
// a bare name not on PATH is looked for in the machine's system folders, as
// Windows does ("diskpart.exe").
// environment null: the child inherits ours; given: the
// child gets exactly that and nothing else. A standard handle without a
// connection: input from /dev/null, output and error inherited.
// ownProcessGroup puts the child in a group of its own, so kill reaches
// what it starts too. hidden has no meaning here (no windows).
P<CProcess> execAsync(const CExecCommand& command, const CImpersonation* impersonation = nullptr,
                      bool ownProcessGroup = true, CIPCConnectionToSubProcess* stdIn = nullptr,
                      CIPCConnectionToSubProcess* stdOut = nullptr, CIPCConnectionToSubProcess* stdErr = nullptr,
                      const TEnvironment* environment = nullptr, const String& workingFolder = String(),
                      bool hidden = false);
// The ownProcessGroup and hidden flags, named at calls.
inline constexpr bool kOwnProcessGroup = true;
inline constexpr bool kHidden = true;
inline constexpr bool kNotHidden = false;

// Runs to the end and returns the exit code (Lax), or throws a CError
// naming the command for any exit code other than 0.
int execSyncLax(const CExecCommand& command, const CImpersonation* impersonation = nullptr,
                const TEnvironment* environment = nullptr, const String& workingFolder = String());
void execSync(const CExecCommand& command, const CImpersonation* impersonation = nullptr,
              const TEnvironment* environment = nullptr, const String& workingFolder = String());

// Runs text through /bin/sh -c and collects both outputs (UTF-8).
int execThroughShellSyncLaxReturnOutputInString(const String& text, String& stdOut, String& stdErr,
                                                bool flag = false);
// The same for a program run directly, without a shell.
int execSyncLaxReturnOutputInString(const CExecCommand& command, String& stdOut, String& stdErr);

// Starts a program that lives on by itself: no shell, a new session, no
// standard handles. flag has no meaning on this platform.
P<CProcess> execDisconnected(const CExecCommand& command, bool flag = false);

// Opens a web or mail address with the user's default application. Only
// http, https and mailto are opened; anything else (files, other schemes, control characters) is a
// CInvalidArgError, since opening outside input with the default
// application could run it.
void openWithDefaultApp(const String& url);
// Opens an existing regular file (a report page) with the user's default
// application for its type: xdg-open, or the program BASQ_FILE_OPENER names.
// A missing file or a folder is a CInvalidArgError; nothing is started.
void openFileWithDefaultApp(const TPathImpl<CWindowsPathTraits>& file);
void openWithInternetExplorer(const String& url);

// The Windows shell's "open" verb over the simulated machine: starts the
// file (a Windows or host path of a program) detached, with the parameters
// split as Windows splits a command line; nothing goes through a shell.
// "unlock-bde" (the BitLocker unlock dialog for a drive) opens nothing
// here: the machine root's shell/calls.log records it, and no process comes
// back. Other verbs are a CInvalidArgError. The process only when wantProcess.
// flag has no meaning on this platform.
P<CProcess> windowsShellExecute(const String& verb, const String& file, const String& params,
                                bool wantProcess = false, bool flag = false);
// Windows' rules: blanks separate, double quotes group, backslashes are
// literal unless they stand before a double quote.
std::vector<String> splitWindowsCommandLineParams(const String& params);
// Runs the command with administrator rights (effective uid 0): directly
// when the process has them, else through pkexec (which asks the desktop
// for a password). Without pkexec a CError of domain "sys" and code 2.
P<CProcess> execAsAdministrator(const CExecCommand& command, bool hidden = false);

// A file holding this process's id while the object lives.
class CPIDFile : public CBase {
 public:
  // A host or Windows path. The file stays locked while the object lives: an existing file of an
  // ended process is replaced, one whose process still holds it is a
  // CLockFileError.
  explicit CPIDFile(const String& path);
  ~CPIDFile() override;
  CPIDFile(const CPIDFile&) = delete;
  CPIDFile& operator=(const CPIDFile&) = delete;
  const String& getPath() const { return m_path; }
  // The id in a PID file; -1 when missing or unreadable.
  static int64_t readPID(const String& path);

 private:
  String m_path;
  int m_fd = -1;
};

}  // namespace basq
