// What the core tells about storage URLs: their kind and login, their normal
// form, and logins checked against a WebDAV server of our own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "CoreTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "basq/NetworkAutoMounter.h"
#include "basq/URISelector.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "strx/BackupLocations.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/SambaServer.h"

using basq::P;
using basq::String;
using coretest::json;

// Samba's client library keeps its debug log's name in process-wide talloc
// memory that every new client context replaces without freeing while
// another lives (the API and the service here each hold one). The stack ends
// in libtalloc, which has no frame pointers; nothing of ours uses talloc.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace {

Ziza::WStringMap loginMap(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Ziza::WStringMap map;
  for (const auto& [name, value] : pairs) {
    const String n = String::fromUTF8(name), v = String::fromUTF8(value);
    map.Add(n.c_str(), v.c_str());
  }
  return map;
}

json verified(const std::shared_ptr<Ziza::VerifyLoginResponse>& response) {
  return json::parse(Ziza::toJsonText(response->toJson()));
}

// Every text the log was given, in one.
std::string logText(const basq::CLogCapture& log) {
  std::string all;
  for (const basq::CLogRecord& r : log.records())
    all += r.message.toUTF8() + "\n" + (r.error ? "  " + r.error->getMessage().toUTF8() + "\n" : "");
  return all;
}

}  // namespace

// Drive Z: is mapped to a share.
struct StorageUrls : coretest::CoreMachine {
  hgwy::ApiCore core;
  StorageUrls() {
    machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\nZ=//nas/media\n");
  }
};

TEST_F(StorageUrls, EveryUrlHasItsStorageTypeAndLoginType) {
  struct Case {
    const char* url;
    const char* type;   // or the error's text
    const char* login;  // likewise
  };
  const std::string unknownDropbox = "Unknown URL type: dropbox [lwk:invalidRequestData]";
  const std::string unknownGraph = "Unknown URL type: onedrivegraph [lwk:invalidRequestData]";
  const Case cases[] = {
      {"file:///C:/Backups", "local", "noLogin"},
      {"C:\\Backups", "local", "noLogin"},
      {"\\\\nas\\share\\Backups", "local", "userAndPassword"},
      {"Z:\\Backups", "local", "userAndPassword"},
      {"dropbox://ann@/app/Backups", "dropBox", "oauth"},
      {"dropbox://ann@api.dropboxapi.com/app/Backups", unknownDropbox.c_str(), "oauth"},
      {"googledrive://ann@drive/app/Backups", "googleDrive", "oauth"},
      {"onedrive://ann@apis.live.net/Backups", "oneDriveLegacy", "oauth"},
      {"onedrivegraph://ann@graph/Backups", "oneDrivePersonal", "oauth"},
      {"onedrivegraphbusiness://ann@graph/Backups", "oneDriveBusiness", "oauth"},
      {"onedrivegraph://ann@graph.microsoft.com/Backups", unknownGraph.c_str(), "oauth"},
      {"https://sd2dav.1und1.de/Backups", "oneAndOne", "userAndPassword"},
      {"http://webdav.office.1und1.de/", "oneAndOne", "userAndPassword"},
      {"https://webdav.mc.gmx.net/b", "gmx", "userAndPassword"},
      {"http://webdav.hidrive.strato.com/b", "stratoHiDrive", "userAndPassword"},
      {"https://webdav.smartdrive.web.de/b", "webDe", "userAndPassword"},
      {"https://webdav.mediencenter.t-online.de/b", "telekom", "userAndPassword"},
      {"https://magentacloud.de/b", "telekom", "userAndPassword"},
      // Only the published hosts name a provider, not their domains.
      {"https://other.magentacloud.de/b", "webDav", "userAndPassword"},
      {"https://dav.example.org:8443/b", "webDav", "userAndPassword"},
      {"ftp://host/b", "Unknown URL type: ftp [lwk:invalidRequestData]",
       "Unknown URL type: ftp [lwk:invalidRequestData]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string type = coretest::errorText([&] { throw std::runtime_error(core.getUrlStorageType(String(c.url)).getValue()); });
    std::string login = coretest::errorText([&] { throw std::runtime_error(core.getUrlLoginType(String(c.url)).getValue()); });
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(login, c.login);
  }
}

TEST_F(StorageUrls, EveryStorageLocationIsDescribedByItsProviderAndPath) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"file:///C:/Backups", "C:\\Backups", ""},
      {"dropbox://ann@/app/Backups", "Dropbox: [App Data]/Backups", "Dropbox"},
      {"googledrive://ann@drive/root/Backups", "Google Drive: Backups", "Google Drive"},
      {"onedrive://ann@apis.live.net/Backups", "OneDrive: Backups", "OneDrive"},
      {"onedrivegraph://ann@graph/Backups", "OneDrive: Backups", "OneDrive"},
      {"OneDriveGraphBusiness://ann@graph/Backups", "OneDrive for Business: Backups", "OneDrive for Business"},
      {"https://webdav.hidrive.strato.com/b", "Strato HiDrive: b", "Strato HiDrive"},
      {"https://cloud.magentacloud.de/b", "Deutsche Telekom Mediencenter: b", "Deutsche Telekom Mediencenter"},
      {"http://webdav.hidrive.ionos.com/b", "1&1: b", "1&1"},
      // A cloud service's own interface, as a failed request names it.
      {"https://graph.microsoft.com/v1.0/me", "OneDrive: v1.0/me", "OneDrive"},
      {"https://content.dropboxapi.com/2/files", "Dropbox: 2/files", "Dropbox"},
      {"https://dav.example.org/b", "https://dav.example.org/b", ""},
      {"ftp://ann:pw@h/b", "ftp://ann@h/b", ""},
  };
  for (const auto& [url, described, provider] : cases) {
    SCOPED_TRACE(url);
    String providerOut = "unset";
    EXPECT_EQ(hgwy::describeStorageLocation(basq::CURI(String(url)), &providerOut).toUTF8(), described);
    EXPECT_EQ(providerOut.toUTF8(), provider);
  }
}

