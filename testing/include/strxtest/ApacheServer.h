#pragma once
// A private Apache httpd for one test: plain HTTP on a free port of
// 127.0.0.1, serving the files of its own folder, with WebDAV (mod_dav_fs,
// which takes a PUT with "Content-Range" as a partial write) and every
// request logged as its request line and status (accessLog()). Runs as one
// foreground process; as root its worker runs as nobody, so the served
// folder is open to all. Options add a login (basic or digest, one user)
// and TLS (a certificate made by openssl for 127.0.0.1 and localhost,
// caFile()). The folder "denied" of the served folder refuses every
// request (403).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace strxtest {

class ApacheServer {
 public:
  struct Options {
    std::string auth;  // "", "basic" or "digest"
    std::string user = "alice", password = "secret pass";
    bool tls = false;
  };

  ApacheServer() : ApacheServer(Options()) {}
  explicit ApacheServer(const Options& options) {
    namespace fs = std::filesystem;
    const std::string d = m_dir.path().string();
    m_tls = options.tls;
    fs::create_directories(d + "/www");
    ::chmod(d.c_str(), 0755);
    fs::create_directories(d + "/locks");
    fs::create_directories(d + "/www/denied");
    ::chmod((d + "/www").c_str(), 0777);
    ::chmod((d + "/locks").c_str(), 0777);
    const std::string modules = "/usr/lib/apache2/modules/";
    // The port goes in a file of its own, written anew for each start.
    std::string conf = "ServerRoot " + d + "\nInclude " + d + "/listen.conf" +
                       "\nServerName 127.0.0.1\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\n";
    std::vector<std::string> loaded = {"mpm_event", "authz_core", "dav", "dav_fs"};
    if (!options.auth.empty())
      loaded.insert(loaded.end(), {"authn_core", "authn_file", "authz_user", "auth_" + options.auth});
    if (options.tls) loaded.insert(loaded.end(), {"socache_shmcb", "ssl"});
    for (const std::string& m : loaded) conf += "LoadModule " + m + "_module " + modules + "mod_" + m + ".so\n";
    std::string access = "  Require all granted\n";
    if (!options.auth.empty()) {
      const std::string users = d + "/users";
      // The password files as htpasswd and htdigest write them.
      const std::string script =
          options.auth == "basic"
              ? "import base64,hashlib,sys; print(sys.argv[1] + ':{SHA}' + "
                "base64.b64encode(hashlib.sha1(sys.argv[2].encode()).digest()).decode())"
              : "import hashlib,sys; print(sys.argv[1] + ':dav:' + "
                "hashlib.md5((sys.argv[1] + ':dav:' + sys.argv[2]).encode()).hexdigest())";
      strxtest::mustRunTool("python3 -c " + strxtest::shellQuote(script) + " " + strxtest::shellQuote(options.user) + " " +
                            strxtest::shellQuote(options.password) + " > " + strxtest::shellQuote(users));
      ::chmod(users.c_str(), 0644);
      access = "  AuthType " + std::string(options.auth == "basic" ? "Basic" : "Digest") + "\n  AuthName dav\n" +
               (options.auth == "basic" ? "  AuthUserFile " : "  AuthDigestProvider file\n  AuthUserFile ") + users +
               "\n  Require valid-user\n";
    }
    if (options.tls) {
      const std::string base = d + "/server";
      if (strxtest::runTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                            strxtest::shellQuote(base + ".key") + " -out " + strxtest::shellQuote(base + ".crt") +
                            " -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>/dev/null")
              .exitCode != 0)
        throw std::runtime_error("openssl req failed");
      ::chmod((base + ".key").c_str(), 0644);
      conf += "SSLEngine on\nSSLCertificateFile " + base + ".crt\nSSLCertificateKeyFile " + base + ".key\n";
    }
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    conf += "LogFormat \"%r %>s\" plain\nCustomLog " + d + "/access.log plain\n" + "DavLockDB " + d +
            "/locks/db\nDocumentRoot " + d + "/www\n<Directory " + d +
            "/www>\n  Dav On\n" + access + "</Directory>\n<Directory " + d + "/www/denied>\n  Require all denied\n</Directory>\nKeepAliveTimeout 60\nMaxKeepAliveRequests 0\n";
    strxtest::writeFile(d + "/httpd.conf", conf);
    strxtest::requireTool("apache2");
    // Another test's server may take the port first: then a new port.
    for (int attempt = 0;; ++attempt) {
      port = strxtest::freeLocalPort();
      strxtest::writeFile(d + "/listen.conf", "Listen 127.0.0.1:" + std::to_string(port) + "\n");
      m_process = std::make_unique<strxtest::ServerProcess>(
          std::vector<std::string>{"/usr/sbin/apache2", "-X", "-d", d, "-f", d + "/httpd.conf"}, false);
      if (strxtest::waitForOwnPorts(m_process->pid(), {port}, 20000)) break;
      m_process.reset();
      if (attempt == 4) throw std::runtime_error("apache did not start on a port of its own: " + log());
    }
  }

  std::string wwwFolder() const { return m_dir.file("www"); }
  std::string caFile() const { return m_dir.file("server.crt"); }
  std::string url(const std::string& path = "/") const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  }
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
  bool m_tls = false;
  std::unique_ptr<strxtest::ServerProcess> m_process;
};

}  // namespace strxtest
