#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "reliq/SignedConfig.h"
#include "strx/AppConfig.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;
using strx::CAppConfig;

namespace {

using strxtest::readFile;
using strxtest::shellQuote;

int run(const std::string& command) { return strxtest::runTool(command + " 2>/dev/null").exitCode; }

// A configuration folder of the test's own, with a key pair made for it.
class ConfigFolder {
 public:
  ConfigFolder() {
    m_key = m_dir + "/.private.pem";
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shellQuote(m_key)), 0);
    EXPECT_EQ(run("openssl pkey -in " + shellQuote(m_key) + " -pubout -out " + shellQuote(m_dir + "/.public.pem")), 0);
    m_privateKey = readFile(m_key);
    m_publicKey = String(readFile(m_dir + "/.public.pem"));
  }

  // Writes name from key=value lines, signed unless it is a plain file.
  void write(const std::string& name, const std::string& lines, bool sign = true) const {
    std::ofstream(m_dir + "/" + name) << (sign ? reliq::CSignedConfig::signText(lines, m_privateKey) : lines);
  }
  void remove(const std::string& name) const { std::remove((m_dir + "/" + name).c_str()); }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  // The folder in Windows form, through the machine root's drive map.
  CAppConfig::WindowsPath windowsPath() const { return basq::fromHostPath(m_dir); }
  const String& publicKey() const { return m_publicKey; }

  basq::P<CAppConfig> open(const String& variant = String(), const String& distribOverride = String()) const {
    return new CAppConfig(windowsPath(), variant, distribOverride, m_publicKey);
  }

 private:
  strxtest::TempDir m_folder;
  std::string m_dir = m_folder.str(), m_key, m_privateKey;
  String m_publicKey;
};

// The message of the basq::CError that f throws, or "(none)".
template <class F>
String errorOf(F f) {
  try {
    f();
  } catch (const basq::CError& e) {
    return e.getMessage();
  }
  return "(none)";
}

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("config.encini", "productID=p\nappName=App\nfastZLibEnabled=1\nlocalBackupEnabled=1\n");
    folder.write("version.ini", "version=1.2.3\nrelease=beta\n", false);
  }
  ConfigFolder folder;
};

}  // namespace

TEST_F(AppConfigTest, SignedMainFileGivesItsValues) {
  auto c = folder.open();
  EXPECT_EQ(c->getProductID(), "p");
  EXPECT_EQ(c->getAppName(), "App");
  EXPECT_EQ(c->getVersion(), "1.2.3");
  EXPECT_TRUE(c->getFastZLibEnabled());
  EXPECT_TRUE(c->_deprecated_getLocalBackupEnabled());
  EXPECT_FALSE(c->getDashboardEnabled());
  EXPECT_EQ(c->getEdition(), "std");
  EXPECT_FALSE(c->getLogUploads());
  EXPECT_TRUE(c->getIPCAppID().isEmpty());
}

TEST_F(AppConfigTest, VariantPicksItsMainAndVersionFiles) {
  folder.write("config_beta.encini", "productID=pb\n");
  folder.write("version_beta.ini", "version=9\n", false);
  folder.write("edition.ini", "Edition=pro\n", false);
  auto c = folder.open("beta");
  EXPECT_EQ(c->getProductID(), "pb");
  EXPECT_EQ(c->getVersion(), "9");
  EXPECT_EQ(c->getEdition(), "pro");  // the INI files keep their names
}

TEST_F(AppConfigTest, WithoutTheDefaultMainFileTheFallbackVariantIsUsed) {
  folder.remove("config.encini");
  folder.write("config_vor2759.encini", "productID=fallback\n");
  folder.write("version_vor2759.ini", "version=7\n", false);
  auto c = folder.open();
  EXPECT_EQ(c->getProductID(), "fallback");
  EXPECT_EQ(c->getVersion(), "7");
}

TEST_F(AppConfigTest, WithNeitherMainFileBothAreNamed) {
  folder.remove("config.encini");
  try {
    folder.open();
    FAIL() << "opened without a main file";
  } catch (const basq::CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), basq::CFileSystemError::notFound);
    EXPECT_NE(e.getMessage().toUTF8().find("config.encini'"), std::string::npos) << e.getMessage().toUTF8();
    EXPECT_NE(e.getMessage().toUTF8().find("config_vor2759.encini"), std::string::npos) << e.getMessage().toUTF8();
  }
}

