/*
 * Runs the provider lookup functions against one table of expectations, a row per URL scheme, and
 * compares the login, the URL check, the shown URL, the limit on parallel work and the created
 * file system with the row. A scheme is followed from its name to its provider, then to the
 * provider's own factory and to the hub that serves it once its enable key is set. Further tests
 * cover a network share, the host lists read from settings, and a scheme without a provider. Tests
 * that need settings start from a config object of their own and change it only through
 * setValueNonPersistent.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "basq/LocalFileSystem.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/WebDAVFileSystem.h"
#include "strx/AppConfig.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageProviders.h"

using basq::CURI;
using basq::String;
using strx::StorageKind;
using strx::StorageLogin;

namespace {

// Returned by value, so an enable key set for one row is not seen by the next; only the folder is
// common to all callers.
strx::CAppConfig freshProviderConfig() { return strx::CAppConfig(strx::CAppConfig::getDefaultConfigFolder()); }

// A plain function per type, so that a table row can hold a pointer to it. A null fs gives false,
// because dynamic_cast of null is null, and an object of a class derived from T passes too.
template <class T>
bool isA(basq::IFileSystem* fs) {
  return dynamic_cast<T*>(fs) != nullptr;
}

struct Row {
  const char* scheme;
  StorageKind kind;
  const char* name;  // as users see it
  StorageLogin login;
  // "" stands for a provider whose signInService is null.
  const char* signInService;
  bool clear;           // a login would travel unencrypted
  // 10 means that the scheme sets no limit below ten; Dropbox's 2 is a real cap.
  int atOnceOfTen;      // operationsAtOnce(url, 10)
  const char* good;     // a storage folder's URL
  const char* checked;  // ... as the provider keeps it
  const char* bad;      // a URL that names no storage folder, "" for none
  // Searched for inside the message, so a row may give just a part of it, as the OneDrive rows do.
  const char* says;     // ... and why
  const char* withLogin;
  const char* shown;  // withLogin as messages show it
  bool (*isOfKind)(basq::IFileSystem*);
};

// A scheme added to the provider table needs a row here, or the comparison of the two scheme sets
// fails. http and https share a provider kind but differ in clear, and the two kinds shown as
// "OneDrive" are told apart only by scheme and kind.
const Row kRows[] = {
    {"file", StorageKind::local, "Local drive or network drive", StorageLogin::none, "", false, 10, "file:///C:/b/s", "file:///C:/b/s", "", "", "file:///C:/b/s",
     "C:\\b\\s", isA<basq::CFileSystem>},
    {"dropbox", StorageKind::dropBox, "Dropbox", StorageLogin::signIn, "dropbox", false, 2, "dropbox://ann@/app/s", "dropbox://ann@/app/s",
     "dropbox://ann@/app", "must name a folder below the account's root folder, as dropbox://ACCOUNT@/app/FOLDER",
     "dropbox://ann:pw@/app/s", "dropbox://ann@/app/s", isA<skyvault::CDropBoxFileSystem>},
    {"googledrive", StorageKind::googleDrive, "Google Drive", StorageLogin::signIn, "google", false, 10, "googledrive://ann@drive/app/s",
     "googledrive://ann@drive/app/s", "googledrive://ann@drive/app/s/",
     "must name a folder below the account's root folder, as googledrive://ACCOUNT@drive/app/FOLDER",
     "googledrive://ann:pw@drive/app/s", "googledrive://ann@drive/app/s", isA<skyvault::CGoogleDriveFileSystem>},
    {"onedrive", StorageKind::oneDriveLegacy, "OneDrive", StorageLogin::signIn, "onedrive", false, 10, "onedrive://ann@graph/a/s", "onedrive://ann@graph/a/s",
     "onedrive://ann@graph/", "as onedrive://ACCOUNT@graph/FOLDER/FOLDER", "onedrive://ann:pw@graph/a/s",
     "onedrive://ann@graph/a/s", isA<skyvault::COneDriveFileSystem>},
    {"onedrivegraph", StorageKind::oneDrivePersonal, "OneDrive", StorageLogin::signIn, "onedrivegraph", false, 10, "onedrivegraph://ann@graph/a/s",
     "onedrivegraph://ann@graph/a/s", "onedrivegraph://ann@graph/a",
     "as onedrivegraph://ACCOUNT@graph/FOLDER/FOLDER", "onedrivegraph://ann:pw@graph/a/s",
     "onedrivegraph://ann@graph/a/s", isA<skyvault::COneDriveFileSystem>},
    {"onedrivegraphbusiness", StorageKind::oneDriveBusiness, "OneDrive for Business", StorageLogin::signIn, "onedrivegraph", false, 10,
     "onedrivegraphbusiness://ann@graph/a/s", "onedrivegraphbusiness://ann@graph/a/s",
     "onedrivegraphbusiness://ann@graph/a", "as onedrivegraphbusiness://ACCOUNT@graph/FOLDER/FOLDER",
     "onedrivegraphbusiness://ann:pw@graph/a/s", "onedrivegraphbusiness://ann@graph/a/s",
     isA<skyvault::COneDriveFileSystem>},
    {"http", StorageKind::webDAV, "WebDAV Server", StorageLogin::userAndPassword, "", true, 10, "http://dav.example:8080/b/s/", "http://dav.example:8080/b/s",
     "http:///b/s", "names no server", "http://ann:pw@dav.example/b/s", "http://dav.example/b/s",
     isA<skyvault::CWebDAVFileSystem>},
    {"https", StorageKind::webDAV, "WebDAV Server", StorageLogin::userAndPassword, "", false, 10, "https://dav.example/s", "https://dav.example/s",
     "https:///s", "names no server", "https://ann@dav.example/s", "https://dav.example/s",
     isA<skyvault::CWebDAVFileSystem>},
};

// Every scheme the table serves: how it is logged in to, its URL checked
// and shown, its enable key and the file system the hub makes for it.
TEST(StorageProviders, EverySchemeParsesShowsAndIsServedByItsProvider) {
  // Compared as sets, so a scheme missing on either side fails, while the order of the tables does
  // not matter.
  std::set<std::string> listed;
  for (const strx::StorageProvider& p : strx::storageProviders())
    for (const strx::StorageScheme& s : p.schemes) listed.insert(s.scheme);
  std::set<std::string> tested;
  for (const Row& row : kRows) tested.insert(row.scheme);
  EXPECT_EQ(listed, tested);

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.scheme);
    // Looked up in upper case here and as written below; both must give the same address, so case
    // is ignored and the table's own entry is returned.
    const strx::StorageProvider* provider = strx::findStorageProvider(String(row.scheme).toUpper());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider, strx::findStorageProvider(row.scheme));
    EXPECT_EQ(provider->login, row.login);
    // Local means that the provider itself asks for no login. A single URL of it may still need
    // one, as the network share test shows.
    EXPECT_EQ(provider->local, row.login == StorageLogin::none);
    // Null is mapped first, since a std::string must not be built from a null pointer.
    EXPECT_EQ(std::string(provider->signInService ? provider->signInService : ""), row.signInService);
    const strx::StorageScheme* scheme = strx::findStorageScheme(String(row.scheme).toUpper());
    ASSERT_NE(scheme, nullptr);
    EXPECT_EQ(scheme->scheme, std::string(row.scheme));
    EXPECT_EQ(scheme->kind, row.kind);
    EXPECT_EQ(std::string(scheme->name), row.name);
    EXPECT_EQ(std::string(strx::storageKindName(row.kind)), row.name);

    CURI good(String(row.good));
    EXPECT_EQ(strx::storageLoginOf(*provider, good), row.login);
    EXPECT_EQ(strx::operationsAtOnce(good, 10), row.atOnceOfTen);
    // The cap only lowers what is asked for: Dropbox turns 10 into 2 but leaves 1 alone.
    EXPECT_EQ(strx::operationsAtOnce(good, 1), 1);
    EXPECT_EQ(strx::loginTravelsInClear(good), row.clear);
    EXPECT_EQ(provider->checkFolderURL(*provider, good).toUTF8(), "");
    EXPECT_EQ(good.toString(false).toUTF8(), row.checked);
    if (*row.bad) {
      CURI bad(String(row.bad));
      EXPECT_NE(provider->checkFolderURL(*provider, bad).toUTF8().find(row.says), std::string::npos)
          << provider->checkFolderURL(*provider, bad).toUTF8();
    }
    // Cloud URLs keep the account and lose the password, web URLs lose the whole login, and a file
    // URL becomes a Windows path.
    EXPECT_EQ(strx::shownStorageURL(CURI(String(row.withLogin))).toUTF8(), row.shown);

    // The provider's own factory, and the hub's once the key enables it.
    EXPECT_TRUE(row.isOfKind(provider->create(strx::storageSettingsOf(freshProviderConfig())).get()));
    strx::CAppConfig config = freshProviderConfig();
    config.setValueNonPersistent(strx::storageSchemeEnableKey(row.scheme), "0");
    // Builds a new hub at each call and reads config by reference, so it follows the key's current
    // value. The local reference to the hub ends with the call.
    auto served = [&] {
      basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
      return dynamic_cast<basq::CFileSystemHub*>(fs.get())->getFileSystem(row.scheme);
    };
    // With the key at "0" the local provider is still enabled and served; the other ones are not.
    EXPECT_EQ(strx::isStorageSchemeEnabled(config, row.scheme), provider->local);
    EXPECT_EQ(served() != nullptr, provider->local);
    config.setValueNonPersistent(strx::storageSchemeEnableKey(row.scheme), "1");
    EXPECT_TRUE(strx::isStorageSchemeEnabled(config, row.scheme));
    basq::P<basq::IFileSystem> fs = served();
    ASSERT_TRUE(fs);
    EXPECT_TRUE(row.isOfKind(fs.get()));
  }
  // The host is set on the class, not on an object, so one set while the rows ran would carry over
  // to later tests in this process.
  skyvault::COneDriveFileSystem::setGraphHost(String());
}

// The scheme is the same "file" whose row expects no login; the server name "nas" in the URL
// changes the answer, so callers must ask with the URL and not rely on the provider's login field.
TEST(StorageProviders, ANetworkShareTakesAUserAndPassword) {
  const CURI share(String("file://nas/share/b"));
  EXPECT_EQ(strx::storageLoginOf(*strx::findStorageProvider(share.getScheme()), share), StorageLogin::userAndPassword);
}

// The hosts come from the settings the providers' file systems are made
// from: a list in any case, with ports and blanks, gives its bare hosts; an
// empty cloud host is the one the file system uses by itself.
TEST(StorageProviders, TheHostsAreThoseOfTheSettingsTheFileSystemsUse) {
  strx::CAppConfig config = freshProviderConfig();
  // Split at the commas, the blank middle entry is dropped, and the first one loses its blank, its
  // port and its capitals, which leaves two hosts.
  config.setValueNonPersistent("webdav.hosts.gmx", " WebDAV.One.Example:443, ,two.example");
  config.setValueNonPersistent("webdav.domain.telekomCloud", ".Cloud.Example");
  config.setValueNonPersistent("dropbox.apiHost", "api.box.example:8443");
  config.setValueNonPersistent("googleDrive.apiHost", "");
  config.setValueNonPersistent("oneDrive.graphHost", "Graph.Example");
  const strx::StorageHosts hosts = strx::storageHostsOf(config);
  EXPECT_EQ(hosts.gmx, (std::vector<String>{"webdav.one.example", "two.example"}));
  EXPECT_EQ(hosts.telekomCloudDomain.toUTF8(), ".cloud.example");
  // A domain is derived from the API host: "api.box.example:8443" loses its port and its first
  // label, and the leading dot stays.
  EXPECT_EQ(hosts.dropBoxAPIDomain.toUTF8(), ".box.example");
  EXPECT_EQ(hosts.googleAPIsHost, skyvault::CGoogleDriveFileSystem::getDefaultAPIHost());
  EXPECT_EQ(hosts.graphHost.toUTF8(), "graph.example");

  EXPECT_TRUE(strx::StorageHosts::isOneOf("TWO.example", hosts.gmx));
  EXPECT_FALSE(strx::StorageHosts::isOneOf("three.example", hosts.gmx));
  // The domain is ".cloud.example", yet the bare "cloud.example" matches as well as hosts below
  // it.
  for (const char* host : {"cloud.example", "a.cloud.example", "A.CLOUD.example"})
    EXPECT_TRUE(strx::StorageHosts::endsWithDomain(host, hosts.telekomCloudDomain)) << host;
  // The first has the right ending but no dot before "cloud", the second has the domain in the
  // middle.
  for (const char* host : {"xcloud.example", "cloud.example.org"})
    EXPECT_FALSE(strx::StorageHosts::endsWithDomain(host, hosts.telekomCloudDomain)) << host;
  // An empty domain matches no host, although every string ends with an empty one.
  EXPECT_FALSE(strx::StorageHosts::endsWithDomain("cloud.example", String()));
}

TEST(StorageProviders, AnUnknownSchemeHasNoProviderAndIsNeverServed) {
  strx::CAppConfig config = freshProviderConfig();
  // The key is switched on so that the refusals below come from the missing provider and not from
  // the key.
  config.setValueNonPersistent(strx::storageSchemeEnableKey("ftp"), "1");
  // The key is built in lower case, so both spellings of a scheme share one setting.
  EXPECT_EQ(strx::storageSchemeEnableKey("FTP").toUTF8(), "backupLocationURIScheme.ftp");
  EXPECT_EQ(strx::findStorageProvider("ftp"), nullptr);
  EXPECT_EQ(strx::findStorageScheme("ftp"), nullptr);
  EXPECT_FALSE(strx::isStorageSchemeEnabled(config, "ftp"));
  // Without a provider there is no cap, and the number asked for comes back.
  EXPECT_EQ(strx::operationsAtOnce(CURI(String("ftp://h/a")), 7), 7);
  EXPECT_FALSE(strx::loginTravelsInClear(CURI(String("ftp://h/a"))));
  // The password is left out even where no provider is known.
  EXPECT_EQ(strx::shownStorageURL(CURI(String("ftp://ann:pw@h/a"))).toUTF8(), "ftp://ann@h/a");
  basq::P<basq::IFileSystem> fs = strx::createFileSystemForBackup(config);
  EXPECT_FALSE(dynamic_cast<basq::CFileSystemHub*>(fs.get())->getFileSystem("ftp"));
}

}  // namespace
