#pragma once
// The secret files of a plan's control folder and the logins a plan needs:
// "localParams" (backup password), "smtppw", "remoteAccountParams",
// "logins" (generic logins) and "netLogins" (network-share logins). Every
// one is encrypted with the internal encryption, replaced atomically and
// readable by its owner only.

#include <set>

#include "basq/Buffer.h"
#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "basq/Props.h"
#include "basq/URI.h"
#include "basq/URISelector.h"
#include "strx/LegacyNetLogins.h"

namespace strx {

class IBackupLocation;
class IBackupPlanBase;
class IBackupChestFactory;

using SecretsFolder = basq::TPathImpl<basq::CWindowsPathTraits>;

SecretsFolder getControlFolderEncryptPasswordFilePath(const SecretsFolder& controlFolder);
SecretsFolder getControlFolderEncryptPasswordFilePath(const IBackupPlanBase* plan);
SecretsFolder getMailReportSMTPPasswordFilePath(const SecretsFolder& controlFolder);
SecretsFolder getRemoteAccountPasswordFilePath(const SecretsFolder& controlFolder);
SecretsFolder getNonNetLoginFilePath(const SecretsFolder& controlFolder);
SecretsFolder getLegacyNetLoginsFilePath(const SecretsFolder& controlFolder);

void storePasswordInFile(const basq::TCryptBuffer<char>& password, const SecretsFolder& path);
void loadPasswordFromFile(basq::TCryptBuffer<char>& password, const SecretsFolder& path);
void loadEncryptPasswordFromFileSystemLocation(basq::TCryptBuffer<char>& password, const SecretsFolder& controlFolder);
// The location must be a CFileSystemBackupLocation (basq::CCastError).
void loadEncryptPasswordFromLocation(basq::TCryptBuffer<char>& password, const IBackupLocation* location,
                                     const SecretsFolder& controlFolder, IBackupChestFactory* chestFactory);

// Takes the control folder's login lock ("logins.lock"), as the write of a
// renewed login does, so that neither is lost in the other.
void storeBackupLogins(const basq::CFileSystemLoginManager& logins, const SecretsFolder& controlFolder);
// The manager it returns keeps logins its services renew (refreshed
// tokens) in the control folder as well (storeRenewedLoginInfo): the entry
// is written into the folder's logins as they are then, under the lock.
basq::P<basq::CFileSystemLoginManager> loadBackupLogins(const SecretsFolder& controlFolder);
basq::P<CLegacyNetLogins> loadLegacyNetLoginsFromSecretsFolder(const SecretsFolder& folder);
void storeLegacyNetLoginsInSecretsFolder(const CLegacyNetLogins* logins, const SecretsFolder& folder);

void convertNetLoginToGenericLogin(const basq::String& rootPath, const basq::String& userName,
                                   const basq::String& password, basq::CFileSystemLoginManager& target);
void convertNetLoginsToGenericLogins(const CLegacyNetLogins& netLogins, basq::CFileSystemLoginManager& target);
// True (and the login stored) when the selector names exactly one share.
bool tryConvertGenericSelectorAndLoginToNetLogin(const basq::CURISelector& selector, const basq::CProps& login,
                                                 CLegacyNetLogins& netLogins);
void splitLoginsIntoNetLoginsAndOtherLogins(const basq::CFileSystemLoginManager& source, CLegacyNetLogins& netLogins,
                                            basq::CFileSystemLoginManager& otherLogins);

// The name with its first ":" replaced by "|".
basq::String getUserNameForRequestToBackupAPIServer(basq::String userName);

// The root a login would be needed for; empty when none is.
basq::CURI getRootURINeedingLoginFromURI(const basq::CURI& uri);
basq::CURI getRootURINeedingLoginFromLocation(const IBackupLocation* location);
// One login per root, from the logins stored in the control folder; a root
// without a stored login gets an entry with empty properties.
basq::P<basq::CFileSystemLoginManager> createLoginManagerWithStoredLoginsForRootUris(
    const std::set<basq::String>& rootURIs, const SecretsFolder& controlFolder);

}  // namespace strx
