#pragma once
// A private Apache httpd for one test: plain HTTP on a free port of
// 127.0.0.1, serving the files of its own folder, with WebDAV (mod_dav_fs,
// which takes a PUT with "Content-Range" as a partial write) and every
// request logged as its request line and status (accessLog()). Runs as one
// foreground process; as root its worker runs as nobody, so the served
// folder is open to all.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace strxtest {

class ApacheServer {
 public:
  ApacheServer() {
    namespace fs = std::filesystem;
    const std::string d = m_dir.path().string();
    fs::create_directories(d + "/www");
    ::chmod(d.c_str(), 0755);
    fs::create_directories(d + "/locks");
    ::chmod((d + "/www").c_str(), 0777);
    ::chmod((d + "/locks").c_str(), 0777);
    port = strxtest::freeLocalPort();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string conf = "ServerRoot " + d + "\nListen 127.0.0.1:" + std::to_string(port) +
                       "\nServerName 127.0.0.1\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\n";
    for (const char* m : {"mpm_event", "authz_core", "dav", "dav_fs"})
      conf += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    conf += "LogFormat \"%r %>s\" plain\nCustomLog " + d + "/access.log plain\n" + "DavLockDB " + d +
            "/locks/db\nDocumentRoot " + d + "/www\n<Directory " + d +
            "/www>\n  Dav On\n  Require all granted\n</Directory>\nKeepAliveTimeout 60\nMaxKeepAliveRequests 0\n";
    strxtest::writeFile(d + "/httpd.conf", conf);
    strxtest::requireTool("apache2");
    m_process = std::make_unique<strxtest::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/apache2", "-X", "-d", d, "-f", d + "/httpd.conf"}, false);
    if (!strxtest::waitForLocalPort(port, 20000)) throw std::runtime_error("apache did not start: " + log());
  }

  std::string wwwFolder() const { return m_dir.file("www"); }
  // Apache writes each line when its request is done.
  std::string accessLog() const { return readOr("access.log"); }
  std::string log() const { return readOr("error.log"); }

  int port = 0;

 private:
  std::string readOr(const std::string& name) const {
    try {
      return strxtest::readFile(m_dir.file(name));
    } catch (...) {
      return std::string();
    }
  }

  strxtest::TempDir m_dir;
  std::unique_ptr<strxtest::ServerProcess> m_process;
};

}  // namespace strxtest