TEST_F(AppConfigTest, DistributionFileWithAndWithoutOverride) {
  folder.write("distrib_p.encini", "productID=p\nappName=Distributed\n");
  auto c = folder.open();
  // Only the product ID of the distribution file is checked on the way in;
  // in-memory changes reach both files.
  c->setValueNonPersistent("productID", "q");
  EXPECT_EQ(c->getProductID(), "q");

  // With an override only distrib_p-x.encini counts: a wrong one fails...
  folder.write("distrib_p-x.encini", "productID=other\n");
  EXPECT_EQ(errorOf([&] { folder.open(String(), "x"); }), "Invalid distrib config.");
  // ...while without the override it is not looked at.
  EXPECT_EQ(folder.open()->getProductID(), "p");
}

TEST_F(AppConfigTest, DistributionFileOfAnotherProductFails) {
  folder.write("distrib_p.encini", "productID=other\n");
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  try {
    folder.open();
    FAIL() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid distrib config.");
    EXPECT_TRUE(e.getDomain().isEmpty());
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getProps().isEmpty());
  }
  EXPECT_TRUE(log->contains("Got invalid product ID from distrib config: 'other'.", basq::LogError));
}

TEST_F(AppConfigTest, BadSignatureFailsConstruction) {
  std::ofstream(folder.path("config.encini"), std::ios::app) << "appName=Tampered\n";
  EXPECT_NE(errorOf([&] { folder.open(); }), "(none)");
  // A key other than the signer's fails as well.
  ConfigFolder other;
  EXPECT_NE(errorOf([&] { new CAppConfig(folder.windowsPath(), String(), String(), other.publicKey()); }), "(none)");
}

TEST_F(AppConfigTest, MissingVersionFileFailsConstruction) {
  folder.remove("version.ini");
  try {
    folder.open();
    FAIL() << "no error";
  } catch (const basq::CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), basq::CFileSystemError::notFound);
  }
}

TEST(AppConfig, SharedInstanceReadsTheShippedFolderWithItsKey) {
  // The test program sits one folder below the build folder, whose
  // "settings" folder is the default configuration of the built programs.
  const basq::P<CAppConfig>& c = CAppConfig::get();
  ASSERT_TRUE(c);
  EXPECT_EQ(&CAppConfig::get(), &c);
  EXPECT_EQ(c->getProductID(), "strxbackup");
  EXPECT_FALSE(c->getVersion().isEmpty());
  EXPECT_EQ(CAppConfig::getDefaultConfigFolder().getName(), "settings");
  EXPECT_EQ(c->getOnlineAccountLoginTerm(), CAppConfig::loginTermEmail);
}

TEST(AppConfig, DefaultsCanBeSetBeforeTheFirstUse) {
  ConfigFolder folder;
  folder.write("config_x.encini", "productID=px\n");
  folder.write("version_x.ini", "version=3\n", false);
  folder.write("distrib_px-d.encini", "productID=px\n");
  CAppConfig::setDefaultConfigFolder(folder.windowsPath());
  CAppConfig::setDefaultConfigVariant("x");
  CAppConfig::setDefaultDistribOverride("d");
  CAppConfig::setDefaultPublicKey(folder.publicKey());
  EXPECT_EQ(CAppConfig::getDefaultConfigVariant(), "x");
  EXPECT_EQ(CAppConfig::getDefaultDistribOverride(), "d");
  EXPECT_EQ(CAppConfig::get()->getProductID(), "px");
  EXPECT_EQ(CAppConfig::get()->getVersion(), "3");
  // The shared instance keeps its sources.
  CAppConfig::setDefaultConfigVariant(String());
  EXPECT_EQ(CAppConfig::get()->getProductID(), "px");
}

TEST_F(AppConfigTest, EditionAndOptionsFiles) {
  const std::pair<const char*, const char*> editions[] = {{"Edition=pro\n", "pro"}, {"Edition=\n", "std"},
                                                          {"Other=1\n", "std"}};
  for (const auto& [content, expected] : editions) {
    folder.write("edition.ini", content, false);
    EXPECT_EQ(folder.open()->getEdition(), expected) << content;
  }
  const std::pair<const char*, bool> options[] = {
      {"logUploads=1\n", true}, {"logUploads=5\n", true}, {"logUploads=0\n", false},
      {"logUploads=yes please\n", false}, {"other=1\n", false}};
  for (const auto& [content, expected] : options) {
    folder.write("options.ini", content, false);
    EXPECT_EQ(folder.open()->getLogUploads(), expected) << content;
  }
}

