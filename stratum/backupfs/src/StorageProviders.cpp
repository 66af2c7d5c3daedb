/*
 * Holds the table of storage providers and answers questions about a storage URL or scheme from
 * it. Each entry names its schemes and kind of login, and carries functions that check a folder,
 * format a URL for display and create the file system. Lookups lower the scheme, find the entry
 * and read its fields, so a new provider mostly means a new entry here. The settings those create
 * functions need, and the host lists used to recognize services, are read from the application
 * configuration.
 */
#include "strx/StorageProviders.h"

#include <algorithm>

#include "basq/LocalFileSystem.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/WebDAVFileSystem.h"
#include "strx/AppConfig.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// Each cloud file system but Dropbox's pools its idle requests, ten at most.
constexpr int kIdleRequests = 10;

// The folder checks share one signature: an empty result accepts the location, any other text says
// what is wrong with it. The URL is not const, so that a check can also tidy it.
String anyFolder(const StorageProvider&, CURI&) { return String(); }

// A cloud account's root holds the locations: the storage is a folder
// below one.
String accountFolder(const StorageProvider& provider, CURI& url) {
  // The path needs a second slash with something after it: /app/FOLDER passes, while /app and
  // /app/ are refused.
  const String path = url.getPath();
  if (path.startsWith("/") && path.find(u'/', 1) != String::npos && !path.endsWith("/")) return String();
  return "must name a folder below the account's root folder, as " + url.getScheme().toLower() + "://" +
         provider.folderForm;
}

String serverFolder(const StorageProvider&, CURI& url) {
  if (url.getHost().isEmpty()) return "names no server";
  const String path = url.getPath();
  // Drops one trailing slash, so /dav/ becomes /dav. The length test keeps a lone / from becoming
  // an empty path.
  if (path.length() > 1 && path.endsWith("/")) url.setPath(path.substr(0, path.length() - 1));
  return String();
}

String shownAsPath(const CURI& url) { return url.toFilePath().toString(); }
String shownWithoutPassword(const CURI& url) { return url.toString(true); }
String shownWithoutLogin(const CURI& url) {
  // Works on a copy, because the caller's URL still needs its login to connect.
  CURI shown = url;
  shown.setUserName(String()).clearUserAuthInfo();
  return shown.toString(true);
}

P<basq::IFileSystem> localFileSystem(const StorageSettings&) { return new basq::CFileSystem(); }

P<basq::IFileSystem> dropBoxFileSystem(const StorageSettings& s) {
  P<skyvault::CDropBoxFileSystem> fs(new skyvault::CDropBoxFileSystem(s.oauthProxyBaseURI, s.oauthAppID));
  fs->setServiceHosts(s.dropBoxAPIHost, s.dropBoxContentHost);
  return fs.get();
}

P<basq::IFileSystem> googleDriveFileSystem(const StorageSettings& s) {
  return new skyvault::CGoogleDriveFileSystem(new skyvault::CRequestRecycler(kIdleRequests), s.oauthProxyBaseURI,
                                              s.oauthAppID, s.googleDriveAPIHost, s.googleDriveDownloadHosts);
}

P<basq::IFileSystem> oneDriveFileSystem(const StorageSettings& s, bool graph) {
  // Set through a static method and so not tied to this object; it comes first so that the host is
  // in place when the file system is built.
  skyvault::COneDriveFileSystem::setGraphHost(s.oneDriveGraphHost);
  return new skyvault::COneDriveFileSystem(new skyvault::CRequestRecycler(kIdleRequests), s.oauthProxyBaseURI,
                                           s.oauthAppID, graph, s.userAgentVendorName, s.userAgentAppName,
                                           s.version);
}
P<basq::IFileSystem> oneDriveLegacyFileSystem(const StorageSettings& s) { return oneDriveFileSystem(s, false); }
P<basq::IFileSystem> oneDriveGraphFileSystem(const StorageSettings& s) { return oneDriveFileSystem(s, true); }

P<basq::IFileSystem> webDAVFileSystem(const StorageSettings& s) {
  // This limit too is set on the class, not on the object created below.
  skyvault::CWebDAVFileSystem::setMaxMultiStatusBytes(s.webDAVMaxMultiStatusBytes);
  return new skyvault::CWebDAVFileSystem(new skyvault::CRequestRecycler(kIdleRequests));
}

using skyvault::CDropBoxFileSystem;
using skyvault::CGoogleDriveFileSystem;
using skyvault::COneDriveFileSystem;
using skyvault::CWebDAVFileSystem;

using K = StorageKind;

