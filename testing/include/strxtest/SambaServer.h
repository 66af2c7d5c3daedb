#pragma once
// A private Samba server for one test on a free port of 127.0.0.1, with a
// configuration of its own: the writable share "share" and the read-only
// share "readonly" in its folder, and the user root with password() (and
// any added with addUser). It can be stopped and started again on the same
// port (a server that goes away under its clients). It needs root; when
// smbd cannot serve here, running() is false and whyNot() says why.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace strxtest {

class SambaServer {
 public:
  SambaServer() {
    if (::geteuid() != 0) {
      m_whyNot = "smbd needs root to serve a share";
      return;
    }
    requireTool("smbd");
    requireTool("smbpasswd");
    const std::filesystem::path dir = m_dir.path();
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share", "readonly"})
      std::filesystem::create_directories(dir / d);
    m_port = freeLocalPort();
    m_conf = (dir / "smb.conf").string();
    std::ofstream(m_conf) << "[global]\n"
                          << "smb ports = " << m_port << "\n"
                          << "interfaces = 127.0.0.1\nbind interfaces only = yes\n"
                          << "private dir = " << (dir / "private").string() << "\n"
                          << "lock directory = " << (dir / "lock").string() << "\n"
                          << "state directory = " << (dir / "state").string() << "\n"
                          << "cache directory = " << (dir / "cache").string() << "\n"
                          << "pid directory = " << (dir / "pid").string() << "\n"
                          << "ncalrpc dir = " << (dir / "ncalrpc").string() << "\n"
                          << "passdb backend = tdbsam:" << (dir / "private/passdb.tdb").string() << "\n"
                          << "server role = standalone server\nmap to guest = never\n"
                          << "load printers = no\nprinting = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                          << "log level = 1\n"
                          << "[share]\npath = " << (dir / "share").string() << "\nread only = no\n"
                          << "[readonly]\npath = " << (dir / "readonly").string() << "\nread only = yes\n";
    if (!addUser("root", password())) {
      m_whyNot = "smbpasswd cannot add the test user here: " + readFile((dir / "smbpasswd.log").string());
      return;
    }
    m_configured = true;
    start();
  }
  ~SambaServer() { stop(); }
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  bool running() const { return m_whyNot.empty(); }
  const std::string& whyNot() const { return m_whyNot; }
  int port() const { return m_port; }
  static const char* password() { return "Corr3ct-Horse"; }
  std::string shareFolder() const { return (m_dir.path() / "share").string(); }
  // Another user of the server; the name must be a user of this machine.
  bool addUser(const std::string& name, const std::string& userPassword) {
    const std::string addLog = (m_dir.path() / "smbpasswd.log").string();
    const std::string add = "/usr/bin/smbpasswd -c '" + m_conf + "' -a -s " + name + " >'" + addLog + "' 2>&1";
    FILE* p = ::popen(add.c_str(), "w");
    if (!p) throw std::runtime_error("popen smbpasswd");
    std::fprintf(p, "%s\n%s\n", userPassword.c_str(), userPassword.c_str());
    return ::pclose(p) == 0;
  }

  // Stops the server and every process it started; once this returns,
  // nothing serves on port() and a client's connection is gone.
  void stop() {
    // smbd's group holds the helpers it forked; samba-dcerpcd and its rpcd
    // workers may be in sessions of their own, but name the configuration.
    if (m_smbd > 0) ServerProcess::stopGroup(m_smbd, 10000);
    m_smbd = -1;
    killProcessesUsing(m_dir.str());
    if (m_whyNot.empty()) m_whyNot = "smbd was stopped";
  }
  // Starts it (again) on the same port, shares and users; returns once it
  // listens, else running() is false and whyNot() says why.
  void start() {
    stop();
    if (!m_configured) return;
    m_whyNot.clear();
    const std::string log = (m_dir.path() / "smbd.log").string();
    m_smbd = ::fork();
    if (m_smbd < 0) throw std::runtime_error("fork");
    if (m_smbd > 0) ::setpgid(m_smbd, m_smbd);  // either side may come first
    if (m_smbd == 0) {
      // smbd signals its whole process group when it stops: give it its own.
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", m_conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
      int status = 0;
      if (::waitpid(m_smbd, &status, WNOHANG) == m_smbd) {
        m_smbd = -1;
        m_whyNot = "smbd cannot run here: " + readFile(log);
        return;
      }
      // Only its own socket counts: another test's server may hold the port.
      listening = waitForOwnPorts(m_smbd, {m_port}, 100);
    }
    if (!listening) m_whyNot = "smbd does not listen: " + readFile(log);
  }

 private:
  TempDir m_dir;
  std::string m_conf, m_whyNot;
  int m_port = -1;
  bool m_configured = false;  // its folders, configuration and users are made
  pid_t m_smbd = -1;
};

}  // namespace strxtest
