#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRules.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFolder.h"
#include "TestMachine.h"
#include "TestPlans.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using strxtest::plans::CTestMachine;

const CScheduleEntry kWeeklyMonday(CScheduleEntry::weekly, 0, 0, 0, basq::CTimeFields::monday, 0, 1);

std::vector<P<CRule>> rulesOf(const IBackupRules& rules, bool defaults = false) {
  std::vector<P<CRule>> out;
  P<basq::ITEnum<P<CRule>>> e = defaults ? rules.getDefaultsIEnum() : rules.getIEnum();
  P<CRule> r;
  while (e->next(r)) out.push_back(r);
  return out;
}

P<CFileSystemBackupLocation> location(const char* name) {
  return basq::makeP<CFileSystemBackupLocation>(name, CVolumeBasedURI(), basq::CURI("E:\\Backups"));
}

TEST(BackupPlanTest, NewPlan) {
  CBackupPlan plan(u"plan-1");
  EXPECT_EQ(plan.getID(), u"plan-1");
  EXPECT_EQ(plan.getName(), u"");
  EXPECT_EQ(plan.tryGetAppLangID(), u"");
  EXPECT_EQ(plan.getControlFolder(), u"");
  EXPECT_EQ(plan.getNetAccessType(), netAccessLogin);
  ASSERT_EQ(plan.getSchedule()->getEntries().size(), 1u);
  EXPECT_EQ(plan.getSchedule()->getEntries()[0], kWeeklyMonday);
  EXPECT_EQ(*plan.getOptions(), CBackupOptions()) << "constructor defaults, not those of a new plan";
  EXPECT_EQ(plan.getBackupFormat(), backupFormatStandard);
  plan.getOptions()->setFormat(backupFormatFileCopy);
  EXPECT_EQ(plan.getBackupFormat(), backupFormatFileCopy) << "the plan hands out its own options";
  EXPECT_EQ(plan.getOptionsBase().get(), static_cast<CBackupOptionsBase*>(plan.getOptions().get()));
  EXPECT_TRUE(rulesOf(*plan.getInclusionRules()).empty());
  EXPECT_TRUE(rulesOf(*plan.getExclusionRules()).empty());
  EXPECT_FALSE(plan.getSmartRuleInfos()->getOutlookVirtualRootFactory());
  EXPECT_TRUE(plan.getUserCommands()->getCommandMap().empty());
  ASSERT_TRUE(plan.getLocation());
  basq::TArray<CNativePath> folders{CNativePath(u"x"), CNativePath(u"y")};
  plan.setUserProxyFolders({CNativePath(u"C:\\proxy")});
  plan.getUserProxyFolders(folders);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].toString(), u"C:\\proxy");

  // An empty ID gets a new one each time.
  const String id = CBackupPlan().getID();
  EXPECT_FALSE(id.empty());
  EXPECT_NE(CBackupPlan().getID(), id);
}

TEST(ImageBackupPlanTest, NewPlan) {
  CImageBackupPlan plan(u"img");
  EXPECT_EQ(plan.getID(), u"img");
  plan.setID(u"img-2");
  EXPECT_EQ(plan.getID(), u"img-2");
  EXPECT_EQ(plan.getBackupFormat(), backupFormatImage);
  EXPECT_EQ(*plan.getOptions(), CImageBackupOptions());
  ASSERT_EQ(plan.getSchedule()->getEntries().size(), 1u);
  EXPECT_EQ(plan.getSchedule()->getEntries()[0], kWeeklyMonday);
  EXPECT_TRUE(plan.getSourceVolumeIDs().empty());
  EXPECT_EQ(plan.getLocation().get(), static_cast<IBackupLocation*>(plan.getFileSystemLocation().get()));

  P<CFileSystemBackupLocation> kept = location("Image");
  plan.setLocation(kept);
  EXPECT_EQ(plan.getFileSystemLocation().get(), kept.get());
  EXPECT_EQ(plan.getBackupLocationDescription(), kept->getDescription());
  class COtherLocation : public basq::CBase, public virtual IBackupLocation {
   public:
    bool isEqual(IBackupLocation*) const override { return false; }
    String getDescription() const override { return u"other"; }
    String getLocationIDString() const override { return u"other"; }
    P<IBackupLocation> cloneLocation() const override { return nullptr; }
  };
  EXPECT_THROW(plan.setLocation(basq::makeP<COtherLocation>()), basq::CCastError);
  EXPECT_EQ(plan.getFileSystemLocation().get(), kept.get());
}

