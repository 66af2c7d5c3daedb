#include "basq/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "HostPath.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "basq/Thread.h"
#include "win/ProcessApi.h"
#include "win/ServiceControl.h"
#include "win/ToolScript.h"

extern char** environ;

namespace basq {
namespace {

// Children whose CProcess went away before they ended; reaped later so
// they do not stay zombies.
std::mutex g_orphanMutex;
std::vector<pid_t> g_orphans;

void reapOrphans() {
  std::lock_guard lock(g_orphanMutex);
  g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(),
                                 [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; }),
                  g_orphans.end());
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool isShellSafe(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '=' || c == ':' || c == ',' || c == '+' || c == '@' || c == '%';
}

String findProgram(const String& program, const TEnvironment* env) {
  if (program.isEmpty()) throw CInvalidArgError("execAsync", "empty program");
  if (program.contains(u'/') || detail::looksLikeWindowsPath(program)) return program;
  String path;
  if (env) {
    auto it = env->find("PATH");
    if (it != env->end()) path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = String(p);
  }
  if (path.isEmpty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const String& dir : path.split(u':', true)) {
    String candidate = dir + "/" + program;
    if (::access(candidate.toUTF8().c_str(), X_OK) == 0) return candidate;
  }
  // A Windows program by name ("diskpart.exe") is found where Windows
  // looks for it: the system folders of the simulated machine.
  const std::string windows = win::findWindowsProgram(program.toUTF8(), std::string());
  if (!windows.empty()) return String::fromUTF8(windows);
  throw CFileSystemError(CFileSystemError::notFound, "Program not found: " + program, CProps{{"program", program}});
}

// Starts with "MZ": a Windows program image rather than a host program.
bool isPEImage(const std::string& hostPath) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2] = {0, 0};
  const bool pe = ::read(fd, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  ::close(fd);
  return pe;
}

struct Spawn {
  CExecCommand command;
  const CImpersonation* impersonation = nullptr;
  bool ownGroup = true;
  bool newSession = false;
  int fds[3] = {-1, -1, -1};     // given descriptors for 0, 1, 2
  bool devNull[3] = {true, false, false};  // without a descriptor
  const TEnvironment* environment = nullptr;
  String workingFolder;
};

// The supplementary groups of the user a child runs as: those the group
// database gives the user's name, or only the primary group for a uid
// without a name. Looked up before fork, since the lookup is not
// async-signal-safe.
std::vector<gid_t> groupsOf(const CImpersonation& who) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {who.gid};
  std::vector<gid_t> groups(64);
  int n = int(groups.size());
  while (::getgrouplist(pw.pw_name, who.gid, groups.data(), &n) < 0) {
    if (n <= int(groups.size())) n = int(groups.size()) * 2;
    groups.resize(size_t(n));
  }
  groups.resize(size_t(n));
  return groups;
}