// The values are positional and must follow the field order of StorageProvider. Schemes must be in
// lower case, because lookups lower the text they search for but not the table. A 0 before the
// folder check means no limit on simultaneous operations, and a scheme in the braces after the
// sign-in name is one that sends the login in clear.
const std::vector<StorageProvider> kProviders = {
    {"Local drive or network drive", {{"file", K::local, "Local drive or network drive"}}, true, StorageLogin::none,
     nullptr, {}, "", 0, anyFolder, shownAsPath, localFileSystem},
    // Dropbox's own limit: more than two requests at once are refused.
    {"Dropbox", {{CDropBoxFileSystem::kScheme, K::dropBox, "Dropbox"}}, false, StorageLogin::signIn, "dropbox", {},
     "ACCOUNT@/app/FOLDER", 2, accountFolder, shownWithoutPassword, dropBoxFileSystem},
    {"Google Drive", {{CGoogleDriveFileSystem::kScheme, K::googleDrive, "Google Drive"}}, false, StorageLogin::signIn,
     "google", {}, "ACCOUNT@drive/app/FOLDER", 0, accountFolder, shownWithoutPassword, googleDriveFileSystem},
    {"OneDrive", {{COneDriveFileSystem::kLegacyScheme, K::oneDriveLegacy, "OneDrive"}}, false, StorageLogin::signIn,
     "onedrive", {}, "ACCOUNT@graph/FOLDER/FOLDER", 0, accountFolder, shownWithoutPassword,
     oneDriveLegacyFileSystem},
    // A personal and a business account: one file system serves both.
    {"OneDrive",
     {{COneDriveFileSystem::kScheme, K::oneDrivePersonal, "OneDrive"},
      {COneDriveFileSystem::kBusinessScheme, K::oneDriveBusiness, "OneDrive for Business"}},
     false, StorageLogin::signIn, "onedrivegraph", {}, "ACCOUNT@graph/FOLDER/FOLDER", 0, accountFolder,
     shownWithoutPassword, oneDriveGraphFileSystem},
    {"WebDAV",
     {{CWebDAVFileSystem::kPlainScheme, K::webDAV, "WebDAV Server"},
      {CWebDAVFileSystem::kSecureScheme, K::webDAV, "WebDAV Server"}},
     false, StorageLogin::userAndPassword, nullptr, {CWebDAVFileSystem::kPlainScheme}, "SERVER/FOLDER", 0,
     serverFolder, shownWithoutLogin, webDAVFileSystem},
};

// Compares exactly, so the caller passes the scheme in lower case.
bool contains(const std::vector<const char*>& schemes, const String& scheme) {
  return std::any_of(schemes.begin(), schemes.end(), [&](const char* s) { return scheme == s; });
}

// Expects a scheme already in lower case. The result points into the provider's own list and is
// valid as long as that list is.
const StorageScheme* schemeOf(const StorageProvider& provider, const String& lowered) {
  for (const StorageScheme& s : provider.schemes)
    if (lowered == s.scheme) return &s;
  return nullptr;
}

// "Host:443" as "host".
String hostOnly(const String& setting) {
  String host = setting.trim().toLower();
  const size_t colon = host.find(u':');
  return colon == String::npos ? host : host.substr(0, colon);
}

// Splits a comma-separated setting into lower-case hosts without ports and skips empty parts:
// "A.example:443, ,b.example" gives a.example and b.example.
std::vector<String> hostList(const String& setting) {
  std::vector<String> hosts;
  String rest = setting;
  while (!rest.isEmpty()) {
    const size_t comma = rest.find(u',');
    const String one = hostOnly(comma == String::npos ? rest : rest.substr(0, comma));
    if (!one.isEmpty()) hosts.push_back(one);
    // After the last part rest becomes empty, which ends the loop.
    rest = comma == String::npos ? String() : rest.substr(comma + 1);
  }
  return hosts;
}

// Takes the published host when the setting is empty. Either way the result is lowered and loses
// its port, so it can be compared with other hosts.
String orDefault(const String& setting, const String& published) {
  return hostOnly(setting.isEmpty() ? published : setting);
}

}  // namespace

// Passes the values on as configured, empty ones included. Defaults for empty hosts are filled in
// by storageHostsOf() for its own comparisons, not here.
StorageSettings storageSettingsOf(const CAppConfig& config) {
  StorageSettings s;
  s.oauthProxyBaseURI = config.getOAuthProxyBaseURI();
  s.oauthAppID = config.getOAuthAppID();
  s.dropBoxAPIHost = config.getDropBoxAPIHost();
  s.dropBoxContentHost = config.getDropBoxContentHost();
  s.googleDriveAPIHost = config.getGoogleDriveAPIHost();
  s.googleDriveDownloadHosts = config.getGoogleDriveDownloadHosts();
  s.oneDriveGraphHost = config.getOneDriveGraphHost();
  s.userAgentVendorName = config.getUserAgentVendorName();
  s.userAgentAppName = config.getUserAgentAppName();
  s.version = config.getVersion();
  s.webDAVMaxMultiStatusBytes = config.getWebDAVMaxMultiStatusBytes();
  return s;
}

