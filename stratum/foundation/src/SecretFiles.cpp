#include "strx/SecretFiles.h"

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/LockFile.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "strx/CompressEncrypt.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/InternalEncrypt.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"
#include "wirekit/NetPaths.h"

namespace strx {

using basq::CURI;
using basq::String;
using basq::TCryptBuffer;

SecretsFolder getControlFolderEncryptPasswordFilePath(const SecretsFolder& controlFolder) {
  return controlFolder << "localParams";
}
SecretsFolder getControlFolderEncryptPasswordFilePath(const IBackupPlanBase* plan) {
  return getControlFolderEncryptPasswordFilePath(SecretsFolder(plan->getControlFolder()));
}
SecretsFolder getMailReportSMTPPasswordFilePath(const SecretsFolder& controlFolder) { return controlFolder << "smtppw"; }
SecretsFolder getRemoteAccountPasswordFilePath(const SecretsFolder& controlFolder) {
  return controlFolder << "remoteAccountParams";
}
SecretsFolder getNonNetLoginFilePath(const SecretsFolder& controlFolder) { return controlFolder << "logins"; }
SecretsFolder getLegacyNetLoginsFilePath(const SecretsFolder& controlFolder) { return controlFolder << "netLogins"; }

void storePasswordInFile(const TCryptBuffer<char>& password, const SecretsFolder& path) {
  CInternalEncrypt::get()->encryptToFile(path, password.getData(), static_cast<int>(password.getUsed()));
}

void loadPasswordFromFile(TCryptBuffer<char>& password, const SecretsFolder& path) {
  TCryptBuffer<unsigned char> plain;
  {
    basq::TBuffer<unsigned char> decrypted;
    CInternalEncrypt::get()->decryptFromFile(decrypted, path);
    plain.assign(decrypted.getData(), decrypted.getUsed());
    std::fill(decrypted.begin(), decrypted.end(), 0);
  }
  password.assign(reinterpret_cast<const char*>(plain.getData()), plain.getUsed());
}

void loadEncryptPasswordFromFileSystemLocation(TCryptBuffer<char>& password, const SecretsFolder& controlFolder) {
  loadPasswordFromFile(password, getControlFolderEncryptPasswordFilePath(controlFolder));
}

void loadEncryptPasswordFromLocation(TCryptBuffer<char>& password, const IBackupLocation* location,
                                     const SecretsFolder& controlFolder, IBackupChestFactory*) {
  if (!dynamic_cast<const CFileSystemBackupLocation*>(location))
    throw basq::CCastError("IBackupLocation", "CFileSystemBackupLocation");
  loadEncryptPasswordFromFileSystemLocation(password, controlFolder);
}

namespace {

SecretsFolder loginLockPath(const SecretsFolder& controlFolder) { return controlFolder << "logins.lock"; }

void storeLoginsUnlocked(const basq::CFileSystemLoginManager& logins, const SecretsFolder& controlFolder) {
  CLegacyNetLogins netLogins;
  basq::P<basq::CFileSystemLoginManager> others(new basq::CFileSystemLoginManager());
  splitLoginsIntoNetLoginsAndOtherLogins(logins, netLogins, *others);
  // The generic logins go first: a renewed token lives there, and the
  // proxy that renewed it took the old one back already. They hold
  // passwords too: encrypted like the other files.
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  others->storeLoginInfo(out);
  CInternalEncrypt::get()->encryptToFile(getNonNetLoginFilePath(controlFolder), stream.getBuffer().getData(),
                                         static_cast<int>(stream.getBuffer().getUsed()));
  std::fill(stream.getBuffer().begin(), stream.getBuffer().end(), 0);
  netLogins.storeInFile(getLegacyNetLoginsFilePath(controlFolder));
}

void loadLoginsUnlocked(basq::CFileSystemLoginManager& logins, const SecretsFolder& controlFolder) {
  SecretsFolder net = getLegacyNetLoginsFilePath(controlFolder);
  if (basq::fileExists(net)) {
    CLegacyNetLogins netLogins;
    netLogins.loadFromFile(net);
    convertNetLoginsToGenericLogins(netLogins, logins);
  }
  SecretsFolder other = getNonNetLoginFilePath(controlFolder);
  if (basq::fileExists(other)) {
    basq::TBuffer<unsigned char> plain;
    CInternalEncrypt::get()->decryptFromFile(plain, other);
    basq::P<basq::CFileSystemLoginManager> stored(new basq::CFileSystemLoginManager());
    basq::CBufferStream stream(&plain);
    basq::CDataInStream in(stream);
    stored->loadLoginInfo(in);
    for (const auto& e : stored->getLoginList()) logins.setLoginInfo(e.first, e.second);
    std::fill(plain.begin(), plain.end(), 0);
  }
}

// Logins of a control folder that keep a renewed login there too.
class CControlFolderLoginManager : public basq::CFileSystemLoginManager {
 public:
  explicit CControlFolderLoginManager(const SecretsFolder& controlFolder) : m_controlFolder(controlFolder) {}

