#include "strx/AppConfig.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/fileconf.h>

#include <fstream>
#include <sstream>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/Files.h"
#include "basq/Process.h"
#include "paneli/WXStreams.h"
#include "paneli/WXString.h"
#include "reliq/SignedConfig.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

basq::CSafeGlobalSlot g_instanceSlot;
basq::CSafeGlobalSlot g_configFolderOverrideSlot;
basq::CSafeGlobalSlot g_pConfigVariantSlot;
basq::CSafeGlobalSlot g_pDistribOverrideSlot;
basq::CSafeGlobalSlot g_publicKeySlot;

template <class T>
T& useSlot(basq::CSafeGlobalSlot& slot, void* (*create)()) {
  return *slot.use<T>(create, [](void* p) { delete static_cast<T*>(p); });
}

String& configFolderOverride() {
  return useSlot<String>(g_configFolderOverrideSlot, []() -> void* { return new String; });
}
String& configVariant() { return useSlot<String>(g_pConfigVariantSlot, []() -> void* { return new String; }); }
String& distribOverride() {
  return useSlot<String>(g_pDistribOverrideSlot, []() -> void* { return new String; });
}
String& publicKeyOverride() {
  return useSlot<String>(g_publicKeySlot, []() -> void* { return new String; });
}

bool configFileExists(const CAppConfig::WindowsPath& file) { return basq::fileExists(file); }

// Lines for a debugger; the process log's debug level stands in for one.
void debugOutput(const String& text) { basq::logDebug(text); }

// The folder above the executable's folder.
CAppConfig::WindowsPath getProductFolder() {
  std::string host = basq::CProcess::getOwnExecutablePath().toUTF8();
  CAppConfig::WindowsPath exe = basq::fromHostPath(host);
  if (exe.isEmpty()) exe = CAppConfig::WindowsPath(String(host), true);
  return exe.getParent().getParent();
}

// A key that another user could have replaced checks nothing.
void checkKeyOwnership(const std::string& host, const CAppConfig::WindowsPath& file) {
  for (const std::string& p : {host, host.substr(0, host.rfind('/'))}) {
    struct stat st {};
    if (p.empty() || ::stat(p.c_str(), &st) != 0) continue;
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0)
      throw basq::CError("The public key that checks the configuration files is open to other users: '" +
                             String(p) + "' (owner " + String(std::to_string(st.st_uid)) + ", mode " +
                             String(std::to_string(st.st_mode & 07777)) + ")",
                         String(), -1, basq::CProps{{"path", file.toString()}});
  }
}

String readPublicKeyFile(const CAppConfig::WindowsPath& file) {
  const std::string host = basq::toHostPath(file);
  checkKeyOwnership(host, file);
  std::ifstream in(host, std::ios::binary);
  if (!in)
    throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                 "The public key that checks the configuration files cannot be read: '" +
                                     file.toString() + "'",
                                 basq::CProps{{"path", file.toString()}});
  std::stringstream text;
  text << in.rdbuf();
  return String(text.str());
}

reliq::CSignedConfig* openSignedConfig(const CAppConfig::WindowsPath& file, const String& publicKey, bool isSigned) {
  return new reliq::CSignedConfig(basq::CWindowsPathTraits::toAPIPath(file), publicKey, isSigned);
}

std::shared_ptr<wxFileConfig> openPlainINI(const CAppConfig::WindowsPath& file) {
  if (!configFileExists(file)) return nullptr;
  P<paneli::CWXFileInStream> stream = new paneli::CWXFileInStream(file);
  return std::make_shared<wxFileConfig>(*stream->getWXStream(), wxConvAuto());
}

// A text setting of a plain INI reader, empty when absent.
String readINIText(const std::shared_ptr<wxFileConfig>& ini, const char* key) {
  wxString value;
  if (!ini || !ini->Read(key, &value)) return String();
  return paneli::fromWX(value);
}

}  // namespace