TEST_F(AppConfigTest, SwitchesWithRulesOfTheirOwn) {
  const std::tuple<const char*, bool, bool> diskChecker[] = {
      {"", true, false}, {"diskCheckerModuleEnabled=2\n", true, true}, {"diskCheckerModuleEnabled=0\n", false, false},
      {"diskCheckerModuleEnabled=1\n", true, false}};
  for (const auto& [line, module, overview] : diskChecker) {
    folder.write("config.encini", std::string("productID=p\n") + line);
    auto c = folder.open();
    EXPECT_EQ(c->getDiskCheckerModuleEnabled(), module) << line;
    EXPECT_EQ(c->getDiskCheckerModuleOverviewPageEnabled(), overview) << line;
  }
  folder.write("config.encini",
               "productID=p\nbackupLocationURIScheme.webdav=1\nbackupPlanTemplate.Daily=1\n"
               "backupAPIBasicAuthEnabled=2\nuseCustomRootCertForBackupAPI=abc\n");
  auto c = folder.open();
  EXPECT_TRUE(c->getBackupLocationURISchemeSupported("FILE"));
  EXPECT_TRUE(c->getBackupLocationURISchemeSupported("WebDAV"));
  EXPECT_FALSE(c->getBackupLocationURISchemeSupported("dropbox"));
  EXPECT_TRUE(c->getBackupSourceURISchemeSupported("file"));
  EXPECT_FALSE(c->getBackupSourceURISchemeSupported("webdav"));
  EXPECT_TRUE(c->getBackupPlanTemplateSupported("Daily"));
  EXPECT_FALSE(c->getBackupPlanTemplateSupported("daily"));
  EXPECT_TRUE(c->getBackupAPIBasicAuthEnabled());
  EXPECT_FALSE(c->getUseCustomRootCertForBackupAPI());
}

TEST_F(AppConfigTest, ViewBackupModuleAsksTheInterfaceTypeOnlyWhenNeeded) {
  const std::tuple<const char*, bool> cases[] = {
      {"viewBackupModuleEnabled=1\nrestoreFileSelectionEnabled=1\nuserInterface=bad\n", true},
      {"viewBackupModuleEnabled=1\nuserInterface=standard\n", true},
      {"viewBackupModuleEnabled=1\nuserInterface=rescueSystem\n", false},
      {"viewBackupModuleEnabled=0\nuserInterface=bad\n", false},
  };
  for (const auto& [lines, expected] : cases) {
    folder.write("config.encini", std::string("productID=p\n") + lines);
    EXPECT_EQ(folder.open()->getViewBackupModuleEnabled(), expected) << lines;
  }
  folder.write("config.encini", "productID=p\nviewBackupModuleEnabled=1\n");
  EXPECT_EQ(errorOf([&] { folder.open()->getViewBackupModuleEnabled(); }), "Invalid type: ");
}

TEST_F(AppConfigTest, LoginTermsAndInterfaceTypes) {
  const std::pair<const char*, CAppConfig::LoginTerm> terms[] = {{"email", CAppConfig::loginTermEmail},
                                                                 {"login", CAppConfig::loginTermLogin},
                                                                 {"customerNo", CAppConfig::loginTermCustomerNo},
                                                                 {"userName", CAppConfig::loginTermUserName}};
  for (const auto& [text, term] : terms) {
    folder.write("config.encini", std::string("productID=p\nonlineAccountLoginTerm=") + text +
                                      "\nuserInterface=oneClick\n");
    auto c = folder.open();
    EXPECT_EQ(c->getOnlineAccountLoginTerm(), term);
    EXPECT_EQ(c->getUserInterfaceType(), strx::userInterfaceOneClick);
  }
  folder.write("config.encini", "productID=p\nonlineAccountLoginTerm=Email\n");
  EXPECT_EQ(errorOf([&] { folder.open()->getOnlineAccountLoginTerm(); }),
            "Invalid value for 'onlineAccountLoginTerm' in app config: 'Email'");
  EXPECT_EQ(errorOf([&] { folder.open()->getUserInterfaceType(); }), "Invalid type: ");
}

TEST_F(AppConfigTest, GoTargetsAreAddedToTheMap) {
  folder.write("config.encini",
               "productID=p\ngoTargetURL.b=B2\ngoTargetURL.c=C\nsecureGoTargetURL.s=S\n");
  std::map<String, String> map{{"a", "A"}, {"b", "B"}};
  folder.open()->getGoTargetURLMap(map, false);
  EXPECT_EQ(map, (std::map<String, String>{{"a", "A"}, {"b", "B2"}, {"c", "C"}}));
  std::map<String, String> secure;
  folder.open()->getGoTargetURLMap(secure, true);
  EXPECT_EQ(secure, (std::map<String, String>{{"s", "S"}}));
}

