#include "strx/BackupRulesBuilder.h"

#include <vector>

#include "basq/Error.h"
#include "basq/SystemPaths.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

const String kV1 = u"stratum-1.0-sys-";
// A rule may name a folder that does not exist yet; it never creates one.
constexpr bool kMayBeMissing = false, kDontCreate = false;
const String kV2 = u"stratum-2.0-sys-";
const String kLocalFixedExt = u"local-fixed-medium-volumes-ext-";

P<CRule> makeRule(const CBackupPathSet& baseFolders, const String& namePattern, CFileSet::RecursionType recursion,
                  CFileSet::FolderTransparencyType transparency, CFileSet::CaseSensitivityType caseSensitivity,
                  IFileSet::TypeMask mask, bool including, const String& id1, const String& id2) {
  P<CFileSet> set = basq::makeP<CFileSet>(baseFolders, namePattern, recursion, transparency, caseSensitivity);
  set->setFileTypeMask(mask);
  return basq::makeP<CRule>(set.get(), including, id1, id2);
}

// Everything in one folder of the machine.
P<CRule> folderRule(const CNativePath& folder, const String& what, bool recursive,
                    CFileSet::FolderTransparencyType transparency, bool including, const String& id1,
                    const String& id2) {
  // An empty path set would select every path.
  if (folder.isEmpty())
    throw basq::CError("The folder " + what + " does not exist on this machine", "sys", 2,
                       basq::CProps{{"folder", what}});
  return makeRule(CBackupPathSet(CBackupPath(folder, CNativePath())), u"*",
                  recursive ? CFileSet::Recursive : CFileSet::NonRecursive, transparency, CFileSet::CaseInsensitive,
                  IFileSet::TypeAll, including, id1, id2);
}

P<CRule> virtualRootRule(const char16_t* rootPath, const String& id) {
  return makeRule(CBackupPathSet(CBackupPath(String(rootPath))), u"*", CFileSet::Recursive,
                  CFileSet::FoldersTransparent, CFileSet::CaseInsensitive, IFileSet::TypeAll, true, id, String());
}

basq::TArray<String> list(std::initializer_list<const char16_t*> items) {
  basq::TArray<String> out;
  for (const char16_t* item : items) out.add(String(item));
  return out;
}

P<CBackupRulesBuilder::RuleEnum> category(const String& prefix, std::initializer_list<const char16_t*> extensions) {
  return CBackupRulesBuilder::newInclusionExtensionRules(CBackupRulesBuilder::getLocalFixedMediumVolumePathSet(),
                                                         prefix, list(extensions));
}

}  // namespace

String CBackupRulesBuilder::makeRuleID(String name, int version) { return (version == 2 ? kV2 : kV1) + name; }

String CBackupRulesBuilder::unMakeRuleID(const String& id) {
  String out = id.replaced(kV1, String()).replaced(kV2, String());
  if (out.endsWith(u"-")) out = out.left(out.length() - 1);
  return out;
}

String CBackupRulesBuilder::getInclusionUserDocumentsFolderId() { return makeRuleID(u"ThisUserDocuments", 1); }
String CBackupRulesBuilder::getInclusionUserPicturesFolderId() { return makeRuleID(u"ThisUserPictures", 1); }
String CBackupRulesBuilder::getInclusionUserMusicFolderId() { return makeRuleID(u"ThisUserMusic", 1); }
String CBackupRulesBuilder::getInclusionUserVideosFolderId() { return makeRuleID(u"ThisUserVideos", 1); }
String CBackupRulesBuilder::getInclusionUserDownloadsFolderId() { return makeRuleID(u"ThisUserDownloads", 1); }
String CBackupRulesBuilder::getInclusionChromeId() { return makeRuleID(u"GoogleChrome", 1); }
String CBackupRulesBuilder::getInclusionFavoritesId() { return makeRuleID(u"Favorites", 1); }
String CBackupRulesBuilder::getInclusionFirefoxId() { return makeRuleID(u"Firefox", 1); }
String CBackupRulesBuilder::getInclusionMicrosoftEdgeId() { return makeRuleID(u"MSEdge", 1); }
String CBackupRulesBuilder::getInclusionOutlookId() { return makeRuleID(u"Outlook", 1); }
String CBackupRulesBuilder::getInclusionThunderbirdId() { return makeRuleID(u"Thunderbird", 1); }
String CBackupRulesBuilder::getInclusionWindowsCommunicationsAppsId() { return makeRuleID(u"Windows-CommApps", 1); }
String CBackupRulesBuilder::getInclusionWindowsContactsId() { return makeRuleID(u"Windows-Contacts", 1); }