// Everything the child needs is built before fork: after it, the child
// only makes async-signal-safe calls.
pid_t spawn(const Spawn& s) {
  reapOrphans();
  std::vector<gid_t> groups;
  if (s.impersonation) groups = groupsOf(*s.impersonation);
  const bool privileged = ::geteuid() == 0;
  std::string path = detail::hostPathOf(findProgram(s.command.getProgram(), s.environment));
  std::vector<std::string> args{s.command.getProgram().toUTF8()};
  // A PE image of the simulated machine runs the host program it names,
  // and reads its Windows command line as the system would build it from
  // the argument vector.
  const bool peImage = isPEImage(path);
  std::string windowsLine;
  if (peImage) {
    win::CHostProgram host = win::hostProgramOf(path);
    if (host.program.empty())
      throw CError("Cannot start " + s.command.getCommandLine() + ": the program is not a program of this machine",
                   "sys", win::ERROR_BAD_EXE_FORMAT, CProps{{"program", s.command.getProgram()}});
    path = host.program;
    args.insert(args.end(), host.leadingArgs.begin(), host.leadingArgs.end());
    windowsLine = win::quoteWindowsArgument(s.command.getProgram().toUTF8());
    for (const String& a : s.command.getArgs()) windowsLine += " " + win::quoteWindowsArgument(a.toUTF8());
  }
  for (const String& a : s.command.getArgs()) args.push_back(a.toUTF8());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (s.environment) {
    for (const auto& [k, v] : *s.environment) envs.push_back((k + "=" + v).toUTF8());
  } else if (peImage) {
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  }
  if (peImage) {
    std::erase_if(envs, [](const std::string& e) { return e.rfind("WINSIM_CMDLINE=", 0) == 0; });
    envs.push_back("WINSIM_CMDLINE=" + windowsLine);
  }
  const bool ownEnvironment = s.environment || peImage;
  if (ownEnvironment) {
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::string cwd = s.workingFolder.isEmpty() ? std::string() : detail::hostPathOf(s.workingFolder);
  int nullFD = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFD < 0) throwSysError("open /dev/null");
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(nullFD);
    throwSysError("pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(nullFD);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    throwSysError(err, "fork");
  }
  if (pid == 0) {
    auto fail = [&](int stage) {
      int report[2] = {stage, errno};
      ssize_t ignored = ::write(errPipe[1], report, sizeof report);
      (void)ignored;
      ::_exit(127);
    };
    if (s.newSession) {
      if (::setsid() < 0) fail(1);
    } else if (s.ownGroup) {
      ::setpgid(0, 0);
    }
    for (int i = 0; i < 3; ++i) {
      int src = s.fds[i] >= 0 ? s.fds[i] : (s.devNull[i] ? nullFD : -1);
      if (src >= 0 && ::dup2(src, i) < 0) fail(2);
    }
    int errFD = errPipe[1];
    if (errFD != 3) {
      if (::dup2(errFD, 3) < 0) fail(2);
      errFD = 3;
      errPipe[1] = 3;
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (s.impersonation) {
      // The groups first, while we may still change them: a child started
      // from root must not keep root's groups. Without the privilege there
      // are none of another user's to keep.
      if (privileged && ::setgroups(groups.size(), groups.data()) != 0) fail(3);
      if (::setgid(s.impersonation->gid) != 0 || ::setuid(s.impersonation->uid) != 0) fail(3);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(4);
    ::execve(path.c_str(), argv.data(), ownEnvironment ? envp.data() : environ);
    fail(5);
  }
  ::close(nullFD);
  ::close(errPipe[1]);
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(errPipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    ::waitpid(pid, nullptr, 0);
    static const char* stages[] = {"", "new session", "standard handles", "change user", "working folder", "exec"};
    throwSysError(report[1], "Cannot start " + s.command.getCommandLine() + " (" + stages[report[0] % 6] + ")");
  }
  return pid;
}

void releaseChildEnds(CIPCConnectionToSubProcess* a, CIPCConnectionToSubProcess* b, CIPCConnectionToSubProcess* c) {
  for (auto* x : {a, b, c})
    if (x) x->releaseChildFD();
}

}  // namespace

// --- CExecCommand

String CExecCommand::quoteArg(const String& arg) {
  if (!arg.isEmpty() && std::all_of(arg.begin(), arg.end(), isShellSafe)) return arg;
  String r = "'";
  for (char16_t c : arg) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

String CExecCommand::getCommandLineParams() const {
  String r;
  for (size_t i = 0; i < m_args.size(); ++i) {
    if (i) r += " ";
    r += quoteArg(m_args[i]);
  }
  return r;
}

String CExecCommand::getCommandLine() const {
  String params = getCommandLineParams();
  return params.isEmpty() ? quoteArg(m_program) : quoteArg(m_program) + " " + params;
}

CExecCommand CExecCommand::parseCommandLine(const String& line) {
  // One splitter for every reader of command lines, the service
  // supervisor's included.
  std::vector<std::string> parts;
  if (!win::splitCommandLine(line.toUTF8(), parts)) throw CParseError("Unclosed quote in command line: " + line);
  if (parts.empty()) return CExecCommand();
  std::vector<String> args;
  for (size_t i = 1; i < parts.size(); ++i) args.push_back(String::fromUTF8(parts[i]));
  return CExecCommand(String::fromUTF8(parts[0]), args);
}

CExecCommand makeShellCommand(const String& text, bool) { return CExecCommand(getShellExecutablePath(), {"-c", text}); }

String getShellExecutablePath() { return "/bin/sh"; }

// --- CProcess

CProcess::CProcess(pid_t pid, bool child, bool ownGroup) : m_pid(pid), m_child(child), m_ownGroup(ownGroup) {
  m_pidfd = pidfdOpen(pid);
}

P<CProcess> CProcess::adoptChild(pid_t pid, bool ownGroup) { return new CProcess(pid, true, ownGroup); }

P<CProcess> CProcess::open(int64_t pid) {
  if (pid <= 0) throw CInvalidArgError("CProcess::open", "invalid process id " + toString(pid));
  P<CProcess> p(new CProcess(static_cast<pid_t>(pid), false, false));
  if (p->m_pidfd < 0) {
    if (errno != ESRCH) throwSysError("open process " + toString(pid));
    p->m_finished = true;
  }
  return p;
}

CProcess::~CProcess() {
  if (m_pidfd >= 0) ::close(m_pidfd);
  if (m_child && !m_finished) {
    std::lock_guard lock(g_orphanMutex);
    g_orphans.push_back(m_pid);
  }
}

void CProcess::reapLocked(bool wait) {
  if (m_finished) return;
  if (!m_child) {
    pollfd p{m_pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) m_finished = true;
    return;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == m_pid) {
    m_finished = true;
    if (WIFEXITED(status)) {
      // A program of the simulated machine leaves its whole 32-bit code.
      m_exitCode = static_cast<int>(win::exitCodeOfChild(m_pid, status));
    } else if (WIFSIGNALED(status)) {
      m_exitCode = -1;
      m_signal = WTERMSIG(status);
    }
  } else if (r < 0 && errno == ECHILD) {
    m_finished = true;  // reaped elsewhere; the status is lost
  }
}

bool CProcess::waitFinished(int64_t timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMillis, 0));
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      reapLocked(false);
      if (m_finished) return true;
    }
    int ms;
    if (timeoutMillis < 0) {
      ms = -1;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ms = static_cast<int>(left.count());
    }
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno != EINTR) throwSysError("wait for process " + toString(static_cast<int64_t>(m_pid)));
    } else {
      CThread::sleep(ms < 0 || ms > 5 ? 5 : ms);
    }
  }
}