class CRootFactory : public basq::CBase, public virtual IVirtualRootFactory, public virtual IVirtualFileObjectFactory {
 public:
  CBackupPath getRootBackupPath() const override { return CBackupPath(String(u"|$firefox|/")); }
  P<IVirtualFolder> createRootFolder(IBackupFileSystem*) const override { return nullptr; }
  P<CVirtualFileObject> createFileObject(CVirtualFolder*, IBackupFileSystem*) const override { return nullptr; }
  P<IVirtualFileObjectFactory> deepClone() const override { return basq::makeP<CRootFactory>(); }
  P<basq::ITEnum<String>> getBaseFoldersOfContainedRealObjects() const override { return nullptr; }
};

// Every member of a clone changed: the source stays as it was, except the
// file sets of its rules, which the clone shares.
TEST(BackupPlanTest, ClonesAreIndependent) {
  CBackupPlan source(u"src");
  source.setName(u"Docs");
  source.setAppLangID(u"de");
  source.setControlFolder(u"C:\\ctl");
  source.setUserProxyFolders({CNativePath(u"C:\\p")});
  source.setLocation(location("Docs"));
  source.getInclusionRules()->add(strxtest::plans::folderRule(u"C:\\Users", true));
  source.getExclusionRules()->addDefault(strxtest::plans::folderRule(u"C:\\Users\\tmp", false));
  source.getSchedule()->getEntries()[0].setHour(5);
  source.getOptions()->setMaxReports(7);
  source.getSmartRuleInfos()->setFirefoxVirtualRootFactory(basq::makeP<CRootFactory>());
  source.getUserCommands()->setBeforeStartCommand(CUserCommand(u"before", true));

  P<IBackupPlanBase> base = source.clonePlanBase();
  P<CBackupPlan> clone = basq::castTo<CBackupPlan>(base);
  EXPECT_EQ(clone->getID(), u"src");
  EXPECT_EQ(clone->getName(), u"Docs");
  EXPECT_EQ(clone->getSchedule()->getEntries()[0].getHour(), 5);
  EXPECT_EQ(clone->getOptions()->getMaxReports(), 7);
  EXPECT_EQ(clone->getBackupLocationDescription(), source.getBackupLocationDescription());
  ASSERT_TRUE(clone->getSmartRuleInfos()->getFirefoxVirtualRootFactory());
  EXPECT_NE(clone->getSmartRuleInfos()->getFirefoxVirtualRootFactory().get(),
            source.getSmartRuleInfos()->getFirefoxVirtualRootFactory().get());
  EXPECT_EQ(rulesOf(*clone->getExclusionRules(), true).size(), 1u);

  clone->setName(u"changed");
  clone->setAppLangID(u"fr");
  clone->setControlFolder(u"C:\\other");
  clone->setUserProxyFolders({});
  clone->setNetAccessType(netAccessUserProxy);
  *basq::castTo<CFileSystemBackupLocation>(clone->getLocation()) = *location("Elsewhere");
  const std::vector<P<CRule>> cloneRules = rulesOf(*clone->getInclusionRules());
  ASSERT_EQ(cloneRules.size(), 1u);
  clone->getInclusionRules()->remove(cloneRules[0]);
  clone->getExclusionRules()->clearDefaults();
  clone->getSchedule()->getEntries().clear();
  clone->getOptions()->setMaxReports(1);
  clone->getSmartRuleInfos()->setFirefoxVirtualRootFactory(nullptr);
  clone->getUserCommands()->setBeforeStartCommand(CUserCommand());

  EXPECT_EQ(source.getName(), u"Docs");
  EXPECT_EQ(source.tryGetAppLangID(), u"de");
  EXPECT_EQ(source.getControlFolder(), u"C:\\ctl");
  basq::TArray<CNativePath> folders;
  source.getUserProxyFolders(folders);
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_EQ(source.getNetAccessType(), netAccessLogin);
  EXPECT_EQ(basq::castTo<CFileSystemBackupLocation>(source.getLocation())->getSubFolderName(), u"Docs");
  EXPECT_EQ(rulesOf(*source.getInclusionRules()).size(), 1u);
  EXPECT_EQ(rulesOf(*source.getExclusionRules(), true).size(), 1u);
  EXPECT_EQ(source.getSchedule()->getEntries().size(), 1u);
  EXPECT_EQ(source.getOptions()->getMaxReports(), 7);
  EXPECT_TRUE(source.getSmartRuleInfos()->getFirefoxVirtualRootFactory());
  EXPECT_EQ(source.getUserCommands()->getBeforeStartCommand(), CUserCommand(u"before", true));
  // The rules are copies; their file sets are shared.
  EXPECT_NE(cloneRules[0].get(), rulesOf(*source.getInclusionRules())[0].get());
  cloneRules[0]->getFileSet()->setNamePattern(u"*.doc");
  EXPECT_EQ(rulesOf(*source.getInclusionRules())[0]->getFileSet()->getNamePattern(), u"*.doc");
}

