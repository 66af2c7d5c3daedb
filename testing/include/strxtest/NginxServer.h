#pragma once
// A private nginx for one test: HTTP/2 over TLS with certificates made by
// openssl (one for 127.0.0.1 and localhost, one for another name), plain
// HTTP beside them, all on free ports of 127.0.0.1, serving the files of
// its own folder. On the TLS port "/tohttp" redirects to the plain port's
// "/hello.txt". With logConnections, every request is logged as its
// connection's serial number and request line (accessLog()), or in the
// options' own format; options also add lines to the http block and the
// TLS server's block. With allowPut, the plain port takes PUT and DELETE
// (nginx's WebDAV module, which refuses a PUT with "Content-Range" as not
// implemented). With fullDav, the plain
// port is a whole WebDAV server: PUT, DELETE, MKCOL, COPY, MOVE and, through
// the dav-ext module, PROPFIND and OPTIONS; "/denied/" refuses every
// request (403).

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace strxtest {

class NginxServer {
 public:
  struct Options {
    bool logConnections = false, allowPut = false, fullDav = false;
    // With logConnections: the log_format text ('$connection $request' when
    // empty), one line per request in accessLog().
    std::string accessLogFormat;
    // Lines added to the http block and to the TLS server's block.
    std::string httpConfig;
    std::string tlsServerConfig;
  };

  explicit NginxServer(bool logConnections = false, bool allowPut = false, bool fullDav = false)
      : NginxServer(Options{logConnections, allowPut, fullDav, std::string(), std::string(), std::string()}) {}

  explicit NginxServer(const Options& options) {
    const bool logConnections = options.logConnections, allowPut = options.allowPut, fullDav = options.fullDav;
    namespace fs = std::filesystem;
    const std::string d = m_dir.path().string();
    fs::create_directories(d + "/www");
    makeCertificate("good", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    makeCertificate("other", "/CN=other.example", "subjectAltName=DNS:other.example");
    std::string temp;
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temp += std::string("  ") + t + "_temp_path " + d + "/" + t + ";\n";
    auto server = [&](int port, const std::string& cert) {
      std::string s = "  server {\n    listen 127.0.0.1:" + std::to_string(port);
      if (!cert.empty())
        s += " ssl http2;\n    ssl_certificate " + d + "/" + cert + ".crt;\n    ssl_certificate_key " + d + "/" + cert +
             ".key;\n    location = /tohttp { return 302 http://127.0.0.1:" + std::to_string(plainPort) +
             "/hello.txt; }\n" + (cert == "good" ? options.tlsServerConfig : std::string());
      else
        s += std::string(";\n") +
             (fullDav    ? "    dav_methods PUT DELETE MKCOL COPY MOVE;\n    dav_ext_methods PROPFIND OPTIONS;\n"
                           "    create_full_put_path off;\n    client_max_body_size 0;\n    location /denied/ { deny all; }\n"
              : allowPut ? "    dav_methods PUT DELETE;\n    client_max_body_size 0;\n"
                         : "");
      return s + "    root " + d + "/www;\n    keepalive_requests 100000;\n  }\n";
    };
    const std::string accessLogConf = logConnections
                                      ? "  log_format conn '" +
                                            (options.accessLogFormat.empty() ? std::string("$connection $request")
                                                                             : options.accessLogFormat) +
                                            "';\n  access_log " + d + "/access.log conn;\n"
                                      : std::string("  access_log off;\n");
    // Another test's server may take a port first: then new ports.
    for (int attempt = 0;; ++attempt) {
      const std::vector<int> ports = strxtest::freeLocalPorts(3);
      tlsPort = ports[0];
      otherNamePort = ports[1];
      plainPort = ports[2];
      strxtest::writeFile(d + "/nginx.conf", std::string(fullDav ? "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n" : "") + "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                                 "/error.log;\nevents { worker_connections 4096; }\nhttp {\n" + accessLogConf +
                                                 options.httpConfig +
                                                 temp + server(tlsPort, "good") + server(otherNamePort, "other") +
                                                 server(plainPort, "") + "}\n");
      m_process = std::make_unique<strxtest::ServerProcess>(
          std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, false);
      if (strxtest::waitForOwnPorts(m_process->pid(), {tlsPort, otherNamePort, plainPort}, 20000)) break;
      m_process.reset();
      if (attempt == 4) throw std::runtime_error("nginx did not start on ports of its own: " + log());
    }
  }

  std::string caFile(const std::string& name = "good") const { return m_dir.file(name + ".crt"); }
  // Puts a file in the served folder.
  void addFile(const std::string& name, const std::string& bytes) const { strxtest::writeFile(m_dir.file("www/" + name), bytes); }
  std::string wwwFolder() const { return m_dir.file("www"); }
  // Read after the requests have ended: nginx writes each line when its
  // request is done.
  std::string accessLog() const {
    try {
      return strxtest::readFile(m_dir.file("access.log"));
    } catch (...) {
      return std::string();
    }
  }
  std::string log() const {
    try {
      return strxtest::readFile(m_dir.file("error.log"));
    } catch (...) {
      return std::string();
    }
  }

  int tlsPort = 0, otherNamePort = 0, plainPort = 0;

 private:
  void makeCertificate(const std::string& name, const std::string& subject, const std::string& altNames) {
    std::string base = m_dir.file(name);
    auto r = strxtest::runTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                               strxtest::shellQuote(base + ".key") + " -out " + strxtest::shellQuote(base + ".crt") +
                               " -subj " + strxtest::shellQuote(subject) + " -addext " + strxtest::shellQuote(altNames) +
                               " 2>/dev/null");
    if (r.exitCode != 0) throw std::runtime_error("openssl req failed");
  }

  strxtest::TempDir m_dir;
  std::unique_ptr<strxtest::ServerProcess> m_process;
};

}  // namespace strxtest