CAppConfig::CAppConfig(WindowsPath folder, const String& variant, const String& distribOverrideText,
                       const String& publicKey) {
  String usedVariant = variant;
  if (usedVariant.isEmpty() && !configFileExists(folder << "config.encini")) {
    debugOutput("\n-> CAppConfig: No default config file. Using fallback...\n");
    usedVariant = "vor2759";
  }
  String suffix = usedVariant.isEmpty() ? String() : "_" + usedVariant;

  WindowsPath mainFile = folder << ("config" + suffix + ".encini");
  debugOutput("\n-> CAppConfig: Opens " + mainFile.toString());
  try {
    m_main = openSignedConfig(mainFile, publicKey, true);
  } catch (const basq::CFileSystemError& e) {
    // Without the default file the fallback was tried; one missing as well
    // is no reason to hide that the default one is missing too.
    if (!variant.isEmpty() || usedVariant.isEmpty() || e.getProblem() != basq::CFileSystemError::notFound) throw;
    const WindowsPath defaultFile = folder << "config.encini";
    throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                 "Neither the main configuration file '" + defaultFile.toString() +
                                     "' nor its fallback '" + mainFile.toString() + "' can be opened",
                                 basq::CProps{{"path", defaultFile.toString()}, {"fallbackPath", mainFile.toString()}},
                                 &e);
  }
  String productID = m_main->getValue("productID");

  String distribName = "distrib_" + productID +
                       (distribOverrideText.isEmpty() ? String() : "-" + distribOverrideText) + ".encini";
  WindowsPath distribFile = folder << distribName;
  if (configFileExists(distribFile)) {
    m_distrib = openSignedConfig(distribFile, publicKey, true);
    String distribProductID = m_distrib->getValue("productID");
    if (distribProductID != productID) {
      basq::logError("Got invalid product ID from distrib config: '" + distribProductID + "'.");
      throw basq::CError("Invalid distrib config.");
    }
  }
  m_version = openSignedConfig(folder << ("version" + suffix + ".ini"), publicKey, false);
  m_edition = openPlainINI(folder << "edition.ini");
  m_options = openPlainINI(folder << "options.ini");
}

CAppConfig::CAppConfig(const CAppConfig& o) = default;
CAppConfig& CAppConfig::operator=(const CAppConfig& o) = default;
CAppConfig::~CAppConfig() = default;

const P<CAppConfig>& CAppConfig::get() {
  return useSlot<P<CAppConfig>>(g_instanceSlot, []() -> void* { return new P<CAppConfig>(new CAppConfig()); });
}

CAppConfig::WindowsPath CAppConfig::getDefaultConfigFolder() {
  const String& override = configFolderOverride();
  if (!override.isEmpty()) return WindowsPath(override, true);
  return getConfigFolderOfProductFolder(getProductFolder());
}

CAppConfig::WindowsPath CAppConfig::getConfigFolderOfProductFolder(const WindowsPath& productFolder) {
  WindowsPath candidate = productFolder << "settings";
  if (basq::folderExists(candidate)) return candidate;
  return productFolder.getParent() << "settings";
}

void CAppConfig::setDefaultConfigFolder(const WindowsPath& folder) { configFolderOverride() = folder.toString(); }
String CAppConfig::getDefaultConfigVariant() { return configVariant(); }
void CAppConfig::setDefaultConfigVariant(const String& variant) { configVariant() = variant; }
String CAppConfig::getDefaultDistribOverride() { return distribOverride(); }
void CAppConfig::setDefaultDistribOverride(const String& text) { distribOverride() = text; }
void CAppConfig::setDefaultPublicKey(const String& pem) { publicKeyOverride() = pem; }

String CAppConfig::getDefaultPublicKey() {
  const String& override = publicKeyOverride();
  if (!override.isEmpty()) return override;
  return readPublicKeyOfProductFolder(getProductFolder());
}

String CAppConfig::readPublicKeyOfProductFolder(const WindowsPath& productFolder) {
  return readPublicKeyFile(productFolder << publicKeyFileName());
}

bool CAppConfig::isInVerboseLogMode() {
  static const bool verbose = hasVerboseLoggingMarker(getProductFolder());
  return verbose;
}

bool CAppConfig::hasVerboseLoggingMarker(const WindowsPath& productFolder) {
  for (const char* where : {"", "bin", "bin32"}) {
    WindowsPath folder = *where ? productFolder << String(where) : productFolder;
    if (configFileExists(folder << "verbose.logging")) return true;
  }
  return false;
}

void CAppConfig::setValueNonPersistent(const String& key, const String& value) {
  m_main->setValueNonPersistent(key, value);
  if (m_distrib) m_distrib->setValueNonPersistent(key, value);
}

String CAppConfig::mainValue(const String& key) const { return m_main->getValue(key); }

String CAppConfig::getOverridableDistribValue(const String& key) const {
  String value;
  getOverridableDistribValue(key, value);
  return value;
}

bool CAppConfig::getOverridableDistribValue(const String& key, String& value) const {
  if (m_distrib && m_distrib->getValue(key, value)) return true;
  return m_main->getValue(key, value);
}

#define STRX_APPCONFIG_SWITCH(getter, key) \
  bool CAppConfig::getter() const { return isOn(key); }
