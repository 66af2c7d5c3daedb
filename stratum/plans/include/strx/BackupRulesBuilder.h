#pragma once
// The rules the system proposes, and the vocabulary of rule IDs by which
// they are recognised later. The IDs are stored with a plan and matched by
// the default-rule merge and by the application interface, so every ID
// below is part of the stored format.
//
// IDs are "stratum-1.0-sys-" (version 1) or "stratum-2.0-sys-" (version 2)
// followed by a name. Rules made here, except by the general makers, take
// every entry type, match names without regard to case and carry one ID.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/String.h"
#include "strx/BackupPathSet.h"
#include "strx/FileSet.h"
#include "strx/Rule.h"

namespace strx {

class CBackupRulesBuilder {
 public:
  using RuleEnum = basq::ITEnum<basq::P<CRule>>;

  CBackupRulesBuilder() = delete;

  // Version 2 gives the version-2 prefix, every other number version 1.
  static basq::String makeRuleID(basq::String name, int version);
  // Without the system prefixes, and without one trailing "-".
  static basq::String unMakeRuleID(const basq::String& id);

  static basq::String getInclusionUserDocumentsFolderId();
  static basq::String getInclusionUserPicturesFolderId();
  static basq::String getInclusionUserMusicFolderId();
  static basq::String getInclusionUserVideosFolderId();
  static basq::String getInclusionUserDownloadsFolderId();
  static basq::String getInclusionChromeId();
  static basq::String getInclusionFavoritesId();
  static basq::String getInclusionFirefoxId();
  static basq::String getInclusionMicrosoftEdgeId();
  static basq::String getInclusionOutlookId();
  static basq::String getInclusionThunderbirdId();
  static basq::String getInclusionWindowsCommunicationsAppsId();
  static basq::String getInclusionWindowsContactsId();

  static basq::String getInclusionLocalFixedMediumVolumeExtensionsPrefix();
  static basq::String getInclusionLocalFixedMediumVolumeMusicFilesIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumePicturesIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumePresentationsIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumeSpreadsheetsIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumeTextDocumentsIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumeVideosIdPrefix();
  static basq::String getInclusionLocalFixedMediumVolumeCustomExtensionIdPrefix();
  // The head of the per-extension rules of older plans.
  static basq::String getInclusionUserDriveExtensionsPrefix();

  static CBackupPathSet getLocalFixedMediumVolumePathSet();

  static basq::P<CRule> newInclusion(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                     CFileSet::RecursionType recursion, CFileSet::FolderTransparencyType transparency,
                                     CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                     const basq::String& id);
  static basq::P<CRule> newExclusion(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                     CFileSet::RecursionType recursion, CFileSet::FolderTransparencyType transparency,
                                     CFileSet::CaseSensitivityType caseSensitivity, IFileSet::TypeMask mask,
                                     const basq::String& id1, const basq::String& id2);
  static basq::P<CRule> newInclusionForAllUsers(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                                CFileSet::RecursionType recursion,
                                                CFileSet::FolderTransparencyType transparency,
                                                CFileSet::CaseSensitivityType caseSensitivity,
                                                IFileSet::TypeMask mask, const basq::String& id);
  static basq::P<CRule> newExclusionForAllUsers(const CBackupPathSet& baseFolders, const basq::String& namePattern,
                                                CFileSet::RecursionType recursion,
                                                CFileSet::FolderTransparencyType transparency,
                                                CFileSet::CaseSensitivityType caseSensitivity,
                                                IFileSet::TypeMask mask, const basq::String& id1,
                                                const basq::String& id2);

  // The special folder of a CSIDL number, everything in it; a folder the
  // machine does not have is a CError (domain "sys", code 2).
  static basq::P<CRule> newExclusionSpecialWindowsFolder(int csidl, const basq::String& id1,
                                                         const basq::String& id2, bool recursive);
  // The known folder ("{GUID}"), else the CSIDL folder (-1: none).
  static basq::P<CRule> newInclusionSpecialWindowsFolder(const basq::String& knownFolderID, int csidlFallback,
                                                         basq::String id, bool recursive);

  static basq::P<CRule> newInclusionUserDocumentsFolder();
  static basq::P<CRule> newInclusionUserPicturesFolder();
  static basq::P<CRule> newInclusionUserMusicFolder();
  static basq::P<CRule> newInclusionUserVideosFolder();
  static basq::P<CRule> newInclusionUserDownloadsFolder();
  static basq::P<CRule> newInclusionChrome();
  static basq::P<CRule> newInclusionFavorites();
  static basq::P<CRule> newInclusionFirefox();
  static basq::P<CRule> newInclusionMicrosoftEdge();
  static basq::P<CRule> newInclusionOutlook();
  static basq::P<CRule> newInclusionThunderbird();
  static basq::P<CRule> newInclusionWindowsCommunicationsApps();
  static basq::P<CRule> newInclusionWindowsContacts();

  // One rule per extension (given with its dot), ID prefix + extension.
  static basq::P<RuleEnum> newInclusionExtensionRules(const CBackupPathSet& baseFolders, const basq::String& idPrefix,
                                                      const basq::TArray<basq::String>& extensions);
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumeMusicFilesRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumePicturesRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumePresentationsRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumeSpreadsheetsRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumeTextDocumentsRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumeVideosRules();
  static basq::P<RuleEnum> newInclusionLocalFixedMediumVolumeCustomExtensionRules(
      const basq::TArray<basq::String>& extensions);
  static basq::P<CRule> newInclusionLocalFixedMediumVolumeCustomExtensionRule(const basq::String& extension);

  // A per-extension rule of an older plan ("user-drive-ext-" in either ID)
  // becomes a local fixed-medium volume rule, in place; others stay.
  static void convertLegacyRule(CRule* rule);
};

}  // namespace strx