  void storeRenewedLoginInfo(const basq::CURISelector& selector, const basq::CProps& login) override {
    setLoginInfo(selector, login);
    // The refresh worked, so this run goes on with it whatever happens
    // here; a next run that cannot sign in names the failure too.
    try {
      basq::CLockFile lock(loginLockPath(m_controlFolder), basq::CLockFile::lockTypeWrite, true);
      basq::CFileSystemLoginManager stored;
      loadLoginsUnlocked(stored, m_controlFolder);
      stored.setLoginInfo(selector, login);
      storeLoginsUnlocked(stored, m_controlFolder);
    } catch (const std::exception& e) {
      basq::logError("Cannot keep a renewed sign-in in the control folder '" + m_controlFolder.toString() +
                     "': " + String::fromUTF8(e.what()));
    }
  }

  bool getLatestLoginInfo(const basq::CURI& uri, basq::CProps& login, basq::CURISelector* matched) override {
    try {
      basq::CFileSystemLoginManager stored;
      loadLoginsUnlocked(stored, m_controlFolder);
      basq::CProps props;
      basq::CURISelector selector;
      if (stored.getLoginInfo(uri, props, &selector)) setLoginInfo(selector, props);
    } catch (const std::exception& e) {
      basq::logError("Cannot read the sign-ins of the control folder '" + m_controlFolder.toString() +
                     "': " + String::fromUTF8(e.what()));
    }
    return getLoginInfo(uri, login, matched);
  }

