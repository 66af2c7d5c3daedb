// What the interface asks about a storage URL before a plan keeps it.

#include <algorithm>

#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/StorageHosts.h"
#include "strx/AppConfig.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupDaemonControllerBase.h"
#include "strx/BackupLocations.h"
#include "strx/StorageProviders.h"
#include "wirekit/NetCheckLogin.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

bool isOneOf(const String& host, const std::vector<String>& hosts) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

[[noreturn]] void throwUnknownUrlType(const CURI& uri) {
  throw ApiCoreError::invalidRequestData("Unknown URL type: " + uri.getScheme().toUTF8());
}

// The providers that publish WebDAV servers are told by the server's host.
Ziza::StorageTypeId webDavStorageType(const String& host, const StorageHosts& hosts) {
  if (isOneOf(host, hosts.oneAndOne)) return Ziza::StorageTypeId::OneAndOne();
  if (isOneOf(host, hosts.gmx)) return Ziza::StorageTypeId::Gmx();
  if (isOneOf(host, hosts.stratoHiDrive)) return Ziza::StorageTypeId::StratoHiDrive();
  if (isOneOf(host, hosts.webDe)) return Ziza::StorageTypeId::WebDe();
  if (isOneOf(host, hosts.telekom)) return Ziza::StorageTypeId::Telekom();
  return Ziza::StorageTypeId::WebDav();
}

// A storage file system that reaches the URL with the caller's logins.
P<basq::IFileSystem> storageFileSystem(const CURI& uri, const Ziza::WStringMap& logins) {
  return makeStorageFileSystem(makeLoginManagerFromLoginMap(uri, logins).get());
}

struct BackupStorageCheck {
  P<strx::CFileSystemBackupLocation> location;
  P<basq::IFileSystem> fileSystem;
  basq::CTempFolder workFolder;

  BackupStorageCheck(const CURI& storageUri, const Ziza::WStringMap& logins)
      : location(makeFileSystemBackupLocation(storageUri, false)),
        fileSystem(storageFileSystem(storageUri, logins)),
        workFolder(basq::CSystemPaths::getTempFolder(true), String()) {}
};

// Whether the backup service, which may run as another account, gets into
// the share with this login too.
bool serviceAcceptsShareLogin(strx::IBackupDaemonController& service, const CURI& uri, const String& user,
                              const String& password) {
  basq::logInfo("URI is a file network URI => also checking login information via daemon.");
  const wirekit::WinNetCheckLoginResult result =
      service.startAsyncCheckLogin(uri.toFilePath(), user, password)->waitAndReturnResult();
  basq::logInfo("Daemon login check result: " + wirekit::winNetCheckLoginResultToString(result) + ".");
  if (result == wirekit::winNetCheckLoginOK) {
    basq::logInfo("Login is OK according to daemon.");
    return true;
  }
  if (result == wirekit::winNetCheckLoginCredentialConflict)
    basq::logWarning(
        "Daemon could not check the login because there was a login conflict. Assuming that login is incorrect.");
  else
    basq::logWarning("Daemon reported that login is incorrect.");
  return false;
}

}  // namespace

Ziza::StorageTypeId ApiCore::getUrlStorageType(const String& url) {
  return withConnectionErrors([&] {
    const CURI uri(url);
    const strx::StorageScheme* scheme = strx::findStorageScheme(uri.getScheme());
    if (!scheme) throwUnknownUrlType(uri);
    const String& host = uri.getHost();
    const StorageHosts hosts = storageHostsOfConfiguration();
    using K = strx::StorageKind;
    switch (scheme->kind) {
      case K::local: return Ziza::StorageTypeId::Local();
      case K::webDAV: return webDavStorageType(host, hosts);
      case K::dropBox:
        if (host == hosts.dropBoxUrlHost) return Ziza::StorageTypeId::DropBox();
        break;
      case K::googleDrive:
        if (host == hosts.googleDriveUrlHost) return Ziza::StorageTypeId::GoogleDrive();
        break;
      case K::oneDriveLegacy:
        if (host == hosts.oneDriveLegacyUrlHost) return Ziza::StorageTypeId::OneDriveLegacy();
        break;
      case K::oneDrivePersonal:
        if (host == hosts.oneDriveGraphUrlHost) return Ziza::StorageTypeId::OneDrivePersonal();
        break;
      case K::oneDriveBusiness:
        if (host == hosts.oneDriveGraphUrlHost) return Ziza::StorageTypeId::OneDriveBusiness();
        break;
    }
    // A cloud storage's URL carries the service's own host, no other.
    throwUnknownUrlType(uri);
  });
}

