#pragma once
// The strict Graph server of ours (servers/graph_server.py), and a OneDrive
// file system signed in to it with a live token. Graph requests go
// to 127.0.0.1; upload sessions and copy monitors are on "localhost" (the
// same server under another host name, as the service has them elsewhere).

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../requests/tests/CloudTestServer.h"
#include "basq/Buffer.h"
#include "basq/FileSystemLogin.h"
#include "basq/Stream.h"
#include "netloom/NetRequest.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/RequestRateLimiter.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace onedrivetest {

class GraphServer : public skyvaulttest::CloudTestServer {
 public:
  GraphServer() : CloudTestServer("onedrive/tests/servers/graph_server.py", "localhost") {
    std::istringstream ports(firstLine());
    int first = 0;
    ports >> first >> proxyPort;
  }

  // The OAuth proxy of ours beside it: it mints tokens and rotates refresh
  // tokens (its "/_control?uses=N" lets tokens live N requests).
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(proxyPort) + "/oauth"; }
  basq::String graphHost() const { return basq::String("127.0.0.1:" + std::to_string(port)); }

  std::string control(const std::string& pathAndQuery, const std::string& body = "") const {
    return CloudTestServer::control(pathAndQuery, body.empty() ? std::string("x") : body);
  }
  void proxyControl(const std::string& query) const {
    basq::P<netloom::CNetRequest> r = new netloom::CNetRequest();
    r->setURL(basq::String(proxy() + "/_control?" + query));
    r->setHTTPMethod("POST");
    r->setSendDataAsUTF8("x");
    r->perform();
  }
  void fail(const std::string& query) const { control("/_control/fail?" + query); }
  void set(const std::string& query) const { control("/_control/set?" + query); }
  Json::Value itemAt(const std::string& path) const {
    Json::Value t = tree();
    for (const std::string& id : t.getMemberNames())
      if (t[id]["path"].asString() == path) return t[id];
    return Json::Value();
  }
  // A new item behind the file system's back; its ID.
  std::string create(const std::string& parentID, const std::string& name, bool folder,
                     const std::string& content = "") const {
    Json::Value v;
    Json::Reader().parse(control("/_control/create?parent=" + parentID + "&name=" + escape(name) +
                                     (folder ? "&folder=1" : ""),
                                 content),
                         v);
    return v["id"].asString();
  }
  // Folders along the path, made behind the file system's back; the last ID.
  std::string mkdirs(const std::string& path) const {
    std::string parent = "ROOT0001", at;
    std::istringstream in(path);
    std::string name;
    while (std::getline(in, name, '/')) {
      if (name.empty()) continue;
      at += "/" + name;
      Json::Value existing = itemAt(at);
      parent = existing.isNull() ? create(parent, name, true) : existing["id"].asString();
    }
    return parent;
  }

  int proxyPort = 0;
};

// A file system signed in to a server of its own; the user "ann".
struct SignedInOneDrive {
  SignedInOneDrive() {
    server.control("/_control/token?add=" + token + "&refresh=" + refresh);
    logins->setLoginInfo(basq::CURISelector::fromURI(basq::CURI("onedrivegraph://ann@graph/"), true),
                         basq::CProps{{"accessToken", basq::String(token)}, {"refreshToken", basq::String(refresh)}});
    skyvault::COneDriveFileSystem::setGraphHost(server.graphHost());
    fs = new skyvault::COneDriveFileSystem(new skyvault::CRequestRecycler(10),
                                           basq::CURI(basq::String(server.base() + "/oauth")), "test-app", true,
                                           "Strx Vendor", "Strx Backup", "1.2.3");
    fs->setLoginManager(logins);
    skyvault::CRequestRateLimiterManager::get()->clearAllLimiters();
  }
  ~SignedInOneDrive() { skyvault::COneDriveFileSystem::setGraphHost(basq::String()); }
  static basq::CURI uri(const std::string& path) {
    return basq::CURI(basq::String::fromUTF8("onedrivegraph://ann@graph" + path));
  }

  std::string token = "at-first";
  std::string refresh = "rt-first";
  GraphServer server;
  basq::P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
  basq::P<skyvault::COneDriveFileSystem> fs;
};

using skyvaulttest::count;

inline basq::P<basq::IBackgroundOp> startStore(SignedInOneDrive& d, const std::string& path, const std::string& bytes,
                                               bool overwrite) {
  basq::P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
  b->append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d.fs->backgroundStore(SignedInOneDrive::uri(path), int64_t(bytes.size()), new basq::CBufferStream(b),
                               overwrite, nullptr);
}

// A background store of the bytes, waited for; its error thrown.
inline void storeBytes(SignedInOneDrive& d, const std::string& path, const std::string& bytes, bool overwrite = false) {
  basq::P<basq::IBackgroundOp> op = startStore(d, path, bytes, overwrite);
  ASSERT_TRUE(op->waitFinished(120000));
  op->throwErrorIfFailed();
}

inline std::string readAll(SignedInOneDrive& d, const std::string& path) {
  basq::P<basq::IIOStream> s =
      d.fs->createStream(SignedInOneDrive::uri(path), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  std::string out(static_cast<size_t>(s->getLength()), '\0');
  if (!out.empty()) s->read(out.data(), int64_t(out.size()));
  return out;
}

inline std::vector<std::string> names(SignedInOneDrive& d, const std::string& path) {
  std::vector<std::string> out;
  basq::P<basq::IFolderContentsIterator> it = d.fs->getFolderContents(SignedInOneDrive::uri(path));
  while (it->nextItem()) out.push_back(it->getItemName().toUTF8());
  return out;
}

inline basq::CFileSystemError::Problem problemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CFileSystemError& e) {
    return e.getProblem();
  } catch (const basq::CError& e) {
    ADD_FAILURE() << "not a file-system error: " << e.toString().toUTF8();
    return basq::CFileSystemError::unspecified;
  }
  ADD_FAILURE() << "no error";
  return basq::CFileSystemError::unspecified;
}

// The text of an error and its causes.
inline std::string chainOf(const basq::CError& e) {
  std::string out;
  for (const basq::CError* c = &e; c; c = c->getCause().get()) out += c->getMessage().toUTF8() + " | ";
  return out;
}

inline std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace onedrivetest
