// The supervisor of one started service of the simulated machine (see
// win/ServiceControl.h): runs the service's command line, keeps its state,
// restarts it when it ends unasked, carries out stop requests and writes
// the final stopped state.
//
//   winsim_service_supervisor --detach NAME
//
// With --detach the first process prints the pid of the detached second one
// and ends; the second runs the service.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../src/ServiceDatabase.h"
#include "win/ServiceControl.h"

namespace {

using Clock = std::chrono::steady_clock;
using win::CIniFile;
using win::DWORD;
namespace svcdb = win::svcdb;

// Set in main before the fork, so both processes carry it.
std::string g_name;

// In the detached process stderr is the service's output file, so these lines mix with what the
// service prints; the pid tells supervisors apart.
void say(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s supervisor[%d] %s: %s\n", stamp, int(::getpid()), g_name.c_str(), text.c_str());
  std::fflush(stderr);
}

// Loads, changes and saves under one lock, so that a change made by another holder of the lock is
// not overwritten with older values. With the record gone nothing is written, which keeps a
// deleted service's state from coming back.
template <class F>
void updateState(F change) {
  svcdb::CLock lock;
  if (!svcdb::recordExists(g_name)) return;
  CIniFile state = CIniFile::load(svcdb::statePath(g_name));
  change(state);
  svcdb::saveState(g_name, state);
}

CIniFile readState() {
  svcdb::CLock lock;
  return CIniFile::load(svcdb::statePath(g_name));
}

// Sends the stop control to the service's control socket; false when no
// one answered.
bool sendStopControl() {
  const std::string path = svcdb::controlSocketPath(g_name);
  sockaddr_un addr {};
  // The path needs room for its terminating zero: with the 108 bytes of sun_path on Linux, 107
  // characters fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return false;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ucred peer {};
  socklen_t len = sizeof peer;
  // The service runs as root; a socket of anyone else is not the service's.
  ok = ok && ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == 0;
  const std::string control = std::to_string(win::SERVICE_CONTROL_STOP) + "\n";
  // main ignores SIGPIPE, so a peer that has already closed makes this write fail instead of
  // ending the supervisor.
  ok = ok && ::write(s, control.data(), control.size()) == ssize_t(control.size());
  char answer[16];
  // Limits the wait for an answer to five seconds. The supervising loop calls this directly and
  // does nothing else meanwhile.
  timeval tv {5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One byte of any content counts as an answer; end of file or a timeout counts as none, and the
  // caller then turns to SIGTERM.
  ok = ok && ::read(s, answer, sizeof answer) > 0;
  ::close(s);
  return ok;
}

// Writes the final state. The lock is held to the end, so no other holder of it can come between
// the stopped state and the removal of a record marked for deletion.
void finish(DWORD exitCode) {
  svcdb::CLock lock;
  if (!svcdb::recordExists(g_name)) return;
  CIniFile state = CIniFile::load(svcdb::statePath(g_name));
  state.set("state", "state", std::to_string(win::SERVICE_STOPPED));
  state.set("state", "checkPoint", "0");
  state.set("state", "pid", "0");
  state.set("state", "supervisorPid", "0");
  state.set("state", "stopRequested", "0");
  // Zero leaves the stored code alone, so an exit code the service reported itself survives a
  // normal stop.
  if (exitCode) state.set("state", "win32ExitCode", std::to_string(exitCode));
  // The history first: who reads the new state without the lock finds its line there.
  svcdb::appendHistory(g_name, std::to_string(win::SERVICE_STOPPED) + " 0 0");
  svcdb::saveState(g_name, state);
  if (CIniFile::load(svcdb::recordPath(g_name)).getBool("service", "deletePending", false)) {
    say("service stopped; removing its record, which was marked for deletion");
    svcdb::removeRecord(g_name);
  }
}

// Each pass of the outer loop is one run of the service: start it, poll it until it ends, then
// finish or restart. The result is 0 when the service stopped on request or in good order, or its
// record is gone, and 1 when it could not be started or used up its restarts.
int supervise() {
  const CIniFile settings = svcdb::settings();
  const auto stopWait = std::chrono::seconds(settings.getInt("supervisor", "stopSeconds", 30));
  const auto killWait = std::chrono::seconds(settings.getInt("supervisor", "killSeconds", 10));
  const long long restartLimit = settings.getInt("supervisor", "restartLimit", 5);
  const auto restartDelay = std::chrono::milliseconds(settings.getInt("supervisor", "restartDelayMillis", 1000));
  const auto watchdog = std::chrono::seconds(settings.getInt("supervisor", "watchdogSeconds", 10));

  // The count is not reset after a long healthy run. With a limit of 5 the service starts at most
  // six times: once, then with restarts at 1 to 5.
  for (long long restarts = 0;; ++restarts) {
    std::string commandLine;
    {
      // The lock covers just this read and is released before the service runs. The command line
      // is read again for each run, so a changed record takes effect at the next restart.
      svcdb::CLock lock;
      if (!svcdb::recordExists(g_name)) {
        say("the service's record is gone");
        return 0;
      }
      commandLine = CIniFile::load(svcdb::recordPath(g_name)).get("service", "commandLine", "");
    }
    std::vector<std::string> args;
    if (!win::splitCommandLine(commandLine, args) || args.empty()) {
      say("cannot split the command line: " + commandLine);
      finish(win::ERROR_INVALID_PARAMETER);
      return 1;
    }
    const std::string program = win::hostPathOfWindowsPath(args[0]);
    // Checked before the fork, because a failed exec would look like a service that ended with
    // code 127 and would be restarted up to the limit.
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
      say("no program at " + args[0]);
      finish(win::ERROR_FILE_NOT_FOUND);
      return 1;
    }
    int pet[2];
    // Non-blocking, so that the read loop below ends when the pipe is empty; close-on-exec, so
    // that the service does not inherit the read end.
    if (::pipe2(pet, O_CLOEXEC | O_NONBLOCK) != 0) {
      say("no watchdog pipe");
      finish(win::ERROR_GEN_FAILURE);
      return 1;
    }
    std::vector<char*> argv;
    // These pointers lead into args, which must stay unchanged until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    argv[0] = const_cast<char*>(program.c_str());
    std::string serviceVar = "WINSIM_SERVICE=" + g_name;
    // This process has one thread: the child may do anything before exec.
    const pid_t child = ::fork();
    // Child and parent both set the process group, so it exists whichever of them runs first, and
    // a kill of -child reaches what the service started as well.
    if (child == 0) {
      ::setpgid(0, 0);
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared by hand; a real copy starts without it.
      if (pet[1] == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(pet[1], 3);
      ::putenv(serviceVar.data());
      ::setenv("WINSIM_SERVICE_WATCHDOG_FD", "3", 1);
      ::execv(program.c_str(), argv.data());
      std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
      ::_exit(127);
    }
    ::close(pet[1]);
    if (child < 0) {
      ::close(pet[0]);
      say("cannot fork");
      finish(win::ERROR_GEN_FAILURE);
      return 1;
    }
    ::setpgid(child, child);
    say("started pid " + std::to_string(child) + ": " + commandLine);
    updateState([&](CIniFile& s) {
      s.set("state", "pid", std::to_string(child));
      s.set("state", "restarts", std::to_string(restarts));
    });

    // The phase only moves forward, which sends each signal of the stop sequence once.
    int phase = 0;  // 0 running, 1 stop sent, 2 terminated, 3 killed
    Clock::time_point phaseStart, lastPet;
    // The watchdog is armed by the first byte the service writes, so a service that never uses the
    // pipe is not killed for silence.
    bool armed = false, stopRequested = false;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      char buf[256];
      while (::read(pet[0], buf, sizeof buf) > 0) armed = true, lastPet = Clock::now();
      // Once seen, a stop request sticks for this run and the state file is no longer polled.
      if (!stopRequested) stopRequested = readState().getBool("state", "stopRequested", false);
      const Clock::time_point now = Clock::now();
      if (stopRequested && phase == 0) {
        phase = sendStopControl() ? 1 : 2;
        if (phase == 2) {
          say("no control socket answered; terminating");
          ::kill(-child, SIGTERM);
        }
        // now was taken before the control was sent, so the time spent waiting for the answer
        // counts towards the next deadline.
        phaseStart = now;
      } else if (phase == 1 && now - phaseStart > stopWait) {
        say("did not stop in time; terminating");
        ::kill(-child, SIGTERM);
        phase = 2, phaseStart = now;
      } else if (phase == 2 && now - phaseStart > killWait) {
        say("did not end after SIGTERM; killing");
        ::kill(-child, SIGKILL);
        phase = 3;
      } else if (!stopRequested && armed && now - lastPet > watchdog) {
        say("watchdog: no sign of life for " + std::to_string(watchdog.count()) + " s; killing");
        ::kill(-child, SIGKILL);
        // Keeps the kill from being repeated at each poll until the child is reaped.
        armed = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(pet[0]);
    // Whatever the service started goes with it.
    ::kill(-child, SIGKILL);
    // Read once more, because a stop request or a stopped report may have been written after the
    // last poll.
    const CIniFile state = readState();
    const bool reportedStopped = state.getInt("state", "state", 0) == win::SERVICE_STOPPED;
    const bool exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    // Without a stop request both signs are needed: a service that exits with 0 but never reported
    // itself stopped, or reports it and then crashes, is restarted.
    if (stopRequested || state.getBool("state", "stopRequested", false) || (reportedStopped && exitedZero)) {
      say("ended (" + how + ")");
      finish(0);
      return 0;
    }
    if (restarts >= restartLimit) {
      say("ended unasked (" + how + "); restart limit reached");
      finish(win::ERROR_PROCESS_ABORTED);
      return 1;
    }
    say("ended unasked (" + how + "); restarting");
    // The state must leave SERVICE_STOPPED here, or an old report would make the next run's exit
    // with 0 look like an orderly stop.
    updateState([&](CIniFile& s) {
      s.set("state", "state", std::to_string(win::SERVICE_START_PENDING));
      s.set("state", "checkPoint", "0");
      s.set("state", "pid", "0");
      svcdb::appendHistory(g_name, "restart");
    });
    const Clock::time_point until = Clock::now() + restartDelay;
    // Waits in short steps, so that a stop request during the pause ends the service without
    // another start.
    while (Clock::now() < until) {
      if (readState().getBool("state", "stopRequested", false)) {
        finish(0);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--detach") != 0 || !svcdb::isValidName(argv[2])) {
    std::fprintf(stderr, "usage: %s --detach SERVICE\n", argv[0]);
    return 2;
  }
  g_name = argv[2];
  const pid_t second = ::fork();
  if (second < 0) return 1;
  if (second > 0) {
    // The caller learns the supervisor's pid from this line.
    std::printf("%d\n", int(second));
    std::fflush(stdout);
    return 0;
  }
  ::setsid();
  ::close_range(3, ~0u, 0);
  // Opened after the inherited descriptors from 3 up are closed, or these would be closed too.
  const int null = ::open("/dev/null", O_RDWR);
  // Appends, so output of earlier runs stays. The copies made on 1 and 2 lack close-on-exec, and
  // the service inherits them.
  const int out = ::open(svcdb::outputPath(g_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(out >= 0 ? out : null, 2);
  // If a standard descriptor was closed at the start, open may have returned 0, 1 or 2, which must
  // stay open.
  if (null > 2) ::close(null);
  if (out > 2) ::close(out);
  ::signal(SIGPIPE, SIG_IGN);
  // Stopping is by request; a stray SIGTERM or SIGHUP of the session must
  // not leave the service without its supervisor.
  ::signal(SIGHUP, SIG_IGN);
  try {
    return supervise();
  } catch (const std::exception& e) {
    say(std::string("failed: ") + e.what());
    return 1;
  }
}
