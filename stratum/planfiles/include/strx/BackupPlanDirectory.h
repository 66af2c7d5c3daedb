#pragma once
// The plans of one installation, one XML file per plan in one folder:
// "backupplan-" + plan ID + ".xml", written through "tmp-" + that name and
// replacing the plan file whole when finished. The folder also holds each
// plan's control folder (plan ID, then "control").
//
// All plan files are loaded on first use into a cache (again after
// clearCache or add); callers get independent copies. Listeners hear of
// every plan stored or (re)loaded and of every plan removed or no longer
// found; they are called after the directory let go of its own hold of its
// re-entrant lock, and may call back into it.

#include "basq/Array.h"
#include "basq/Enum.h"
#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "strx/PlanDocument.h"
#include "strx/PlanInterfaces.h"

namespace strx {

// The logLoadErrors flag of getBackupPlanIEnum, named at calls (warn takes
// the loaders' kWarnOnLoad and kNoLoadWarnings).
inline constexpr bool kLogPlanLoadErrors = true;
inline constexpr bool kQuietPlanLoad = false;

class IBackupPlanDirectory : public virtual basq::IBase {
 public:
  virtual void clearCache() = 0;
  virtual basq::P<basq::ITEnum<basq::P<IBackupPlanBase>>> getBackupPlanIEnum(bool logLoadErrors, bool warn) = 0;
  virtual void add(const IBackupPlanBase* plan) = 0;
  virtual void remove(const IBackupPlanBase* plan) = 0;
  virtual bool contains(const IBackupPlanBase& plan) const = 0;
  virtual basq::TPathImpl<basq::CWindowsPathTraits> getPlanControlFolderWithinDirectory(
      const IBackupPlanBase* plan) const = 0;
};

class CBackupPlanDirectory : public basq::CBase, public virtual IBackupPlanDirectory {
 public:
  using Path = basq::TPathImpl<basq::CWindowsPathTraits>;

  class IListener : public virtual basq::IBase {
   public:
    virtual void onPlanAdded(const IBackupPlanBase& plan) = 0;
    virtual void onPlanRemoved(const IBackupPlanBase& plan) = 0;
  };

  // Nothing is read until the first enumeration.
  explicit CBackupPlanDirectory(const Path& folder);

  void clearCache() override;
  // Copies of the cached plans, in the sorted order of their file names.
  // Files that fail to load are skipped (and logged with logLoadErrors); a
  // missing folder is an empty directory.
  basq::P<basq::ITEnum<basq::P<IBackupPlanBase>>> getBackupPlanIEnum(bool logLoadErrors, bool warn) override;
  // Writes the plan's file (the folder is made, for its owner only, when
  // missing); on an error the old file stays and the cache is untouched.
  void add(const IBackupPlanBase* plan) override;
  void remove(const IBackupPlanBase* plan) override;
  // Whether the plan's file exists; the cache is not asked.
  bool contains(const IBackupPlanBase& plan) const override;
  Path getPlanControlFolderWithinDirectory(const IBackupPlanBase* plan) const override;

  // "backupplan-" + ID + ".xml"; an ID that cannot be a name is a
  // CBadPathError.
  static basq::String getPlanFileName(const basq::String& planID);
  Path getPlanFilePath(const IBackupPlanBase* plan) const;
  Path getTempPath(const IBackupPlanBase* plan) const;

  void addListener(IListener* listener, bool notifyExisting);
  // While set, loading treats the first plan file as failing with a copy
  // of the error (a test hook).
  void setFirstPlanLoadError(const basq::CError* error);

 protected:
  void loadPlans(bool logLoadErrors, bool warn);
  bool removePlanFromCache(const basq::String& planID);
  static void notifyListeners(const basq::TArray<basq::P<IListener>>& listeners, const IBackupPlanBase& plan,
                              bool added);

 private:
  mutable basq::CMutex m_lock;
  bool m_reload = true;
  const Path m_folder;
  basq::TArray<basq::P<IBackupPlanBase>> m_cache;
  basq::P<basq::CError> m_firstPlanLoadError;
  basq::TArray<basq::P<IListener>> m_listeners;
};

}  // namespace strx