TEST(ImageBackupPlanTest, ClonesAreIndependent) {
  CImageBackupPlan source(u"img");
  source.setName(u"Image");
  source.setLocation(location("Image"));
  source.getSourceVolumeIDs().add(basq::CVolumeID());
  source.getOptions()->setMaxReports(4);
  source.getUserCommands()->setAfterStopCommand(CUserCommand(u"after", false));

  P<CImageBackupPlan> clone = basq::castTo<CImageBackupPlan>(source.clonePlanBase());
  EXPECT_EQ(clone->getID(), u"img");
  EXPECT_EQ(clone->getSourceVolumeIDs().size(), 1u);
  EXPECT_NE(clone->getOptions().get(), source.getOptions().get());
  EXPECT_NE(clone->getSchedule().get(), source.getSchedule().get());
  EXPECT_NE(clone->getFileSystemLocation().get(), source.getFileSystemLocation().get());
  EXPECT_NE(clone->getUserCommands().get(), source.getUserCommands().get());

  clone->setID(u"other");
  clone->setName(u"changed");
  clone->getSourceVolumeIDs().clear();
  clone->getOptions()->setMaxReports(9);
  clone->getOptions()->getVersioningOptionAlternatives().clear();
  clone->getSchedule()->getEntries().clear();
  *clone->getFileSystemLocation() = *location("Elsewhere");
  clone->getUserCommands()->setAfterStopCommand(CUserCommand());

  EXPECT_EQ(source.getID(), u"img");
  EXPECT_EQ(source.getName(), u"Image");
  EXPECT_EQ(source.getSourceVolumeIDs().size(), 1u);
  EXPECT_EQ(source.getOptions()->getMaxReports(), 4);
  EXPECT_EQ(source.getOptions()->getVersioningOptionAlternatives().size(), 1u);
  EXPECT_EQ(source.getSchedule()->getEntries().size(), 1u);
  EXPECT_EQ(source.getFileSystemLocation()->getSubFolderName(), u"Image");
  EXPECT_EQ(source.getUserCommands()->getAfterStopCommand(), CUserCommand(u"after", false));
}

const char* const kVolA = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
const char* const kVolB = "\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\";
const char* const kVolD = "\\\\?\\Volume{dddddddd-0000-0000-0000-000000000004}\\";
const char* const kVolE = "\\\\?\\Volume{eeeeeeee-0000-0000-0000-000000000005}\\";

