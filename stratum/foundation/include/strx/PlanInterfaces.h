#pragma once
// Plans, their rules and file sets, the path selectors of backup path
// sets, and the virtual root factories of smart rules.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Enum.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/EngineEnums.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CAppConfig;
class CBackupOptions;
class CBackupOptionsBase;
class CBackupUserCommands;
class CRule;
class CSchedule;

class ISmartRuleInfos : public virtual basq::IBase {
 public:
  virtual basq::P<IVirtualRootFactory> getOutlookVirtualRootFactory() const = 0;
  virtual void setOutlookVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getWindowsContactsVirtualRootFactory() const = 0;
  virtual void setWindowsContactsVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getFavoritesVirtualRootFactory() const = 0;
  virtual void setFavoritesVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getFirefoxVirtualRootFactory() const = 0;
  virtual void setFirefoxVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getThunderbirdVirtualRootFactory() const = 0;
  virtual void setThunderbirdVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getChromeVirtualRootFactory() const = 0;
  virtual void setChromeVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getWindowsCommunicationsAppsVirtualRootFactory() const = 0;
  virtual void setWindowsCommunicationsAppsVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<IVirtualRootFactory> getMicrosoftEdgeVirtualRootFactory() const = 0;
  virtual void setMicrosoftEdgeVirtualRootFactory(IVirtualRootFactory* factory) = 0;
  virtual basq::P<ISmartRuleInfos> deepClone() const = 0;
  virtual void deepCopyFrom(const ISmartRuleInfos* other) = 0;
};

class IFileSet : public virtual basq::IBase {
 public:
  // What an iteration knows of an item without asking the file system.
  struct OptimizedItemInfo;
  // Which entry types belong to the set (bits).
  using TypeMask = int32_t;
  enum : TypeMask { TypeFolder = 1, TypeFile = 2, TypeSymLink = 4, TypeSpecial = 8, TypeAll = 15 };
  // An entry type without a bit gives 0.
  static TypeMask fromFileInfoTypeToTypeMask(int fileInfoType) {
    switch (fileInfoType) {
      case 1: return TypeFile;
      case 2: return TypeFolder;
      case 3: return TypeSymLink;
      case 4: return TypeSpecial;
      default: return 0;
    }
  }
  // The lowest bit decides.
  static int fromTypeMaskToFileInfoType(TypeMask mask) {
    if (mask & TypeFolder) return 2;
    if (mask & TypeFile) return 1;
    if (mask & TypeSymLink) return 3;
    if (mask & TypeSpecial) return 4;
    return 0;
  }

  virtual void setReadOnly() = 0;
  virtual bool getReadOnly() const = 0;
  virtual void refresh() = 0;
  virtual basq::P<basq::ITEnum<CBackupPath>> getBaseFolderEnum() const = 0;
  virtual bool areAnyInclusionPartsMatchAnywhere() const = 0;
  virtual bool isAtLeastOnePossibleChildInSet(const OptimizedItemInfo& item) const = 0;
  virtual bool isAtLeastOnePossibleChildInSet(const IBackupFileInfo& item) const = 0;
  virtual bool areAllPossibleChildrenInSet(const OptimizedItemInfo& item) const = 0;
  virtual bool areAllPossibleChildrenInSet(const IBackupFileInfo& item) const = 0;
  virtual bool isInSet(const OptimizedItemInfo& item) const = 0;
  virtual bool isInSet(const IBackupFileInfo& item) const = 0;
  virtual bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const = 0;
  virtual bool isEqual(const IFileSet* other) const = 0;
  virtual basq::P<IFileSet> deepClone() const = 0;
};