int CProcess::getExitCode() {
  std::lock_guard lock(m_mutex);
  reapLocked(false);
  if (!m_finished)
    throw CBadStateError("Process " + toString(static_cast<int64_t>(m_pid)) + " has not finished yet");
  return m_exitCode;
}

int CProcess::getTermSignal() {
  std::lock_guard lock(m_mutex);
  reapLocked(false);
  return m_signal;
}

void CProcess::kill(CTimeSpan grace) {
  {
    std::lock_guard lock(m_mutex);
    reapLocked(false);
    if (m_finished) return;
    pid_t target = m_ownGroup ? -m_pid : m_pid;
    if (grace.toMicros() > 0) {
      ::kill(target, SIGTERM);
    } else {
      ::kill(target, SIGKILL);
    }
  }
  if (grace.toMicros() > 0 && !waitFinished(grace.toMillis())) {
    std::lock_guard lock(m_mutex);
    reapLocked(false);
    if (!m_finished) ::kill(m_ownGroup ? -m_pid : m_pid, SIGKILL);
  }
  waitFinished(m_child ? -1 : 5000);
}

int64_t CProcess::getCurrentID() { return static_cast<int64_t>(::getpid()); }

void CProcess::disableCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) throwSysError("setrlimit RLIMIT_CORE");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throwSysError("prctl PR_SET_DUMPABLE");
}

String CProcess::getOwnExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throwSysError("readlink /proc/self/exe");
  return String(std::string_view(buf, static_cast<size_t>(n)));
}

// --- sub-process connection

CIPCConnectionToSubProcess::CIPCConnectionToSubProcess() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throwSysError("socketpair");
  m_stream = new CSocketStream(sv[0], "subprocess");
  m_childFD = sv[1];
}

CIPCConnectionToSubProcess::~CIPCConnectionToSubProcess() { releaseChildFD(); }

void CIPCConnectionToSubProcess::releaseChildFD() {
  if (m_childFD >= 0) ::close(m_childFD);
  m_childFD = -1;
}

// --- starting

P<CProcess> execAsync(const CExecCommand& command, const CImpersonation* impersonation, bool ownProcessGroup,
                      CIPCConnectionToSubProcess* stdIn, CIPCConnectionToSubProcess* stdOut,
                      CIPCConnectionToSubProcess* stdErr, const TEnvironment* environment,
                      const String& workingFolder, bool) {
  Spawn s;
  s.command = command;
  s.impersonation = impersonation;
  s.ownGroup = ownProcessGroup;
  CIPCConnectionToSubProcess* conns[3] = {stdIn, stdOut, stdErr};
  for (int i = 0; i < 3; ++i) {
    if (conns[i] && conns[i]->getChildFD() < 0)
      throw CBadStateError("A sub-process connection serves one child only");
    s.fds[i] = conns[i] ? conns[i]->getChildFD() : -1;
  }
  s.environment = environment;
  s.workingFolder = workingFolder;
  pid_t pid = spawn(s);
  releaseChildEnds(stdIn, stdOut, stdErr);
  return CProcess::adoptChild(pid, ownProcessGroup);
}