// Two volumes of one ID, a boot-code-only one and a removable one.
void writeVolumes(CTestMachine& m) {
  m.write("devices.ini", std::string("[volume.a]\nid=") + kVolA + "\nfolder=" + m.hostFolder("va") +
                             "\nmount=C:\\\n\n[volume.a2]\nid=" + kVolA + "\nfolder=" + m.hostFolder("va2") +
                             "\nmount=E:\\\n\n[volume.b]\nid=" + kVolB + "\nfolder=" + m.hostFolder("vb") +
                             "\nbootCodeOnly=true\n\n[volume.d]\nid=" + kVolD + "\nfolder=" + m.hostFolder("vd") +
                             "\nmount=F:\\\n\n[volume.e]\nid=" + kVolE + "\nfolder=" + m.hostFolder("ve") +
                             "\nmount=G:\\\nremovable=true\n");
}

std::vector<std::string> texts(const basq::TArray<basq::CVolumeID>& ids) {
  std::vector<std::string> out;
  for (const basq::CVolumeID& id : ids) out.push_back(id.toString().toUTF8());
  return out;
}

TEST(ImageBackupPlanTest, DefaultVolumesAreTheInternalDiskVolumes) {
  CTestMachine machine;
  writeVolumes(machine);
  CImageBackupPlan plan(u"img");
  plan.getSourceVolumeIDs().add(basq::CVolumeID::fromWindowsVolumeName(String(kVolE)));
  plan.restoreDefaultRules();
  const std::vector<std::string> expected{kVolA, kVolD};
  EXPECT_EQ(texts(plan.getSourceVolumeIDs()), expected);

  // A clone takes the list over and does not read the volumes again.
  P<CImageBackupPlan> clone = basq::castTo<CImageBackupPlan>(plan.clonePlanBase());
  machine.write("devices.ini", "");
  clone->getSourceVolumeIDs().clear();
  clone->restoreDefaultRules();
  EXPECT_EQ(texts(clone->getSourceVolumeIDs()), expected);
  // A new plan reads the machine as it is now.
  CImageBackupPlan later(u"later");
  later.restoreDefaultRules();
  EXPECT_EQ(texts(later.getSourceVolumeIDs()).size(), 1u) << "drive C: of the drive map only";
}

// Special folders for rows 12 to 16 of the defaults.
void writeSpecialFolders(CTestMachine& m, bool withCookies = true, const std::string& more = std::string()) {
  std::string ini = "[csidl]\n";
  for (int csidl : {59, 19, 32, 34})
    ini += std::to_string(csidl) + "=" + m.hostFolder("sf" + std::to_string(csidl)) + "\n";
  if (withCookies) ini += "33=" + m.hostFolder("cookies") + "\n";
  m.write("folders.ini", ini + more);
}

struct Expected {
  std::string pattern, base, id1, id2;
};

std::vector<Expected> systemDefaults() {
  std::vector<Expected> out;
  for (const char* name : {"hybernate.sys", "pagefile.sys", "boot.ini", "autoexec.bat", "config.sys", "io.sys",
                           "ntldr", "ntdetect.com", "command.com", "msdos.sys"})
    out.push_back({name, "|:s|/|windrives|", std::string("stratum-2.0-sys-windows-") + name,
                   std::string("stratum-1.0-sys-windows-") + name});
  out.push_back({"System Volume Information", "|:s|/|windrives|", "stratum-2.0-sys-windows-SystemVolumeInformation",
                 "stratum-1.0-sys-windows-SystemVolumeInformation"});
  const std::pair<const char*, const char*> special[] = {{"sf59", "CDBURN_AREA"}, {"sf19", "NETHOOD"},
                                                         {"sf32", "INTERNET_CACHE"}, {"sf34", "HISTORY"},
                                                         {"cookies", "COOKIES"}};
  for (auto [folder, name] : special)
    out.push_back({"*", CTestMachine::windowsPath(folder), std::string("stratum-1.0-sys-windows-CSIDL_") + name, ""});
  return out;
}