String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeExtensionsPrefix() { return makeRuleID(kLocalFixedExt, 1); }
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeMusicFilesIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "music-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumePicturesIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "pictures-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumePresentationsIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "presentations-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeSpreadsheetsIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "spreadsheets-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeTextDocumentsIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "text-documents-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeVideosIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "videos-";
}
String CBackupRulesBuilder::getInclusionLocalFixedMediumVolumeCustomExtensionIdPrefix() {
  return getInclusionLocalFixedMediumVolumeExtensionsPrefix() + "custom-";
}
String CBackupRulesBuilder::getInclusionUserDriveExtensionsPrefix() { return makeRuleID(u"user-drive-ext-", 1); }

CBackupPathSet CBackupRulesBuilder::getLocalFixedMediumVolumePathSet() {
  return CBackupPathSet(String(u"|:s|/|localfixedmediumvolumes|"));
}

P<CRule> CBackupRulesBuilder::newInclusion(const CBackupPathSet& baseFolders, const String& namePattern,
                                           CFileSet::RecursionType recursion,
                                           CFileSet::FolderTransparencyType transparency,
                                           CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                           const String& id) {
  return makeRule(baseFolders, namePattern, recursion, transparency, caseSensitivity, mask, true, id, String());
}

P<CRule> CBackupRulesBuilder::newExclusion(const CBackupPathSet& baseFolders, const String& namePattern,
                                           CFileSet::RecursionType recursion,
                                           CFileSet::FolderTransparencyType transparency,
                                           CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                           const String& id1, const String& id2) {
  return makeRule(baseFolders, namePattern, recursion, transparency, caseSensitivity, mask, false, id1, id2);
}

P<CRule> CBackupRulesBuilder::newInclusionForAllUsers(const CBackupPathSet& baseFolders, const String& namePattern,
                                                      CFileSet::RecursionType recursion,
                                                      CFileSet::FolderTransparencyType transparency,
                                                      CFileSet::CaseSensitivityType caseSensitivity,
                                                      IFileSet::TypeMask mask, const String& id) {
  return newInclusion(baseFolders, namePattern, recursion, transparency, caseSensitivity, mask, id);
}

P<CRule> CBackupRulesBuilder::newExclusionForAllUsers(const CBackupPathSet& baseFolders, const String& namePattern,
                                                      CFileSet::RecursionType recursion,
                                                      CFileSet::FolderTransparencyType transparency,
                                                      CFileSet::CaseSensitivityType caseSensitivity,
                                                      IFileSet::TypeMask mask, const String& id1,
                                                      const String& id2) {
  return newExclusion(baseFolders, namePattern, recursion, transparency, caseSensitivity, mask, id1, id2);
}

P<CRule> CBackupRulesBuilder::newExclusionSpecialWindowsFolder(int csidl, const String& id1, const String& id2,
                                                               bool recursive) {
  return folderRule(basq::CSystemPaths::getWindowsSpecialFolder(csidl, false), "CSIDL " + basq::toString(csidl),
                    recursive, CFileSet::FoldersTransparent, false, id1, id2);
}

P<CRule> CBackupRulesBuilder::newInclusionSpecialWindowsFolder(const String& knownFolderID, int csidlFallback,
                                                               String id, bool recursive) {
  return folderRule(basq::CSystemPaths::getWindowsFolderWithFallbacks(knownFolderID, csidlFallback, String(), String(),
                                                                      kMayBeMissing, kDontCreate),
                    knownFolderID, recursive, CFileSet::FoldersTransparent, true, id, String());
}

P<CRule> CBackupRulesBuilder::newInclusionUserDocumentsFolder() {
  return folderRule(basq::CSystemPaths::getWindowsUserDocumentsFolder(true), "Documents", true,
                    CFileSet::FoldersOpaque, true, getInclusionUserDocumentsFolderId(), String());
}
P<CRule> CBackupRulesBuilder::newInclusionUserPicturesFolder() {
  return newInclusionSpecialWindowsFolder(u"{33E28130-4E1E-4676-835A-98395C3BC3BB}", 39,
                                          getInclusionUserPicturesFolderId(), true);
}
P<CRule> CBackupRulesBuilder::newInclusionUserMusicFolder() {
  return newInclusionSpecialWindowsFolder(u"{4BD8D571-6D19-48D3-BE97-422220080E43}", 13,
                                          getInclusionUserMusicFolderId(), true);
}
P<CRule> CBackupRulesBuilder::newInclusionUserVideosFolder() {
  return newInclusionSpecialWindowsFolder(u"{18989B1D-99B5-455B-841C-AB7C74E4DDFC}", 14,
                                          getInclusionUserVideosFolderId(), true);
}
P<CRule> CBackupRulesBuilder::newInclusionUserDownloadsFolder() {
  return newInclusionSpecialWindowsFolder(u"{374DE290-123F-4565-9164-39C4925E467B}", -1,
                                          getInclusionUserDownloadsFolderId(), true);
}