 private:
  SecretsFolder m_controlFolder;
};

}  // namespace

void storeBackupLogins(const basq::CFileSystemLoginManager& logins, const SecretsFolder& controlFolder) {
  basq::CLockFile lock(loginLockPath(controlFolder), basq::CLockFile::lockTypeWrite, true);
  storeLoginsUnlocked(logins, controlFolder);
}

basq::P<basq::CFileSystemLoginManager> loadBackupLogins(const SecretsFolder& controlFolder) {
  // Each file is replaced whole, so reading takes no lock (and works in a
  // folder this process may not write).
  basq::P<basq::CFileSystemLoginManager> logins(new CControlFolderLoginManager(controlFolder));
  loadLoginsUnlocked(*logins, controlFolder);
  return logins;
}

basq::P<CLegacyNetLogins> loadLegacyNetLoginsFromSecretsFolder(const SecretsFolder& folder) {
  basq::P<CLegacyNetLogins> logins(new CLegacyNetLogins());
  SecretsFolder path = getLegacyNetLoginsFilePath(folder);
  if (basq::fileExists(path)) logins->loadFromFile(path);
  return logins;
}

void storeLegacyNetLoginsInSecretsFolder(const CLegacyNetLogins* logins, const SecretsFolder& folder) {
  logins->storeInFile(getLegacyNetLoginsFilePath(folder));
}

void convertNetLoginToGenericLogin(const String& rootPath, const String& userName, const String& password,
                                   basq::CFileSystemLoginManager& target) {
  CURI uri(basq::TPathImpl<basq::CWindowsPathTraits>(rootPath), false);
  basq::CURISelector selector;
  selector.addScheme("file").addHost(uri.getHost()).addPath(uri.getPath());
  if (uri.getPort() >= 0) selector.addPort(uri.getPort());
  basq::CProps login;
  login.set("user", userName);
  login.set("password", password);
  target.setLoginInfo(selector, login);
}

void convertNetLoginsToGenericLogins(const CLegacyNetLogins& netLogins, basq::CFileSystemLoginManager& target) {
  basq::TArray<String> roots;
  netLogins.getRootPaths(roots);
  for (const String& root : roots) {
    String user, password;
    if (netLogins.getLogin(root, user, password)) convertNetLoginToGenericLogin(root, user, password, target);
  }
}

bool tryConvertGenericSelectorAndLoginToNetLogin(const basq::CURISelector& selector, const basq::CProps& login,
                                                 CLegacyNetLogins& netLogins) {
  if (selector.getSchemes().size() != 1 || !selector.getSchemes()[0].equalsNoCase(u"file")) return false;
  if (selector.getHosts().size() != 1 || selector.getHosts()[0].isEmpty()) return false;
  if (selector.getPorts().size() > 1 || selector.hasOtherComponents()) return false;
  if (selector.getPaths().size() != 1) return false;
  // The legacy file holds a user and a password alone: a login with a port
  // or a domain stays in the generic file, which keeps them.
  for (const auto& entry : login)
    if (entry.first != u"user" && entry.first != u"password") return false;
  String path = selector.getPaths()[0];
  if (!path.startsWith(u"/")) return false;
  String share = path.substr(1);
  if (share.endsWith(u"/")) share = share.left(share.size() - 1);
  if (share.isEmpty() || share.contains(u"/")) return false;
  CURI uri;
  uri.setScheme("file").setHost(selector.getHosts()[0]).setPath("/" + share);
  if (!selector.getPorts().empty()) uri.setPort(selector.getPorts()[0]);
  netLogins.setLogin(uri.toFilePath().toString(), login.get("user"), login.get("password"));
  return true;
}

void splitLoginsIntoNetLoginsAndOtherLogins(const basq::CFileSystemLoginManager& source, CLegacyNetLogins& netLogins,
                                            basq::CFileSystemLoginManager& otherLogins) {
  for (const auto& e : source.getLoginList())
    if (!tryConvertGenericSelectorAndLoginToNetLogin(e.first, e.second, netLogins))
      otherLogins.setLoginInfo(e.first, e.second);
}

String getUserNameForRequestToBackupAPIServer(String userName) {
  for (size_t i = 0; i < userName.size(); ++i)
    if (userName[i] == u':') {
      userName[i] = u'|';
      break;
    }
  return userName;
}

CURI getRootURINeedingLoginFromURI(const CURI& uri) {
  // An empty or schemeless locator (an empty location) names no server.
  if (!uri.hasScheme()) return CURI();
  if (uri.isFileURI() && uri.getHost().isEmpty()) {
    auto root = wirekit::getWindowsUNCNetRoot(uri.toFilePath());
    if (root.isEmpty()) return CURI();
    return CURI(root, false).toNormalized();
  }
  String root;
  std::vector<String> components;
  uri.splitPathIntoRootAndComponents(root, components);
  CURI result;
  result.setScheme(uri.getScheme()).setHost(uri.getHost()).setPort(uri.getPort()).setPath(root);
  return result.toNormalized();
}

CURI getRootURINeedingLoginFromLocation(const IBackupLocation* location) {
  if (const auto* fs = dynamic_cast<const CFileSystemBackupLocation*>(location))
    return getRootURINeedingLoginFromURI(fs->getBackupFolderURI());
  return CURI();
}

basq::P<basq::CFileSystemLoginManager> createLoginManagerWithStoredLoginsForRootUris(
    const std::set<String>& rootURIs, const SecretsFolder& controlFolder) {
  basq::P<basq::CFileSystemLoginManager> stored = loadBackupLogins(controlFolder);
  basq::P<basq::CFileSystemLoginManager> result(new CControlFolderLoginManager(controlFolder));
  for (const String& text : rootURIs) {
    CURI uri(text);
    basq::CProps login;
    basq::CURISelector matched;
    stored->getLoginInfo(uri, login, &matched);
    if (matched.isEmpty()) matched = basq::CURISelector::fromURI(uri.getRoot(), false);
    result->setLoginInfo(matched, login);
  }
  return result;
}

}  // namespace strx
