#pragma once
// The storage providers, one descriptor each: the URI schemes of its
// storages, how a user logs in to them, how a storage folder's URL is
// checked and shown (neither needs a login or a request), how many
// operations one storage takes at once, and the file system that serves
// them, made from a plain settings record. The storage file-system hub,
// the tools and the engine ask this table; no other place names a scheme.

#include <cstdint>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace strx {

class CAppConfig;

// What the providers' file systems are made from (storageSettingsOf reads
// it from the configuration). An empty host keeps the service's own.
struct StorageSettings {
  basq::CURI oauthProxyBaseURI;
  basq::String oauthAppID;
  basq::String dropBoxAPIHost;
  basq::String dropBoxContentHost;
  basq::String googleDriveAPIHost;
  basq::String googleDriveDownloadHosts;
  basq::String oneDriveGraphHost;
  basq::String userAgentVendorName;
  basq::String userAgentAppName;
  basq::String version;
  // Chosen: a PROPFIND answer above 16 MiB is refused with a clear error rather than held in memory.
  int64_t webDAVMaxMultiStatusBytes = int64_t(16) << 20;
};

StorageSettings storageSettingsOf(const CAppConfig& config);

// The hosts by which storages of the providers are told apart in URLs (lower
// case, without port): the WebDAV servers that providers publish and the API
// hosts of the cloud services, and the hosts that the storage URLs of the
// cloud services carry.
struct StorageHosts {
  std::vector<basq::String> gmx, ionosHiDrive, oneAndOne, stratoHiDrive, telekom, webDe;
  basq::String telekomCloudDomain;  // ".domain": every host that ends so
  basq::String graphHost;           // Microsoft Graph
  basq::String dropBoxAPIDomain;    // every host that ends with it
  basq::String googleAPIsHost;
  // The host that storage URLs of each cloud scheme carry (the file systems
  // take the account from the URL, not the host; Dropbox's carries none).
  basq::String dropBoxUrlHost, googleDriveUrlHost, oneDriveLegacyUrlHost, oneDriveGraphUrlHost;

  static bool isOneOf(const basq::String& host, const std::vector<basq::String>& hosts);
  // The host ends with the domain (given with or without its leading dot).
  static bool endsWithDomain(const basq::String& host, const basq::String& domain);
};

// A cloud API host left empty in the configuration is the one the provider's
// file system uses by itself, the service's published one.
StorageHosts storageHostsOf(const CAppConfig& config);

// How a provider's storages are logged in to.
enum class StorageLogin {
  none,             // local folders and network shares: the machine's own
  userAndPassword,  // a user name and password for the server
  signIn,           // a cloud account: an OAuth sign-in through the proxy
};

// What a user picks a storage as: one per scheme; a WebDAV server's
// provider is told by its host, not its scheme.
enum class StorageKind { local, dropBox, googleDrive, oneDriveLegacy, oneDrivePersonal, oneDriveBusiness, webDAV };

struct StorageScheme {
  const char* scheme;  // lower case
  StorageKind kind;
  const char* name;  // as users see it: "OneDrive for Business"
};

struct StorageProvider {
  const char* name;                    // for messages: "Dropbox"
  std::vector<StorageScheme> schemes;  // in the order the hub serves them
  bool local;                        // a storage is a folder of this machine or its network
  StorageLogin login;
  const char* signInService;  // the proxy's name of the service (signIn only)
  // Schemes whose requests go unencrypted, and with them a login.
  std::vector<const char*> clearSchemes;
  // How a storage folder's URL looks after "scheme://", for messages.
  const char* folderForm;
  // Operations one storage takes at once; 0: as many as the caller runs.
  int operationsAtOnce;
  // Puts a storage folder's URL into the provider's form; why it names
  // no storage folder, or empty when it does.
  basq::String (*checkFolderURL)(const StorageProvider& self, basq::CURI& url);
  // A URL as messages show it.
  basq::String (*shownURL)(const basq::CURI& url);
  // One file system for every scheme of the provider.
  basq::P<basq::IFileSystem> (*create)(const StorageSettings& settings);
};

// Every provider, "file" first.
const std::vector<StorageProvider>& storageProviders();
// The provider of a scheme in any case; null when none serves it.
const StorageProvider* findStorageProvider(const basq::String& scheme);
// The scheme in any case; null when no provider serves it.
const StorageScheme* findStorageScheme(const basq::String& scheme);
// The name users see for a kind of storage.
const char* storageKindName(StorageKind kind);
// How url, one of provider's, is logged in to: the provider's login, but a
// network share (a local folder on a server) takes a user name and password.
StorageLogin storageLoginOf(const StorageProvider& provider, const basq::CURI& url);
// The configuration key that enables a storage scheme (every scheme but
// that of the local folders).
basq::String storageSchemeEnableKey(const basq::String& scheme);
// Whether the configuration lets storages of the scheme be used.
bool isStorageSchemeEnabled(const CAppConfig& config, const basq::String& scheme);
// At most wanted, and no more than the provider of url takes at once.
int operationsAtOnce(const basq::CURI& url, int wanted);
// url as messages show it: never a password; for an unknown scheme the
// display form.
basq::String shownStorageURL(const basq::CURI& url);
// Whether a login for url would travel unencrypted.
bool loginTravelsInClear(const basq::CURI& url);

}  // namespace strx