// An ordered list of rules with a separate list of default rules.
class IBackupRules : public virtual basq::IBase {
 public:
  virtual void add(CRule* rule) = 0;
  virtual void remove(CRule* rule) = 0;
  virtual void clear() = 0;
  virtual void addDefault(CRule* rule) = 0;
  virtual void clearDefaults() = 0;
  virtual void restoreDefaults() = 0;
  virtual void updateDefaultInstances() = 0;
  virtual basq::P<basq::ITEnum<basq::P<CRule>>> getIEnum() const = 0;
  virtual basq::P<basq::ITEnum<basq::P<CRule>>> getDefaultsIEnum() const = 0;
  virtual basq::P<IBackupRules> deepClone() const = 0;
  virtual void deepCopyFrom(const IBackupRules* other) = 0;
};

class IBackupPathSelector : public virtual basq::IBase {
 public:
  virtual void refresh() = 0;
  // relative (may be null) receives the path relative to the matched root.
  virtual bool selectsPath(const CBackupPath& path, bool alsoBelow, CUniversalPath* relative) = 0;
};

class IBackupPlanBase : public virtual basq::IBase {
 public:
  virtual basq::String getID() const = 0;
  virtual basq::String getName() const = 0;
  virtual void setName(const basq::String& name) = 0;
  // Empty when the plan stores none.
  virtual basq::String tryGetAppLangID() const = 0;
  virtual void setAppLangID(const basq::String& id) = 0;
  virtual BackupFormat getBackupFormat() const = 0;
  virtual basq::PC<CSchedule> getSchedule() const = 0;
  virtual basq::P<CSchedule> getSchedule() = 0;
  virtual void setSchedule(CSchedule* schedule) = 0;
  virtual void setLocation(IBackupLocation* location) = 0;
  virtual basq::PC<IBackupLocation> getLocation() const = 0;
  virtual basq::P<IBackupLocation> getLocation() = 0;
  virtual basq::String getBackupLocationDescription() const = 0;
  virtual basq::String getControlFolder() const = 0;
  virtual void setControlFolder(const basq::String& folder) = 0;
  virtual void setUserProxyFolders(const basq::TArray<CNativePath>& folders) = 0;
  virtual void getUserProxyFolders(basq::TArray<CNativePath>& folders) const = 0;
  virtual void setNetAccessType(NetAccessType type) = 0;
  virtual NetAccessType getNetAccessType() const = 0;
  virtual basq::PC<CBackupOptionsBase> getOptionsBase() const = 0;
  virtual basq::P<CBackupOptionsBase> getOptionsBase() = 0;
  // The non-const form comes first here, unlike the other pairs.
  virtual basq::P<CBackupUserCommands> getUserCommands() = 0;
  virtual basq::PC<CBackupUserCommands> getUserCommands() const = 0;
  virtual void setUserCommands(CBackupUserCommands* commands) = 0;
  virtual void ensureDefaultRulesInitialized() = 0;
  virtual void restoreDefaultRules() = 0;
  virtual basq::P<IBackupPlanBase> clonePlanBase() const = 0;
  // Throws CBackupPlanUnsupportedError for a feature the configuration
  // lacks, or with fix switches the feature off and logs it.
  virtual void verifySupported(CAppConfig& config, bool fix) = 0;
};

class IBackupPlan : public virtual IBackupPlanBase {
 public:
  virtual basq::PC<IBackupRules> getInclusionRules() const = 0;
  virtual basq::P<IBackupRules> getInclusionRules() = 0;
  virtual basq::PC<IBackupRules> getExclusionRules() const = 0;
  virtual basq::P<IBackupRules> getExclusionRules() = 0;
  virtual void setInclusionRules(IBackupRules* rules) = 0;
  virtual void setExclusionRules(IBackupRules* rules) = 0;
  virtual basq::PC<CBackupOptions> getOptions() const = 0;
  virtual basq::P<CBackupOptions> getOptions() = 0;
  virtual basq::PC<ISmartRuleInfos> getSmartRuleInfos() const = 0;
  virtual basq::P<ISmartRuleInfos> getSmartRuleInfos() = 0;
  virtual void setSmartRuleInfos(ISmartRuleInfos* infos) = 0;
};

}  // namespace strx