TEST_F(AppConfigTest, EveryNamedSwitchReadsItsKey) {
  std::string all = "productID=p\n";
#define STRX_APPCONFIG_SWITCH(getter, key) all += std::string(key) + "=1\n";
#include "strx/AppConfigSwitches.inc"
#undef STRX_APPCONFIG_SWITCH
  folder.write("config.encini", all);
  auto on = folder.open();
  folder.write("config.encini", "productID=p\n");
  auto off = folder.open();
#define STRX_APPCONFIG_SWITCH(getter, key) \
  EXPECT_TRUE(on->getter()) << #getter;    \
  EXPECT_FALSE(off->getter()) << #getter;
#include "strx/AppConfigSwitches.inc"
#undef STRX_APPCONFIG_SWITCH
  // A few keys spelled out, against a slip in the list.
  EXPECT_TRUE(on->getFastZLibEnabled());
  folder.write("config.encini", "productID=p\ncanHandleBitlockerDrives=1\nbackupOnShutDownEnabled=1\n"
                                "realTimeBackup.settings.sendReportMail=1\nidForPaths.windows=X\n");
  auto c = folder.open();
  EXPECT_TRUE(c->canHandleBitlockerDrives());
  EXPECT_TRUE(c->backupAndShutDownEnabled());
  EXPECT_TRUE(c->getReportEmailOnRealTimeBackupsSettingEnabled());
  EXPECT_EQ(c->getIDForPaths(), "X");
}

TEST_F(AppConfigTest, CopiesShareTheirSources) {
  auto c = folder.open();
  CAppConfig copy(*c);
  c->setValueNonPersistent("appName", "Changed");
  EXPECT_EQ(copy.getAppName(), "Changed");
}

namespace {
class CAppConfigRules : public CAppConfig {
 public:
  using CAppConfig::getConfigFolderOfProductFolder;
  using CAppConfig::hasVerboseLoggingMarker;
};
}  // namespace

TEST(AppConfig, ConfigFolderInTheProductFolderOrBesideIt) {
  ConfigFolder root;
  run("mkdir -p " + shellQuote(root.path("P/bin")));
  CAppConfig::WindowsPath product = basq::fromHostPath(root.path("P"));
  EXPECT_EQ(CAppConfigRules::getConfigFolderOfProductFolder(product).toString(),
            basq::fromHostPath(root.path("settings")).toString());
  run("mkdir -p " + shellQuote(root.path("P/settings")));
  EXPECT_EQ(CAppConfigRules::getConfigFolderOfProductFolder(product).toString(),
            basq::fromHostPath(root.path("P/settings")).toString());
}

TEST(AppConfig, VerboseLoggingMarkerInTheProductFolderOrBinFolders) {
  ConfigFolder root;
  for (const char* where : {"", "bin/", "bin32/"}) {
    run("rm -rf " + shellQuote(root.path("P")) + " && mkdir -p " + shellQuote(root.path("P/bin")) + " " +
        shellQuote(root.path("P/bin32")));
    CAppConfig::WindowsPath product = basq::fromHostPath(root.path("P"));
    EXPECT_FALSE(CAppConfigRules::hasVerboseLoggingMarker(product));
    std::ofstream(root.path(std::string("P/") + where + "verbose.logging")) << "";
    EXPECT_TRUE(CAppConfigRules::hasVerboseLoggingMarker(product)) << where;
  }
  // Decided once per process: a marker made later changes nothing.
  bool first = CAppConfig::isInVerboseLogMode();
  EXPECT_EQ(CAppConfig::isInVerboseLogMode(), first);
}

// The key that checks the configuration lies in the product folder, and
// only one that no other user could have written is taken.
TEST(AppConfig, PublicKeyOfTheProductFolderMustBeClosedToOthers) {
  ConfigFolder product;
  const std::string key = product.path("configKey.pem");
  std::ofstream(key) << product.publicKey().toUTF8();
  ::chmod(product.path("").c_str(), 0755);
  ::chmod(key.c_str(), 0644);
  EXPECT_EQ(CAppConfig::readPublicKeyOfProductFolder(product.windowsPath()), product.publicKey());
  auto refused = [&] {
    try {
      CAppConfig::readPublicKeyOfProductFolder(product.windowsPath());
    } catch (const basq::CError& e) {
      return e.getMessage().toUTF8().find("open to other users") != std::string::npos;
    }
    return false;
  };
  ::chmod(key.c_str(), 0666);
  EXPECT_TRUE(refused()) << "a key others may write";
  ::chmod(key.c_str(), 0644);
  ::chmod(product.path("").c_str(), 0777);
  EXPECT_TRUE(refused()) << "a folder others may write";
  ::chmod(product.path("").c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(refused()) << "a key of another user";
  }
}
