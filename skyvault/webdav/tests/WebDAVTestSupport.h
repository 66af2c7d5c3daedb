#pragma once
// The WebDAV file system's tests: a private Apache or nginx as a WebDAV
// server, a machine root whose winhttp.ini trusts the server's certificate,
// and a login manager holding the server's one user.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../../requests/tests/SkyvaultTestSupport.h"
#include "basq/Error.h"
#include "basq/FileSystemLogin.h"
#include "skyvault/WebDAVFileSystem.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/NginxServer.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace webdavtest {

// -1 when fn throws nothing; the problem of a file-system error; -2 for
// any other error.
inline int problemOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const basq::CFileSystemError& e) {
    return e.getProblem();
  } catch (const basq::CError&) {
    return -2;
  }
  return -1;
}

inline std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const basq::CError& e) {
    std::string m = e.getMessage().toUTF8();
    for (basq::PC<basq::CError> c = e.getCause(); c; c = c->getCause()) m += " < " + c->getMessage().toUTF8();
    return m;
  }
  return std::string();
}

// One WebDAV server of a test: its root URL, its folder on disk, and the
// file system that reaches it.
class DavServer {
 public:
  enum Kind { apache, apacheBasicTLS, apacheDigest, nginx };

  explicit DavServer(Kind kind) : kind(kind) {
    if (kind == nginx) {
      m_nginx = std::make_unique<strxtest::NginxServer>(false, false, true);
      root = "http://127.0.0.1:" + std::to_string(m_nginx->plainPort);
      www = m_nginx->wwwFolder();
    } else {
      strxtest::ApacheServer::Options options;
      if (kind == apacheBasicTLS) {
        options.auth = "basic";
        options.tls = true;
      }
      if (kind == apacheDigest) options.auth = "digest";
      m_apache = std::make_unique<strxtest::ApacheServer>(options);
      root = m_apache->url("");
      www = m_apache->wwwFolder();
      if (options.tls)
        strxtest::writeFile(m_root.file("winhttp.ini"), "[tls]\ncaFile=" + m_apache->caFile() + "\n");
      if (!options.auth.empty()) {
        user = options.user;
        password = options.password;
      }
    }
    strxtest::writeFile(m_root.file("drives.ini"), "[drives]\nC=/\n");
    setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    direct = root;
    fs = new skyvault::CWebDAVFileSystem();
    logins = new basq::CFileSystemLoginManager();
    if (!user.empty())
      logins->setLoginInfo(basq::CURISelector::fromURI(basq::CURI(basq::String(root + "/")), false),
                           basq::CProps{{"user", basq::String(user)}, {"password", basq::String(password)}});
    fs->setLoginManager(logins.get());
  }

  // From now on the file system reaches the server through the fault
  // proxy of ours, which reads its faults from faults() before every
  // request; curl and disk() still go to the server itself.
  void throughFaultProxy() {
    m_proxy = std::make_unique<strxtest::ServerProcess>(std::vector<std::string>{
        "python3", "requests/tests/servers/fault_proxy.py", "--upstream", direct, "--faults", faults()});
    root = "http://127.0.0.1:" + m_proxy->firstLine();
  }
  std::string faults() const { return m_root.file("faults.txt"); }
  void setFaults(const std::string& lines) const { strxtest::writeFile(faults(), lines); }

  const char* name() const {
    switch (kind) {
      case apache: return "Apache";
      case apacheBasicTLS: return "Apache (https, basic)";
      case apacheDigest: return "Apache (digest)";
      case nginx: return "nginx";
    }
    return "";
  }
  basq::CURI uri(const std::string& path) const { return basq::CURI(basq::String(root + path)); }
  std::string disk(const std::string& path) const { return www + path; }
  // curl as an outside witness; the login of the server when it has one.
  std::string curl(const std::string& args) const {
    std::string login;
    if (!user.empty())
      login = std::string(kind == apacheDigest ? " --digest" : "") + " -u " + strxtest::shellQuote(user + ":" + password);
    std::string ca = m_apache && kind == apacheBasicTLS ? " --cacert " + strxtest::shellQuote(m_apache->caFile()) : "";
    return strxtest::runTool("curl -s" + login + ca + " " + args).out;
  }
  // The HTTP status a PROPFIND of depth 0 gets.
  std::string propfindStatus(const std::string& path) const {
    return curl("-o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' " + strxtest::shellQuote(direct + path));
  }
  std::string get(const std::string& path) const { return curl(strxtest::shellQuote(direct + path)); }

  Kind kind;
  std::string root, direct, www, user, password;
  basq::P<skyvault::CWebDAVFileSystem> fs;
  basq::P<basq::CFileSystemLoginManager> logins;

 private:
  strxtest::TempDir m_root;
  std::unique_ptr<strxtest::ApacheServer> m_apache;
  std::unique_ptr<strxtest::NginxServer> m_nginx;
  std::unique_ptr<strxtest::ServerProcess> m_proxy;
};

inline void writeAll(basq::IFileSystem& fs, const basq::CURI& uri, const std::string& bytes) {
  basq::P<basq::IIOStream> out = fs.createStream(uri, basq::IIOStream::accessWrite,
                                                 basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate));
  out->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  out->close();
}

inline std::string readAll(basq::IFileSystem& fs, const basq::CURI& uri) {
  basq::P<basq::IIOStream> in = fs.createStream(uri, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  std::string out;
  char buf[65536];
  while (true) {
    int64_t n = in->readLax(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  in->close();
  return out;
}

}  // namespace webdavtest