TEST_F(StorageUrls, NormalFormsRootsAndBaseFolders) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"HTTPS://Dav.Example.org/a//b/../c/", "https://dav.example.org/a/c", "https://dav.example.org/"},
      {"file:///c:/Backups/./x", "file:///C:/Backups/x", "file:///C:/"},
      {"\\\\nas\\share\\Backups", "file://nas/share/Backups", "file://nas/share/"},
  };
  for (const auto& [url, normal, root] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(core.normalizeUrl(String(url)).toUTF8(), normal);
    EXPECT_EQ(core.getUrlRoot(String(url)).toUTF8(), root);
  }
  EXPECT_EQ(core.getBackupBaseFolderRelativeUrlForAppSpecificStorage(), String(u"Backups"));
  EXPECT_EQ(core.getBackupBaseFolderRelativeUrlForGenericStorage(), String(u"Strx%20Backup/Backups"));
}

// The server starts before the machine, whose temporary folder its worker
// (nobody) could not enter.
struct WithDav {
  static strxtest::ApacheServer::Options basicLogin() {
    strxtest::ApacheServer::Options options;
    options.auth = "basic";
    return options;
  }
  strxtest::ApacheServer::Options davOptions = basicLogin();
  strxtest::ApacheServer dav{davOptions};
};
struct StorageUrlDav : WithDav, StorageUrls {};

TEST_F(StorageUrlDav, AWebDavLoginIsRightWhenTheServerAnswersAndIsNeverLogged) {
  std::filesystem::create_directories(dav.wwwFolder() + "/Backups");
  ::chmod((dav.wwwFolder() + "/Backups").c_str(), 0777);  // the server's worker is nobody
  const String there(dav.url("/Backups")), missing(dav.url("/nothing/here"));
  const Ziza::WStringMap right = loginMap({{"user", davOptions.user}, {"password", davOptions.password}});
  const Ziza::WStringMap wrong = loginMap({{"user", davOptions.user}, {"password", "not-the-Secret-9"}});

  basq::CLogCapture log;
  EXPECT_EQ(verified(core.verifyUrlLogin(there, right)), (json{{"loginOk", true}, {"userIfKnown", davOptions.user}}));
  EXPECT_EQ(verified(core.verifyUrlLogin(missing, right)), (json{{"loginOk", true}, {"userIfKnown", davOptions.user}}))
      << "a folder that is not there yet says nothing against the login";
  EXPECT_EQ(verified(core.verifyUrlLogin(there, wrong)), (json{{"loginOk", false}, {"userIfKnown", ""}}));
  EXPECT_EQ(verified(core.verifyUrlLogin(there, Ziza::WStringMap())), (json{{"loginOk", false}, {"userIfKnown", ""}}));
  EXPECT_TRUE(core.uriExists(there, right));
  EXPECT_FALSE(core.uriExists(missing, right));

  const std::string text = logText(log);
  EXPECT_NE(text.find("Checking login for '" + dav.url("/Backups") + "'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Login seems to be correct."), std::string::npos);
  EXPECT_NE(text.find("Login is incorrect."), std::string::npos);
  EXPECT_EQ(text.find(davOptions.password), std::string::npos);
  EXPECT_EQ(text.find("not-the-Secret-9"), std::string::npos);
}

