#pragma once
// The strict Drive server of ours (servers/drive_server.py), and a Google
// Drive file system signed in to it with a live token. API requests
// go to 127.0.0.1, downloads to "localhost" (the same server under another
// host name, as the service's downloads come from other hosts).

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../requests/tests/CloudTestServer.h"
#include "basq/FileSystemLogin.h"
#include "basq/Stream.h"
#include "netloom/NetRequest.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/RequestRateLimiter.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

namespace gdrivetest {

class DriveServer : public skyvaulttest::CloudTestServer {
 public:
  explicit DriveServer(const std::string& downloadHost = "localhost")
      : CloudTestServer("googledrive/tests/servers/drive_server.py", downloadHost) {}

  basq::String apiHost(const std::string& name = "127.0.0.1") const {
    return basq::String(name + ":" + std::to_string(port));
  }
  // A new object behind the file system's back; its ID.
  std::string create(const std::string& parent, const std::string& title, bool folder,
                     const std::string& content = "") const {
    Json::Value v;
    Json::Reader().parse(control("/_control/create?parent=" + parent + "&title=" + escape(title) +
                                     (folder ? "&folder=1" : ""),
                                 content),
                         v);
    return v["id"].asString();
  }
};

// A signed-in file system over a server; the user "ann".
struct SignedInDrive {
  // The server names downloadHost in its download URLs; the file system
  // sends API requests to apiHostName and trusts "localhost" for downloads.
  explicit SignedInDrive(const std::string& downloadHost = "localhost", const std::string& apiHostName = "127.0.0.1")
      : server(downloadHost) {
    server.control("/_control/token?add=" + token + "&refresh=" + refresh);
    logins->setLoginInfo(basq::CURISelector::fromURI(basq::CURI("googledrive://ann@drive/"), true),
                         basq::CProps{{"accessToken", basq::String(token)}, {"refreshToken", basq::String(refresh)}});
    fs = new skyvault::CGoogleDriveFileSystem(new skyvault::CRequestRecycler(10),
                                              basq::CURI(basq::String(server.base() + "/oauth")), "test-app",
                                              server.apiHost(apiHostName), "localhost");
    fs->setLoginManager(logins);
    // Every test starts with a limiter of its own for the server's host.
    skyvault::CRequestRateLimiterManager::get()->clearAllLimiters();
  }
  static basq::CURI uri(const std::string& path) { return basq::CURI(basq::String::fromUTF8("googledrive://ann@drive" + path)); }

  std::string token = "at-first";
  std::string refresh = "rt-first";
  DriveServer server;
  basq::P<basq::CFileSystemLoginManager> logins = new basq::CFileSystemLoginManager();
  basq::P<skyvault::CGoogleDriveFileSystem> fs;
};

// The ID of the (first) object of that title on the server.
inline std::string idOf(const SignedInDrive& d, const std::string& title) {
  Json::Value tree = d.server.tree();
  for (const std::string& id : tree.getMemberNames())
    if (tree[id]["title"].asString() == title) return id;
  return "";
}

using skyvaulttest::count;

// A background store of the bytes, waited for; its error thrown.
inline void storeBytes(SignedInDrive& d, const std::string& path, const std::string& bytes, bool overwrite = false) {
  basq::P<basq::TBuffer<unsigned char>> b = new basq::TBuffer<unsigned char>();
  b->append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  basq::P<basq::IBackgroundOp> op = d.fs->backgroundStore(SignedInDrive::uri(path), int64_t(bytes.size()),
                                                          new basq::CBufferStream(b), overwrite, nullptr);
  ASSERT_TRUE(op->waitFinished(60000));
  op->throwErrorIfFailed();
}

inline std::string readAll(SignedInDrive& d, const std::string& path) {
  basq::P<basq::IIOStream> s =
      d.fs->createStream(SignedInDrive::uri(path), basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  std::string out(static_cast<size_t>(s->getLength()), '\0');
  if (!out.empty()) s->read(out.data(), int64_t(out.size()));
  return out;
}

// The names of a listing, in its order.
inline std::vector<std::string> names(SignedInDrive& d, const std::string& path) {
  std::vector<std::string> out;
  basq::P<basq::IFolderContentsIterator> it = d.fs->getFolderContents(SignedInDrive::uri(path));
  while (it->nextItem()) out.push_back(it->getItemName().toUTF8());
  return out;
}

}  // namespace gdrivetest
