#pragma once
// The Dropbox server of ours (https, with a certificate the HTTP layer is
// told to trust) beside the OAuth proxy of ours, and a Dropbox file system
// pointed at it with a login the proxy minted.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "basq/FileSystemLogin.h"
#include "netloom/NetRequest.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/JSON.h"
#include "../../requests/tests/SkyvaultTestSupport.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace dropboxtest {

inline const basq::CURI kAccount(basq::String("dropbox://ann@/"));

class DropBoxServer {
 public:
  // files: the folder that holds the server's files (a fresh temporary one
  // when empty).
  explicit DropBoxServer(const std::string& files = std::string()) : m_files(files.empty() ? m_dir.file("files") : files) {
    const std::string base = m_dir.file("cert");
    strxtest::mustRunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                          base + ".key -out " + base + ".crt -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null");
    strxtest::writeFile(m_root.file("winhttp.ini"), "[tls]\ncaFile=" + base + ".crt\n");
    setenv("WINSIM_ROOT", m_root.path().c_str(), 1);
    std::filesystem::create_directories(m_files);
    m_process = std::make_unique<strxtest::ServerProcess>(std::vector<std::string>{
        "python3", "dropbox/tests/servers/dropbox_server.py", base + ".crt", base + ".key", m_files});
    std::istringstream ports(m_process->firstLine());
    ports >> apiPort >> proxyPort;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(apiPort); }
  basq::CURI proxy() const { return basq::CURI(basq::String("http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth")); }
  // Where the server keeps the file of a Dropbox path.
  std::string onDisk(const std::string& path) const { return m_files + path; }

  std::string call(const std::string& path, const std::string& body = std::string(), bool post = true) const {
    basq::P<netloom::CNetRequest> r = new netloom::CNetRequest();
    r->setURL(basq::String("https://" + host() + path));
    if (post) {
      r->setHTTPMethod("POST");
      r->setSendDataAsUTF8(basq::String(body.empty() ? std::string("x") : body));
    }
    r->perform();
    auto b = r->getDefaultReceiveBuffer();
    return std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed());
  }
  void control(const std::string& query, const std::string& body = std::string()) const {
    call("/_control?" + query, body);
  }
  // The API calls so far; each call of log() gives only the new ones.
  std::string log() {
    const std::string all = call("/_log", std::string(), false);
    std::string fresh = all.substr(std::min(m_logSeen, all.size()));
    m_logSeen = all.size();
    return fresh;
  }
  void expireTokens() const { proxyControl("expire=1"); }
  // The OAuth proxy's switches (oauth_proxy.py's /_control).
  void proxyControl(const std::string& query) const {
    basq::P<netloom::CNetRequest> r = new netloom::CNetRequest();
    r->setURL(basq::String("http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth/_control?" + query));
    r->setHTTPMethod("POST");
    r->setSendDataAsUTF8("x");
    r->perform();
  }
  basq::CProps mintLogin() const {
    Json::Value answer;
    skyvault::parseJSON(basq::String(call("/_login")), answer);
    return basq::CProps{{"accessToken", basq::String(answer["access_token"].asString())},
                        {"refreshToken", basq::String(answer["refresh_token"].asString())}};
  }

  int apiPort = 0, proxyPort = 0;

 private:
  strxtest::TempDir m_dir, m_root;
  std::string m_files;
  std::unique_ptr<strxtest::ServerProcess> m_process;
  size_t m_logSeen = 0;
};

struct Account {
  explicit Account(DropBoxServer& server)
      : logins(new basq::CFileSystemLoginManager()),
        fs(new skyvault::CDropBoxFileSystem(server.proxy(), "test-app")) {
    fs->setServiceHosts(basq::String(server.host()), basq::String(server.host()));
    logins->setLoginInfo(selector(), server.mintLogin());
    fs->setLoginManager(logins);
  }
  static basq::CURISelector selector() { return basq::CURISelector::fromURI(kAccount, true); }
  static basq::CURI uri(const std::string& path) { return basq::CURI(basq::String("dropbox://ann@/app" + path)); }

  basq::P<basq::CFileSystemLoginManager> logins;
  basq::P<skyvault::CDropBoxFileSystem> fs;
};

}  // namespace dropboxtest