Ziza::LoginTypeId ApiCore::getUrlLoginType(const String& url) {
  return withConnectionErrors([&] {
    const CURI uri(url);
    const strx::StorageProvider* provider = strx::findStorageProvider(uri.getScheme());
    if (!provider) throwUnknownUrlType(uri);
    // A mapped network drive is its share.
    switch (strx::storageLoginOf(*provider, provider->local ? toHostBasedUri(uri) : uri)) {
      case strx::StorageLogin::none: return Ziza::LoginTypeId::NoLogin();
      case strx::StorageLogin::userAndPassword: return Ziza::LoginTypeId::UserAndPassword();
      case strx::StorageLogin::signIn: return Ziza::LoginTypeId::Oauth();
    }
    throwUnknownUrlType(uri);
  });
}

String ApiCore::getUrlRoot(const String& url) {
  return withConnectionErrors([&] { return CURI(url).toNormalized().getRoot().toString(false); });
}

String ApiCore::normalizeUrl(const String& url) {
  return withConnectionErrors([&] { return CURI(url).toNormalized().toString(false); });
}

bool ApiCore::uriExists(const String& url, const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    const CURI uri(url);
    return storageFileSystem(uri, logins)->pathExists(uri);
  });
}

std::shared_ptr<Ziza::VerifyLoginResponse> ApiCore::verifyUrlLogin(const String& url, const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    const CURI uri(url);
    String user, password;
    for (const auto& [name, value] : logins) {
      if (name == u"user") user = value;
      if (name == u"password") password = value;
    }
    P<basq::IFileSystem> fileSystem = storageFileSystem(uri, logins);
    // The URL in its display form: a login written into it stays out of the log.
    if (uri.isFileURI())
      basq::logInfo("Checking login for '" + uri.toString(true) + "'. User: '" + user + "', password is " +
                    (password.isEmpty() ? "empty" : "not empty"));
    else
      basq::logInfo("Checking login for '" + uri.toString(true) + "'");

    bool ok = false;
    try {
      fileSystem->pathExists(uri);
      basq::logInfo("Login seems to be correct.");
      ok = true;
    } catch (const basq::CFileSystemError& e) {
      // A provider that is down says nothing about the login.
      if (e.getProblem() == basq::CFileSystemError::deviceLost) throw;
      basq::logInfo(e, "Login is incorrect.");
    }
    if (ok && uri.isFileURI() && !uri.getHost().isEmpty())
      ok = serviceAcceptsShareLogin(*m_serviceController, uri, user, password);

    String userIfKnown;
    if (ok) {
      try {
        userIfKnown = fileSystem->getAccountOrUserNameUsedForAccess(uri);
      } catch (const std::exception&) {
        // Not every storage can tell; the login still works.
      }
    }
    auto response = std::make_shared<Ziza::VerifyLoginResponse>();
    response->setLoginOk(ok);
    response->setUserIfKnown(userIfKnown.toUTF8());
    response->setKnownToBeNotNull(true);
    return response;
  });
}

bool ApiCore::isBackupStorageEncrypted(const CURI& storageUri, const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    BackupStorageCheck check(storageUri, logins);
    return strx::getLocationsPasswordRequirements(check.fileSystem.get(), check.location.get(),
                                                  check.workFolder.getPath()) == strx::passwordRequired;
  });
}

bool ApiCore::checkBackupStorageEncryptionPassword(const CURI& storageUri, const Ziza::WStringMap& logins,
                                                   const String& password) {
  return withConnectionErrors([&] {
    BackupStorageCheck check(storageUri, logins);
    return strx::isPasswordCorrect(check.fileSystem.get(), check.location.get(), check.workFolder.getPath(), password);
  });
}

String ApiCore::getBackupBaseFolderRelativeUrlForAppSpecificStorage() {
  return withConnectionErrors([] { return strx::CAppConfig::get()->getAppDataBackupBaseFolderRelativeURI().toString(false); });
}

String ApiCore::getBackupBaseFolderRelativeUrlForGenericStorage() {
  return withConnectionErrors(
      [] { return strx::CAppConfig::get()->getGenericStorageBackupBaseFolderRelativeURI().toString(false); });
}

}  // namespace hgwy