int execSyncLax(const CExecCommand& command, const CImpersonation* impersonation, const TEnvironment* environment,
                const String& workingFolder) {
  P<CProcess> p = execAsync(command, impersonation, false, nullptr, nullptr, nullptr, environment, workingFolder);
  p->waitFinished(-1);
  return p->getExitCode();
}

void execSync(const CExecCommand& command, const CImpersonation* impersonation, const TEnvironment* environment,
              const String& workingFolder) {
  int code = execSyncLax(command, impersonation, environment, workingFolder);
  if (code != 0)
    throw CError("Command failed with exit code " + toString(code) + ": " + command.getCommandLine(), "exec", code,
                 CProps{{"command", command.getCommandLine()}});
}

int execThroughShellSyncLaxReturnOutputInString(const String& text, String& stdOut, String& stdErr, bool flag) {
  return execSyncLaxReturnOutputInString(makeShellCommand(text, flag), stdOut, stdErr);
}

int execSyncLaxReturnOutputInString(const CExecCommand& command, String& stdOut, String& stdErr) {
  P<CIPCConnectionToSubProcess> out(new CIPCConnectionToSubProcess), err(new CIPCConnectionToSubProcess);
  P<CProcess> p = execAsync(command, nullptr, false, nullptr, out, err);
  std::string o, e;
  P<CSocketStream> streams[2] = {castTo<CSocketStream>(out->getInStream()), castTo<CSocketStream>(err->getInStream())};
  std::string* sinks[2] = {&o, &e};
  bool open[2] = {true, true};
  char buf[8192];
  while (open[0] || open[1]) {
    pollfd fds[2];
    int n = 0, map[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        fds[n] = pollfd{streams[i]->getFD(), POLLIN, 0};
        map[n++] = i;
      }
    if (::poll(fds, n, -1) < 0 && errno != EINTR) throwSysError("poll");
    for (int k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = map[k];
      int64_t got = streams[i]->readAvailable(buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (streams[i]->isEndOfStream_NonBlocking())
        open[i] = false;
    }
  }
  p->waitFinished(-1);
  stdOut = String::fromUTF8(o);
  stdErr = String::fromUTF8(e);
  return p->getExitCode();
}

P<CProcess> execDisconnected(const CExecCommand& command, bool) {
  Spawn s;
  s.command = command;
  s.ownGroup = false;
  s.newSession = true;
  s.devNull[0] = s.devNull[1] = s.devNull[2] = true;
  return CProcess::adoptChild(spawn(s), false);
}

void openWithDefaultApp(const String& url) {
  String lower = url.toLower();
  const bool web = (lower.startsWith("http://") && url.size() > 7) || (lower.startsWith("https://") && url.size() > 8);
  const bool mail = lower.startsWith("mailto:") && url.size() > 7;
  const bool clean = std::none_of(url.begin(), url.end(), [](char16_t c) { return c <= 0x20 || c == 0x7F; });
  if (!(web || mail) || !clean)
    throw CInvalidArgError("openWithDefaultApp",
                           "Only http, https and mailto addresses can be opened with the default application: " + url,
                           CProps{{"url", url}});
  // BASQ_URL_OPENER lets tests and headless setups choose the opener.
  const char* opener = std::getenv("BASQ_URL_OPENER");
  execDisconnected(CExecCommand(opener && *opener ? String(opener) : String("xdg-open"), {url}));
}

void openFileWithDefaultApp(const TPathImpl<CWindowsPathTraits>& file) {
  // The host path is absolute, so the opener never takes it for an option.
  const std::string host = toHostPath(file);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw CInvalidArgError("openFileWithDefaultApp", "Only an existing file can be opened: " + file.toString(),
                           CProps{{"path", file.toString()}});
  const char* opener = std::getenv("BASQ_FILE_OPENER");
  execDisconnected(CExecCommand(opener && *opener ? String(opener) : String("xdg-open"), {String::fromUTF8(host)}));
}

void openWithInternetExplorer(const String& url) { openWithDefaultApp(url); }

std::vector<String> splitWindowsCommandLineParams(const String& params) {
  std::vector<String> out;
  String current;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < params.size();) {
    const char16_t c = params[i];
    if (c == u'\\') {
      size_t n = 0;
      while (i < params.size() && params[i] == u'\\') ++n, ++i;
      inArg = true;
      if (i < params.size() && params[i] == u'"') {
        current += String(n / 2, u'\\');
        if (n % 2) {
          current += u'"';
          ++i;
        }
      } else {
        current += String(n, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      inArg = true;
      if (quoted && i + 1 < params.size() && params[i + 1] == u'"') {
        current += u'"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if ((c == u' ' || c == u'\t') && !quoted) {
      if (inArg) out.push_back(current);
      current.clear();
      inArg = false;
      ++i;
      continue;
    }
    current += c;
    inArg = true;
    ++i;
  }
  if (inArg) out.push_back(current);
  return out;
}

namespace {

// "runas": the user account control's consent (or an administrator's
// login) as the machine's elevation.ini answers it; the program then runs
// with administrator rights, marked as started elevated.
P<CProcess> runAsAdministrator(const CExecCommand& command, bool hidden) {
  CSystemAccountManager& accounts = CSystemAccountManager::get();
  if (!accounts.isProcessUserAdmin()) {
    constexpr int kElevationRequired = 740, kCancelled = 1223;
    if (accounts.getElevationMode() == CSystemAccountManager::elevationRefused)
      throw CError("ShellExecuteEx: " + getSysErrorMessage(kElevationRequired), sysErrorDomain(), kElevationRequired,
                   CProps{{"commandLine", command.getCommandLine()}});
    if (accounts.isElevationDeclined())
      throw CError("ShellExecuteEx: " + getSysErrorMessage(kCancelled), sysErrorDomain(), kCancelled,
                   CProps{{"commandLine", command.getCommandLine()}});
  }
  if (::geteuid() != 0) return execAsAdministrator(command, hidden);
  TEnvironment environment;
  for (char** e = environ; *e; ++e) {
    const String entry(*e);
    const size_t eq = entry.find(u'=');
    if (eq != String::npos) environment[entry.left(eq)] = entry.substr(eq + 1);
  }
  environment[CSystemAccountManager::elevatedMarker()] = "1";
  return execAsync(command, nullptr, true, nullptr, nullptr, nullptr, &environment, String(), hidden);
}

}  // namespace

P<CProcess> windowsShellExecute(const String& verb, const String& file, const String& params, bool wantProcess,
                                bool) {
  const CExecCommand command(file, splitWindowsCommandLineParams(params));
  P<CProcess> process;
  if (verb.equalsNoCase(u"open"))
    process = execDisconnected(command);
  else if (verb.equalsNoCase(u"runas"))
    process = runAsAdministrator(command, false);
  else if (verb.equalsNoCase(u"unlock-bde"))
    // No BitLocker dialog here: the machine root's shell/calls.log records the request.
    win::CToolScript("shell").recordCall("unlock-bde", file.toUTF8());
  else
    throw CInvalidArgError("windowsShellExecute", "Unsupported shell verb: " + verb, CProps{{"verb", verb}});
  return wantProcess ? process : P<CProcess>();
}

P<CProcess> execAsAdministrator(const CExecCommand& command, bool hidden) {
  if (::geteuid() == 0) return execAsync(command, nullptr, true, nullptr, nullptr, nullptr, nullptr, String(), hidden);
  String pkexec;
  try {
    pkexec = findProgram("pkexec", nullptr);
  } catch (const CError&) {
    throw CError("Cannot start a program as administrator: pkexec is not installed", sysErrorDomain(), 2,
                 CProps{{"commandLine", command.getCommandLine()}});
  }
  std::vector<String> args{command.getProgram()};
  args.insert(args.end(), command.getArgs().begin(), command.getArgs().end());
  return execAsync(CExecCommand(pkexec, args), nullptr, true, nullptr, nullptr, nullptr, nullptr, String(), hidden);
}

// --- CPIDFile

CPIDFile::CPIDFile(const String& path) : m_path(path) {
  std::string p = detail::hostPathOf(path);
  m_fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_fd < 0) throwSysError("open PID file " + path);
  if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(m_fd);
    m_fd = -1;
    if (err == EWOULDBLOCK)
      throw CLockFileError("PID file is held by a running process: " + path, CProps{{"path", path}});
    throwSysError(err, "lock PID file " + path);
  }
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    throwSysError("write PID file " + path);
  ::fsync(m_fd);
}

CPIDFile::~CPIDFile() {
  if (m_fd < 0) return;
  if (readPID(m_path) == ::getpid()) ::unlink(detail::hostPathOf(m_path).c_str());
  ::close(m_fd);
}

int64_t CPIDFile::readPID(const String& path) {
  int fd = ::open(detail::hostPathOf(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[32] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  char* end = nullptr;
  long long v = std::strtoll(buf, &end, 10);
  return end != buf && v > 0 ? v : -1;
}

}  // namespace basq