P<CRule> CBackupRulesBuilder::newInclusionChrome() { return virtualRootRule(u"|$googlechrome|/", getInclusionChromeId()); }
P<CRule> CBackupRulesBuilder::newInclusionFavorites() {
  return virtualRootRule(u"|$favorites|/", getInclusionFavoritesId());
}
P<CRule> CBackupRulesBuilder::newInclusionFirefox() { return virtualRootRule(u"|$firefox|/", getInclusionFirefoxId()); }
P<CRule> CBackupRulesBuilder::newInclusionMicrosoftEdge() {
  return virtualRootRule(u"|$msedge|/", getInclusionMicrosoftEdgeId());
}
P<CRule> CBackupRulesBuilder::newInclusionOutlook() { return virtualRootRule(u"|$outlook|/", getInclusionOutlookId()); }
P<CRule> CBackupRulesBuilder::newInclusionThunderbird() {
  return virtualRootRule(u"|$thunderbird|/", getInclusionThunderbirdId());
}
P<CRule> CBackupRulesBuilder::newInclusionWindowsCommunicationsApps() {
  return virtualRootRule(u"|$windows-commapps|/", getInclusionWindowsCommunicationsAppsId());
}
P<CRule> CBackupRulesBuilder::newInclusionWindowsContacts() {
  return virtualRootRule(u"|$windows-contacts|/", getInclusionWindowsContactsId());
}

P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionExtensionRules(
    const CBackupPathSet& baseFolders, const String& idPrefix, const basq::TArray<String>& extensions) {
  std::vector<P<CRule>> rules;
  for (const String& extension : extensions)
    rules.push_back(makeRule(baseFolders, "*" + extension, CFileSet::Recursive, CFileSet::FoldersTransparent,
                             CFileSet::CaseInsensitive, IFileSet::TypeAll, true, idPrefix + extension, String()));
  return P<RuleEnum>(new basq::TEnum<P<CRule>>(std::move(rules)));
}

P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeMusicFilesRules() {
  return category(getInclusionLocalFixedMediumVolumeMusicFilesIdPrefix(),
                  {u".mp3", u".wma", u".wav", u".flac", u".mpa", u".aac", u".m3u", u".mid", u".ogg", u".ape"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumePicturesRules() {
  return category(getInclusionLocalFixedMediumVolumePicturesIdPrefix(),
                  {u".jpg", u".png", u".raw", u".gif", u".jpeg", u".ai", u".bmp", u".psd", u".pdf", u".tiff"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumePresentationsRules() {
  return category(getInclusionLocalFixedMediumVolumePresentationsIdPrefix(),
                  {u".ppt", u".pptx", u".odp", u".pps", u".ppsx"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeSpreadsheetsRules() {
  return category(getInclusionLocalFixedMediumVolumeSpreadsheetsIdPrefix(),
                  {u".xls", u".xlsx", u".ods", u".csv", u".123", u".wks"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeTextDocumentsRules() {
  return category(getInclusionLocalFixedMediumVolumeTextDocumentsIdPrefix(),
                  {u".doc", u".docx", u".odt", u".txt", u".rtf", u".pdf", u".wps", u".wpd", u".dot"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeVideosRules() {
  return category(getInclusionLocalFixedMediumVolumeVideosIdPrefix(),
                  {u".avi", u".mpg", u".wmv", u".asf", u".asx", u".mov", u".mp4", u".qt"});
}
P<CBackupRulesBuilder::RuleEnum> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeCustomExtensionRules(
    const basq::TArray<String>& extensions) {
  return newInclusionExtensionRules(getLocalFixedMediumVolumePathSet(),
                                    getInclusionLocalFixedMediumVolumeCustomExtensionIdPrefix(), extensions);
}
P<CRule> CBackupRulesBuilder::newInclusionLocalFixedMediumVolumeCustomExtensionRule(const String& extension) {
  return newInclusionLocalFixedMediumVolumeCustomExtensionRules(basq::TArray<String>{extension})->next();
}

void CBackupRulesBuilder::convertLegacyRule(CRule* rule) {
  const String legacy = getInclusionUserDriveExtensionsPrefix();
  String taken;
  if (rule->getID1().startsWith(legacy))
    taken = rule->getID1();
  else if (rule->getID2().startsWith(legacy))
    taken = rule->getID2();
  else
    return;
  rule->setID1(getInclusionLocalFixedMediumVolumeExtensionsPrefix() + taken.mid(legacy.length()));
  rule->setID2(String());
  if (P<CFileSet> set = rule->getFileSet()) set->setBaseFolderPathSet(getLocalFixedMediumVolumePathSet());
}

}  // namespace strx
