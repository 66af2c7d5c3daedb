#pragma once
// Runs a program as a child, optionally killed with SIGKILL after a delay:
// the kill tests of the backup programs start and stop them this way.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace strxtest {

// The ID of a process that ran and ended (reaped): what a killed process
// leaves in the markers and part names that name it.
inline pid_t endedProcessID() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) throw std::runtime_error("no child process to end");
  return child;
}

// Exit status, or -signal when killed. Standard output goes to outFile and
// standard error to errFile when they are named, else to /dev/null.
inline int runChildProgram(const std::vector<std::string>& args, int killAfterMillis = -1,
                           const std::string& outFile = std::string(), const std::string& errFile = std::string()) {
  // Made before the fork: the child of a threaded test may not allocate.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int out = outFile.empty() ? null : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = errFile.empty() ? null : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (killAfterMillis >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMillis));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Runs this test binary again, only the tests that `filter` names, with the
// variable `marker` set to 1 (they skip without it): for a test that needs
// a process of its own. Exit status, or -signal when killed.
inline int runOwnTestsInChild(const std::string& marker, const std::string& filter) {
  return runChildProgram({"/usr/bin/env", marker + "=1", std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=" + filter});
}

// A program running beside the test: its standard output is read line by
// line, its standard error goes to errFile (or is inherited); closing its
// input is how a peer is told to let go.
class CChildProcess {
 public:
  explicit CChildProcess(std::vector<std::string> argv, const std::string& errFile = std::string()) {
    // Everything the child needs is made before the fork: between fork and
    // exec a child of a threaded process may not allocate (another thread
    // may have held the allocator's lock).
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!errFile.empty()) {
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
      }
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }
  ~CChildProcess() { finish(); }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  // The next line it printed; empty when it ended first. A child silent for
  // ten minutes counts as hung: a loaded machine can keep a sanitizer build
  // busy for minutes, which the child's own waits may spend in full.
  std::string line() {
    std::string l;
    char c;
    pollfd p{m_stdout, POLLIN, 0};
    while (::poll(&p, 1, 600000) > 0 && ::read(m_stdout, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  // Writes to its input (a line of a peer's commands).
  void send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to child");
      done += static_cast<size_t>(n);
    }
  }
  pid_t pid() const { return m_pid; }
  // Closes its input (a peer lets go of its connection) and waits for it;
  // its exit code, or -signal.
  int finish(int signal = 0) {
    if (m_pid <= 0) return m_status;
    if (signal) ::kill(m_pid, signal);
    ::close(m_stdin);
    ::close(m_stdout);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1, m_stdout = -1, m_status = -1;
};

}  // namespace strxtest