// Collects the hosts by which services are recognized. Those used for comparison go through
// hostOnly(), since isOneOf() and endsWithDomain() lower just the host they are asked about.
StorageHosts storageHostsOf(const CAppConfig& config) {
  const StorageSettings settings = storageSettingsOf(config);
  StorageHosts h;
  h.gmx = hostList(config.getWebDAVHostsGmx());
  h.ionosHiDrive = hostList(config.getWebDAVHostsIonosHiDrive());
  h.oneAndOne = hostList(config.getWebDAVHostsOneAndOne());
  h.stratoHiDrive = hostList(config.getWebDAVHostsStratoHiDrive());
  h.telekom = hostList(config.getWebDAVHostsTelekom());
  h.webDe = hostList(config.getWebDAVHostsWebDe());
  h.telekomCloudDomain = hostOnly(config.getTelekomCloudDomain());
  h.graphHost = orDefault(settings.oneDriveGraphHost, COneDriveFileSystem::getDefaultGraphHost());
  // The API's domain: the API host without its first label.
  const String dropBoxAPI = orDefault(settings.dropBoxAPIHost, CDropBoxFileSystem::kDefaultAPIHost);
  const size_t dot = dropBoxAPI.find(u'.');
  // The leading dot stays: api.service.example gives .service.example. A host without a dot is
  // used whole.
  h.dropBoxAPIDomain = dot == String::npos ? dropBoxAPI : dropBoxAPI.substr(dot);
  h.googleAPIsHost = orDefault(settings.googleDriveAPIHost, CGoogleDriveFileSystem::getDefaultAPIHost());
  // The URL hosts are taken over exactly as configured, without lowering or cutting off a port.
  h.dropBoxUrlHost = config.getStorageURLHostDropBox();
  h.googleDriveUrlHost = config.getStorageURLHostGoogleDrive();
  h.oneDriveLegacyUrlHost = config.getStorageURLHostOneDriveLegacy();
  h.oneDriveGraphUrlHost = config.getStorageURLHostOneDriveGraph();
  return h;
}

// The list must already be in lower case, as hostList() delivers it; only the host asked about is
// lowered here.
bool StorageHosts::isOneOf(const String& host, const std::vector<String>& hosts) {
  const String lower = host.toLower();
  for (const String& h : hosts)
    if (h == lower) return true;
  return false;
}

// Matches the domain itself and hosts below it, with or without a leading dot in the domain. For
// .service.example, both service.example and api.service.example match, but myservice.example does
// not, because the dot is part of the compared ending. An empty domain matches nothing.
bool StorageHosts::endsWithDomain(const String& host, const String& domain) {
  if (domain.isEmpty()) return false;
  const String lower = host.toLower();
  const String bare = domain.startsWith(u".") ? domain.substr(1) : domain;
  return lower == bare || lower.endsWith(u"." + bare);
}

const std::vector<StorageProvider>& storageProviders() { return kProviders; }

// Returns null for an unknown scheme, which callers must check. The pointer refers to the static
// table, so nobody frees it.
const StorageProvider* findStorageProvider(const String& scheme) {
  const String lowered = scheme.toLower();
  for (const StorageProvider& provider : kProviders)
    if (schemeOf(provider, lowered)) return &provider;
  return nullptr;
}

const StorageScheme* findStorageScheme(const String& scheme) {
  const String lowered = scheme.toLower();
  for (const StorageProvider& provider : kProviders)
    if (const StorageScheme* s = schemeOf(provider, lowered)) return s;
  return nullptr;
}

// Several schemes may share a kind, as the two WebDAV ones do; the first match supplies the name.
// A kind that is not in the table gives an empty text.
const char* storageKindName(StorageKind kind) {
  for (const StorageProvider& provider : kProviders)
    for (const StorageScheme& s : provider.schemes)
      if (s.kind == kind) return s.name;
  return "";
}

StorageLogin storageLoginOf(const StorageProvider& provider, const CURI& url) {
  return provider.local && !url.getHost().isEmpty() ? StorageLogin::userAndPassword : provider.login;
}

String storageSchemeEnableKey(const String& scheme) { return CAppConfig::getBackupLocationURISchemeKey(scheme); }

// Local storage cannot be switched off by configuration. An unknown scheme counts as disabled,
// whatever the configuration says about it.
bool isStorageSchemeEnabled(const CAppConfig& config, const String& scheme) {
  const StorageProvider* provider = findStorageProvider(scheme);
  return provider && (provider->local || config.getBackupLocationURISchemeSupported(scheme));
}

// Caps the wanted number and never raises it: with Dropbox's limit of 2, a wish for 8 gives 2 and
// a wish for 1 stays 1. Unknown schemes and those with limit 0 keep the wish.
int operationsAtOnce(const CURI& url, int wanted) {
  const StorageProvider* provider = findStorageProvider(url.getScheme());
  return provider && provider->operationsAtOnce > 0 ? std::min(wanted, provider->operationsAtOnce) : wanted;
}

// The provider decides how much of the URL is shown; an unknown scheme still gets a readable text.
String shownStorageURL(const CURI& url) {
  const StorageProvider* provider = findStorageProvider(url.getScheme());
  return provider ? provider->shownURL(url) : url.toString(true);
}

// True for schemes listed as clear by their provider, which in the table is just plain WebDAV. An
// unknown scheme gives false.
bool loginTravelsInClear(const CURI& url) {
  const StorageProvider* provider = findStorageProvider(url.getScheme());
  return provider && contains(provider->clearSchemes, url.getScheme().toLower());
}

}  // namespace strx
