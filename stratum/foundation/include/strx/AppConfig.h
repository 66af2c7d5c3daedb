#pragma once
// CAppConfig: the process-wide product configuration, read from the files of
// the configuration folder and never written:
//   config[_<variant>].encini         signed main file
//   distrib_<productID>[-<override>].encini   optional signed distribution file
//   version[_<variant>].ini           version file (read unsigned)
//   edition.ini, options.ini          optional plain INI files
// Signed files are checked with a public key that is a setting: the text
// given to setDefaultPublicKey (a process option), else the file
// publicKeyFileName() in the product folder (the program's own installed
// folder, not the configuration folder: whoever could write there could
// sign a configuration). That file and its folder must belong to root or
// this user and be closed to other writers.
//
// A process sets the folder, variant, distribution override and key before
// the first get(); later changes do not reach the shared instance. Getters
// read their source afresh on every call and cache nothing. Copies share the
// sources of the original.

#include <map>
#include <memory>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/SoftwareReleaseStage.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

class wxFileConfig;
namespace reliq {
class CSignedConfig;
}

namespace strx {

class CAppConfig : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  // What the online account calls its login field.
  enum LoginTerm : int { loginTermEmail = 0, loginTermLogin = 1, loginTermCustomerNo = 2, loginTermUserName = 3 };

  // Reads the configuration files of the folder; errors of the signed-file
  // reader pass unchanged, and a distribution file for another product
  // fails with "Invalid distrib config.".
  explicit CAppConfig(WindowsPath folder = getDefaultConfigFolder(),
                      const basq::String& variant = getDefaultConfigVariant(),
                      const basq::String& distribOverride = getDefaultDistribOverride(),
                      const basq::String& publicKey = getDefaultPublicKey());
  CAppConfig(const CAppConfig& o);
  CAppConfig& operator=(const CAppConfig& o);
  ~CAppConfig() override;

  // The shared instance, made with the defaults on the first call.
  static const basq::P<CAppConfig>& get();
  void dispose() {}

  // The override when set, else "settings" beside the executable's folder,
  // or one level higher when that does not exist.
  static WindowsPath getDefaultConfigFolder();
  static void setDefaultConfigFolder(const WindowsPath& folder);
  static basq::String getDefaultConfigVariant();
  static void setDefaultConfigVariant(const basq::String& variant);
  static basq::String getDefaultDistribOverride();
  static void setDefaultDistribOverride(const basq::String& distribOverride);
  // The key that checks the signed files (PEM text).
  static basq::String getDefaultPublicKey();
  static void setDefaultPublicKey(const basq::String& pem);
  static const char* publicKeyFileName() { return "configKey.pem"; }
  // The key file of a product folder, refused when it or the folder is
  // open to other users' writes.
  static basq::String readPublicKeyOfProductFolder(const WindowsPath& productFolder);
  // Decided once per process: "verbose.logging" in the product folder, or in
  // its "bin" or "bin32" sub-folder.
  static bool isInVerboseLogMode();

  // Changes the key in memory, in the main and distribution configuration,
  // for this object and its copies; no file changes.
  void setValueNonPersistent(const basq::String& key, const basq::String& value);

#define STRX_APPCONFIG_SWITCH(getter, key) bool getter() const;
#include "strx/AppConfigSwitches.inc"
#undef STRX_APPCONFIG_SWITCH
#define STRX_APPCONFIG_TEXT(getter, key) basq::String getter() const;
#include "strx/AppConfigTexts.inc"
#undef STRX_APPCONFIG_TEXT

  bool getDiskCheckerModuleEnabled() const;
  bool getDiskCheckerModuleOverviewPageEnabled() const;
  bool getBackupAPIBasicAuthEnabled() const;
  bool getUseCustomRootCertForBackupAPI() const;
  bool getViewBackupModuleEnabled() const;
  bool getLogUploads() const;
  bool getBackupLocationURISchemeSupported(const basq::String& scheme) const;
  // "backupLocationURIScheme." and the scheme in lower case.
  static basq::String getBackupLocationURISchemeKey(const basq::String& scheme);
  bool getBackupSourceURISchemeSupported(const basq::String& scheme) const;
  bool getBackupPlanTemplateSupported(const basq::String& name) const;

  basq::String getVersion() const;
  // "std" unless "edition.ini" names one.
  basq::String getEdition() const;
  basq::CURI getAppDataBackupBaseFolderRelativeURI() const;
  basq::CURI getGenericStorageBackupBaseFolderRelativeURI() const;
  basq::CURI getOAuthProxyBaseURI() const;
  // "webdav.maxMultiStatusBytes": the most a WebDAV listing answer may
  // hold; 16 MiB when not set.
  int64_t getWebDAVMaxMultiStatusBytes() const;
  basq::CSoftwareReleaseStage getReleaseStage() const;
  UserInterfaceType getUserInterfaceType() const;
  LoginTerm getOnlineAccountLoginTerm() const;
  // Adds "goTargetURL.<name>" (or "secureGoTargetURL.<name>") values under
  // <name>; other entries of the map stay.
  void getGoTargetURLMap(std::map<basq::String, basq::String>& map, bool secure) const;

 protected:
  // "settings" in the product folder (the executable's folder's parent)
  // when it exists, else "settings" beside the product folder.
  static WindowsPath getConfigFolderOfProductFolder(const WindowsPath& productFolder);
  // "verbose.logging" in the product folder, or in its "bin" or "bin32".
  static bool hasVerboseLoggingMarker(const WindowsPath& productFolder);

 private:
  basq::String mainValue(const basq::String& key) const;
  bool isOn(const basq::String& key) const { return mainValue(key) == "1"; }
  basq::String getOverridableDistribValue(const basq::String& key) const;
  bool getOverridableDistribValue(const basq::String& key, basq::String& value) const;

  basq::P<reliq::CSignedConfig> m_main;
  basq::P<reliq::CSignedConfig> m_distrib;
  basq::P<reliq::CSignedConfig> m_version;
  std::shared_ptr<wxFileConfig> m_edition;
  std::shared_ptr<wxFileConfig> m_options;
};

}  // namespace strx
