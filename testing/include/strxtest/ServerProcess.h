#pragma once
// A local server for one test: a child process started from an argument
// list that prints one line once it listens (usually its port), and is
// stopped with its whole process group (SIGTERM, then SIGKILL) when the
// object goes. Also free ports on 127.0.0.1, a wait for a port to accept
// connections, and the end of every process that still works in a folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "strxtest/RunTool.h"

namespace strxtest {

// Whether the child pid has ended; it stays to be reaped.
inline bool childHasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class ServerProcess {
 public:
  // With waitForLine the constructor returns once the first line arrived
  // and throws when none comes within the time-out.
  explicit ServerProcess(const std::vector<std::string>& argv, bool waitForLine = true, int timeoutMillis = 20000) {
    if (!argv.empty() && argv[0].find('/') == std::string::npos) requireTool(argv[0]);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      // A group of its own, so that its helpers stop with it.
      setpgid(0, 0);
      dup2(fds[1], STDOUT_FILENO);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(m_pid, m_pid);  // either side may come first
    close(fds[1]);
    m_out = fds[0];
    if (waitForLine) {
      m_firstLine = readLine(timeoutMillis);
      if (m_firstLine.empty()) {
        stop();
        throw std::runtime_error("server did not start: " + argv[0] + (argv.size() > 1 ? " " + argv[1] : ""));
      }
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  const std::string& firstLine() const { return m_firstLine; }
  int port() const { return std::stoi(m_firstLine); }
  pid_t pid() const { return m_pid; }

  // The next line the server prints, without its line feed; empty on
  // time-out or when the server ended.
  std::string readLine(int timeoutMillis = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (true) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_out < 0) return std::string();
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) {
        close(m_out);
        m_out = -1;
        return std::string();
      }
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  void stop() {
    if (m_pid > 0) {
      stopGroup(m_pid);
      m_pid = -1;
    }
    if (m_out >= 0) {
      close(m_out);
      m_out = -1;
    }
  }

  // SIGTERM to the group led by the child pid, then, once the child has
  // ended or the grace time is over, SIGKILL to the group. The child is
  // reaped last: until then its pid, the group's id, cannot be reused.
  static void stopGroup(pid_t pid, int graceMillis = 1000) {
    if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
    for (int waited = 0; waited < graceMillis && !childHasEnded(pid); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
  std::string m_firstLine;
};

// A port of 127.0.0.1 that refuses every connection while the object
// lives: a socket holds it bound and never listens, so no server can take
// it (a port only chosen free could be, by another test's server).
class ClosedLocalPort {
 public:
  ClosedLocalPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      if (m_fd >= 0) close(m_fd);
      throw std::runtime_error("bind failed");
    }
    m_port = ntohs(a.sin_port);
  }
  ~ClosedLocalPort() { close(m_fd); }
  ClosedLocalPort(const ClosedLocalPort&) = delete;
  ClosedLocalPort& operator=(const ClosedLocalPort&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd;
  int m_port = 0;
};

// A port on 127.0.0.1 that nothing listened on when asked (another process
// may take it before the caller does).
inline int freeLocalPort() { return ClosedLocalPort().port(); }

// Distinct ports of that kind: each is held while the next is chosen (one
// chosen after another was let go can be the same, and a server given it
// twice serves both configurations on one port).
inline std::vector<int> freeLocalPorts(size_t count) {
  std::vector<std::unique_ptr<ClosedLocalPort>> held;
  std::vector<int> ports;
  for (size_t i = 0; i < count; ++i) {
    held.push_back(std::make_unique<ClosedLocalPort>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

inline bool waitForLocalPort(int port, int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file of /proc; empty when the process is gone, also while it is read
// (a stream would throw there).
inline std::string readProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Ends (SIGKILL) every process but this one whose command line names the
// folder or whose working folder lies in it: the helpers a server started
// in sessions of their own. Waits until they are gone; their number.
inline int killProcessesUsing(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    const std::string cmdline = readProcFile("/proc/" + name + "/cmdline");
    std::error_code cwdError;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", cwdError).string();
    const bool inFolder = cwd == folder || cwd.rfind(folder + "/", 0) == 0;
    if (inFolder || cmdline.find(folder) != std::string::npos) found.push_back(pid);
  }
  for (pid_t pid : found) kill(pid, SIGKILL);
  // Not our children: gone once /proc no longer lists them or they are zombies.
  auto gone = [](pid_t pid) {
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
  };
  for (pid_t pid : found)
    for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<int>(found.size());
}

// Whether the process pid itself holds a socket that listens on port of
// 127.0.0.1 (or of every address). A port chosen by freeLocalPort can be
// taken by another test's server before this one binds it: a connection
// to the port then reaches that server, so a server is known to be up only
// once the port is its own.
inline bool listensOn(pid_t pid, int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::vector<std::string> inodes;
  std::istringstream tcp(readProcFile("/proc/net/tcp"));
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const bool ours = local == std::string("0100007F") + want || local == std::string("00000000") + want;
    if (ours && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code readError;
    const std::string target = std::filesystem::read_symlink(fd.path(), readError).string();
    for (const std::string& inode : inodes)
      if (target == inode) return true;
  }
  return false;
}

// Waits until pid listens on each of ports itself; false once the process
// ended, or when the time ran out (another process may hold a port).
inline bool waitForOwnPorts(pid_t pid, const std::vector<int>& ports, int timeoutMillis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (childHasEnded(pid)) return false;
    bool all = true;
    for (int port : ports) all = all && listensOn(pid, port);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace strxtest