#include "strx/AppConfigSwitches.inc"
#undef STRX_APPCONFIG_SWITCH
#define STRX_APPCONFIG_TEXT(getter, key) \
  String CAppConfig::getter() const { return mainValue(key); }
#include "strx/AppConfigTexts.inc"
#undef STRX_APPCONFIG_TEXT

bool CAppConfig::getDiskCheckerModuleEnabled() const { return mainValue("diskCheckerModuleEnabled") != "0"; }
bool CAppConfig::getDiskCheckerModuleOverviewPageEnabled() const {
  return mainValue("diskCheckerModuleEnabled") == "2";
}
bool CAppConfig::getBackupAPIBasicAuthEnabled() const {
  return basq::parseInt64(mainValue("backupAPIBasicAuthEnabled"), true) != 0;
}
bool CAppConfig::getUseCustomRootCertForBackupAPI() const {
  return basq::parseInt64(mainValue("useCustomRootCertForBackupAPI"), true) != 0;
}

bool CAppConfig::getViewBackupModuleEnabled() const {
  if (!isOn("viewBackupModuleEnabled")) return false;
  if (isOn("restoreFileSelectionEnabled")) return true;
  return getUserInterfaceType() != userInterfaceRescueSystem;
}

bool CAppConfig::getLogUploads() const {
  bool on = false;
  return m_options && m_options->Read("logUploads", &on) && on;
}

String CAppConfig::getBackupLocationURISchemeKey(const String& scheme) {
  return "backupLocationURIScheme." + scheme.toLower();
}
bool CAppConfig::getBackupLocationURISchemeSupported(const String& scheme) const {
  return scheme.toLower() == "file" || isOn(getBackupLocationURISchemeKey(scheme));
}
bool CAppConfig::getBackupSourceURISchemeSupported(const String& scheme) const {
  String lowered = scheme.toLower();
  return lowered == "file" || isOn("backupSourceURIScheme." + lowered);
}
bool CAppConfig::getBackupPlanTemplateSupported(const String& name) const {
  return isOn("backupPlanTemplate." + name);
}

String CAppConfig::getVersion() const { return m_version->getValue("version"); }

String CAppConfig::getEdition() const {
  String edition = readINIText(m_edition, "Edition");
  return edition.isEmpty() ? String("std") : edition;
}

basq::CURI CAppConfig::getAppDataBackupBaseFolderRelativeURI() const {
  return basq::CURI(mainValue("appDataBackupBaseFolderRelativeURI"));
}
basq::CURI CAppConfig::getGenericStorageBackupBaseFolderRelativeURI() const {
  return basq::CURI(mainValue("genericStorageBackupBaseFolderRelativeURI"));
}
basq::CURI CAppConfig::getOAuthProxyBaseURI() const { return basq::CURI(mainValue("oauth.proxyBaseURI")); }

int64_t CAppConfig::getWebDAVMaxMultiStatusBytes() const {
  const String text = mainValue("webdav.maxMultiStatusBytes");
  // Chosen: far above the listing of a real folder; a larger answer is refused, not held.
  if (text.isEmpty()) return int64_t(16) << 20;
  const int64_t bytes = basq::parseInt64(text, false);
  if (bytes < 1) throw basq::CError("Invalid value for 'webdav.maxMultiStatusBytes' in app config: '" + text + "'");
  return bytes;
}

basq::CSoftwareReleaseStage CAppConfig::getReleaseStage() const {
  return basq::CSoftwareReleaseStage(m_version->getValue("release"));
}

UserInterfaceType CAppConfig::getUserInterfaceType() const {
  return userInterfaceTypeToInt(mainValue("userInterface"));
}

CAppConfig::LoginTerm CAppConfig::getOnlineAccountLoginTerm() const {
  String term = mainValue("onlineAccountLoginTerm");
  const std::pair<const char*, LoginTerm> terms[] = {{"email", loginTermEmail},
                                                     {"login", loginTermLogin},
                                                     {"customerNo", loginTermCustomerNo},
                                                     {"userName", loginTermUserName}};
  for (const auto& [text, value] : terms)
    if (term == text) return value;
  throw basq::CError("Invalid value for 'onlineAccountLoginTerm' in app config: '" + term + "'");
}

void CAppConfig::getGoTargetURLMap(std::map<String, String>& map, bool secure) const {
  String prefix = secure ? "secureGoTargetURL." : "goTargetURL.";
  basq::TArray<String> names;
  m_main->getValueNamesWithPrefix(names, prefix);
  for (const String& name : names) map[name.substr(prefix.length())] = m_main->getValue(name);
}

}  // namespace strx