void expectRules(const std::vector<P<CRule>>& rules, const std::vector<Expected>& expected) {
  ASSERT_EQ(rules.size(), expected.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const CRule& r = *rules[i];
    EXPECT_EQ(r.getFileSet()->getNamePattern().toUTF8(), expected[i].pattern) << i;
    EXPECT_EQ(r.getFileSet()->getBaseFolderPathSet().getSelectionString().toUTF8(), expected[i].base) << i;
    EXPECT_EQ(r.getID1().toUTF8(), expected[i].id1) << i;
    EXPECT_EQ(r.getID2().toUTF8(), expected[i].id2) << i;
    EXPECT_FALSE(r.isIncluding()) << i;
    EXPECT_FALSE(r.getFileSet()->isCaseSensitive()) << i;
    const bool rootFile = i < 10, svi = i == 10;
    EXPECT_EQ(r.getFileSet()->getFileTypeMask(), rootFile ? 2 : svi ? 1 : 15) << i;
    EXPECT_EQ(r.getFileSet()->isRecursive(), !rootFile) << i;
    EXPECT_EQ(r.getFileSet()->areFoldersTransparent(), !rootFile && !svi) << i;
  }
}

TEST(BackupPlanDefaultsTest, WithoutOneDriveAndStoreAppsTheSixteenRulesInOrder) {
  CTestMachine machine;
  writeSpecialFolders(machine);
  CBackupPlan plan(u"p");
  plan.ensureDefaultRulesInitialized();
  expectRules(rulesOf(*plan.getExclusionRules(), true), systemDefaults());
  EXPECT_TRUE(rulesOf(*plan.getExclusionRules()).empty()) << "defaults stay out of the user rules";
  EXPECT_TRUE(rulesOf(*plan.getInclusionRules(), true).empty());

  plan.ensureDefaultRulesInitialized();
  EXPECT_EQ(rulesOf(*plan.getExclusionRules(), true).size(), 16u) << "built once";

  // A replaced collection gets them again, its own defaults emptied first.
  P<CBackupRules> fresh = basq::makeP<CBackupRules>();
  fresh->addDefault(strxtest::plans::folderRule(u"C:\\x", false));
  plan.setExclusionRules(fresh);
  plan.ensureDefaultRulesInitialized();
  expectRules(rulesOf(*fresh, true), systemDefaults());

  // A user rule carrying a default's ID keeps that default out.
  P<CRule> pagefile = strxtest::plans::folderRule(u"C:\\pagefile.sys", false);
  pagefile->setID1(CBackupRulesBuilder::makeRuleID(u"windows-pagefile.sys", 2));
  fresh->add(pagefile);
  plan.restoreDefaultRules();
  const std::vector<P<CRule>> users = rulesOf(*fresh);
  ASSERT_EQ(users.size(), 16u);
  EXPECT_EQ(users[0].get(), pagefile.get());
  EXPECT_EQ(users[1]->getID1(), u"stratum-2.0-sys-windows-hybernate.sys");
  EXPECT_EQ(users[2]->getID1(), u"stratum-2.0-sys-windows-boot.ini");

  // A copy holds copies of the defaults until it builds its own.
  P<CBackupPlan> clone = basq::castTo<CBackupPlan>(plan.clonePlanBase());
  const std::vector<P<CRule>> copied = rulesOf(*clone->getExclusionRules(), true);
  ASSERT_EQ(copied.size(), 16u);
  clone->ensureDefaultRulesInitialized();
  const std::vector<P<CRule>> rebuilt = rulesOf(*clone->getExclusionRules(), true);
  ASSERT_EQ(rebuilt.size(), 16u);
  EXPECT_NE(rebuilt[0].get(), copied[0].get());
}

TEST(BackupPlanDefaultsTest, AMissingSpecialFolderIsLoggedAndSkipped) {
  CTestMachine machine;
  writeSpecialFolders(machine, false);
  basq::CLogCapture log;
  CBackupPlan plan(u"p");
  plan.ensureDefaultRulesInitialized();
  std::vector<Expected> expected = systemDefaults();
  expected.pop_back();
  expectRules(rulesOf(*plan.getExclusionRules(), true), expected);
  EXPECT_TRUE(log.contains(u"addDefaultExclusionSpecialWindowsFolder ignored error", basq::LogError));
}