// The share is checked here and by the backup service in this process,
// which reaches it on the test server's port.
struct WithSamba {
  strxtest::SambaServer samba;
};
struct StorageUrlShares : WithSamba, StorageUrls {
  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
    basq::CNetworkAutoMounter::get().setDefaultPort(samba.port());
    initCore(core, {.ipcSuffix = u"-urls", .serviceInProcess = true});
  }
  ~StorageUrlShares() override { basq::CNetworkAutoMounter::get().setDefaultPort(0); }
  Ziza::WStringMap login(const std::string& user, const std::string& password) const {
    return loginMap({{"user", user}, {"password", password}, {"port", std::to_string(samba.port())}});
  }
};

TEST_F(StorageUrlShares, AShareLoginIsRightOnlyWhenTheServiceGetsInToo) {
  // The share client's libraries (Heimdal's among them) keep thread-local
  // data that LeakSanitizer misreads at exit, in the current builds of them,
  // when the main thread touched it: the logins run on a thread that ends
  // with the test.
  std::thread([this] {
    const String share(u"\\\\127.0.0.1\\share\\Backups");
    const std::string right = strxtest::SambaServer::password();
    std::filesystem::create_directories(samba.shareFolder() + "/Backups");
    // The second user is the machine's "backup": it must reach the folder.
    for (const std::filesystem::path& folder : {std::filesystem::path(samba.shareFolder()).parent_path(),
                                                std::filesystem::path(samba.shareFolder())})
      ::chmod(folder.c_str(), 0755);
    ::chmod((samba.shareFolder() + "/Backups").c_str(), 0777);
    ASSERT_TRUE(samba.addUser("backup", "Other-Secret-8"));
    basq::CLogCapture log;
    EXPECT_EQ(verified(core.verifyUrlLogin(share, login("root", right)))["loginOk"], true) << logText(log);
    EXPECT_EQ(verified(core.verifyUrlLogin(share, login("root", "wrong-Secret-7"))),
              (json{{"loginOk", false}, {"userIfKnown", ""}}));
    {
      // The service holds the server with root's login, as Windows would for
      // the whole session: it cannot check another user's.
      P<basq::CFileSystemLoginManager> held(new basq::CFileSystemLoginManager());
      const basq::CURI root(basq::TPathImpl<basq::CWindowsPathTraits>(u"\\\\127.0.0.1\\share"), false);
      held->setLoginInfo(basq::CURISelector::fromURI(root, false),
                         basq::CProps{{u"user", u"root"}, {u"password", String(right)}});
      P<basq::IBase> mount = basq::CNetworkAutoMounter::get().mount(root, held.get());
      EXPECT_EQ(verified(core.verifyUrlLogin(share, login("backup", "Other-Secret-8"))),
                (json{{"loginOk", false}, {"userIfKnown", ""}}));
    }
    const std::string text = logText(log);
    EXPECT_NE(text.find("Checking login for 'file://127.0.0.1/share/Backups'. User: 'root', password is not empty"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("URI is a file network URI => also checking login information via daemon."), std::string::npos);
    EXPECT_NE(text.find("Login is OK according to daemon."), std::string::npos);
    EXPECT_NE(text.find("Daemon could not check the login because there was a login conflict. Assuming that login is "
                        "incorrect."),
              std::string::npos)
        << text;
    for (const std::string& password : {right, std::string("wrong-Secret-7"), std::string("Other-Secret-8")})
      EXPECT_EQ(text.find(password), std::string::npos) << password;
  }).join();
}