// One folder found three ways gives one rule; folders are numbered in
// ordinal order of their texts; the package root comes last.
TEST(BackupPlanDefaultsTest, OneDriveFoldersAndThePackageRoot) {
  CTestMachine machine;
  const std::string one = machine.hostFolder("OneDrive - Work");
  machine.hostFolder("OneDrive");
  writeSpecialFolders(machine, true, "[known]\n{A52BBA46-E9E1-435F-B3D9-28DAA648C0F6}=" + one + "\n");
  machine.setEnv("OneDriveCommercial", CTestMachine::windowsPath("OneDrive - Work"));
  machine.setEnv("OneDriveConsumer", one);
  const String accounts = u"Software\\Microsoft\\OneDrive\\Accounts";
  CTestMachine::setRegistryString(basq::CRegistryKey::hiveCurrentUser, accounts + u"\\Business1", u"UserFolder",
                                  String(CTestMachine::windowsPath("OneDrive - Work")));
  CTestMachine::setRegistryString(basq::CRegistryKey::hiveCurrentUser, accounts + u"\\Personal", u"UserFolder",
                                  String(CTestMachine::windowsPath("OneDrive")));
  CTestMachine::setRegistryString(basq::CRegistryKey::hiveCurrentUser, accounts + u"\\Broken", u"Other", u"x");
  CTestMachine::setRegistryString(basq::CRegistryKey::hiveLocalMachine,
                                  u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx", u"PackageRoot",
                                  u"C:\\Program Files\\WindowsApps");
  CBackupPlan plan(u"p");
  plan.ensureDefaultRulesInitialized();
  std::vector<Expected> expected = systemDefaults();
  expected.push_back({"*", "C:\\OneDrive", "stratum-1.0-sys-windows-oneDrive0", ""});
  expected.push_back({"*", "C:\\OneDrive - Work", "stratum-1.0-sys-windows-oneDrive1", ""});
  expected.push_back({"*", "C:\\Program Files\\WindowsApps", "stratum-1.0-sys-windows-StoreApps-PackageRoot", ""});
  expectRules(rulesOf(*plan.getExclusionRules(), true), expected);
}

}  // namespace
}  // namespace strx

namespace strx {
namespace {

// The user's folders through the machine's folder table.
TEST(RulesBuilderFoldersTest, SmartFolderRulesAndMissingFolders) {
  CTestMachine machine;
  const std::string docs = machine.hostFolder("Docs"), pics = machine.hostFolder("Pics");
  machine.write("folders.ini", "[known]\n{FDD39AD0-238F-46AF-ADB4-6C85480369C7}=" + docs +
                                   "\n[csidl]\n39=" + pics + "\n59=" + machine.hostFolder("Burn") + "\n");
  P<CRule> documents = CBackupRulesBuilder::newInclusionUserDocumentsFolder();
  EXPECT_EQ(documents->getID1(), u"stratum-1.0-sys-ThisUserDocuments");
  EXPECT_EQ(documents->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"C:\\Docs");
  EXPECT_FALSE(documents->getFileSet()->areFoldersTransparent()) << "the only smart rule with opaque folders";
  EXPECT_TRUE(documents->isIncluding());
  P<CRule> pictures = CBackupRulesBuilder::newInclusionUserPicturesFolder();
  EXPECT_EQ(pictures->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"C:\\Pics") << "CSIDL fallback";
  EXPECT_TRUE(pictures->getFileSet()->areFoldersTransparent());
  EXPECT_EQ(pictures->getFileSet()->getFileTypeMask(), 15);
  P<CRule> burn = CBackupRulesBuilder::newExclusionSpecialWindowsFolder(59, u"a", u"b", false);
  EXPECT_FALSE(burn->isIncluding());
  EXPECT_FALSE(burn->getFileSet()->isRecursive());
  EXPECT_EQ(burn->getID2(), u"b");
  // A folder the machine does not have is an error, never a rule over
  // every path.
  EXPECT_THROW(CBackupRulesBuilder::newExclusionSpecialWindowsFolder(19, u"a", u"", true), basq::CError);
  EXPECT_THROW(CBackupRulesBuilder::newInclusionSpecialWindowsFolder(u"{00000000-1111-2222-3333-444444444444}", -1,
                                                                     u"x", true),
               basq::CError);
}

}  // namespace
}  // namespace strx
