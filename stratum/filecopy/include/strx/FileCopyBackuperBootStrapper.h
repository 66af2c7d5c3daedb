#pragma once
// Sets up one run of a file-copy plan ("fileCopy" or "fileZIP") for the
// plan controller: checks the plan's zip settings, cleans the local temp
// folder, makes the storage through the chest and the backuper fresh or
// from the stored run state, stores that state and releases it all again.
//
// Control folder: "fileCopyRunState" (the state of an unfinished run:
// while it exists the plan has a run in progress), "fileCopyRunState-new"
// (each store writes here, then moves it over), "fileCopyStateDB"
// (reserved; nothing uses it).

#include <functional>

#include "basq/Signal.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/BackuperBootStrapperBase.h"
#include "strx/BackuperInterfaces.h"
#include "strx/FileCopyBackuper.h"

namespace strx {

class CFileCopyBackuperBootStrapper : public CBackuperBootStrapperBase, public virtual IBackuperBootStrapper {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // paceController may be null; so may hooks, the run's test hooks: they
  // hear "crashSafe", "written" and "moved" at each step of a store, and the
  // run's items their own steps.
  CFileCopyBackuperBootStrapper(IBackupPlan* plan, basq::CSignal* unpauseSignal, IPaceController* paceController,
                                bool useShadowFileSystem, int32_t maxConcurrentItemBackups,
                                basq::P<IRunHooks> hooks = nullptr);
  ~CFileCopyBackuperBootStrapper() override;

  // IBackuperBootStrapper
  void deleteRunState() override;
  void deletePermanentState() override;
  void initBackuper(IBackupChest* chest, CBackupTimeTracker* timeTracker, CBackupReportWriter* reportWriter,
                    basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) override;
  void deinitBackuper(bool storeStateFirst) override;
  void storeState() override;
  basq::P<IBackuper> getBackuperInterface() override { return m_backuper; }
  int32_t getDeletedPermanentStateCount() const override { return m_deletedPermanentStateCount; }
  basq::P<CVolumeShadowCopy> getVolumeShadowCopy() override { return m_volumeShadowCopy; }
  void onPlanLocationFixed(IBackupPlanBase* plan) override;

  basq::P<CFileCopyBackuper> getBackuper() const { return m_backuper; }
  basq::P<IFileCopyStorage> getStorage() const { return m_storage; }

  static void getControlFolderStateObjectNames(basq::TArray<basq::String>& names);
  static WindowsPath getRunStateFilePath(const WindowsPath& controlFolder) {
    return controlFolder << getRunStateFilename();
  }
  static basq::String getRunStateFilename() { return "fileCopyRunState"; }
  static basq::String getRunStateStagingFilename() { return "fileCopyRunState-new"; }
  static int32_t getDefaultMaxConcurrentItemBackups() { return 10; }
  // The local temp folder of file-copy runs, the running user's own:
  // <system temp>/<id for paths>-<uid>/fileCopy.
  static basq::CURI getTempFolderURI();
  // Makes the temp folder ours and empty: created 0700 where missing, else
  // refused unless it and its parent belong to this user, are no links and
  // no other user may write them; its entries are removed without following
  // links.
  static void prepareTempFolder(const basq::CURI& folder);

 protected:
  basq::P<CBackupReportWriter> getBackupReportWriter() override { return m_reportWriter; }
  void initStorage();
  void initAuxObjects(const CBackupRunBaseFoldersOrVolumeRoots& baseFolders, basq::IFileSystem* fileSystem,
                      const CPathToURIMapper* mapper);
  void deleteRunStateInternal(bool deinitFirst);

 private:
  void initBackuperInternal(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);

  basq::P<IBackupChest> m_chest;
  basq::P<CBackupTimeTracker> m_timeTracker;
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<basq::CSignal> m_unpauseSignal;
  basq::P<IPaceController> m_paceController;
  basq::P<IFileCopyStorage> m_storage;
  basq::P<CFileCopyBackuper> m_backuper;
  int32_t m_deletedPermanentStateCount = 0;
  int32_t m_maxConcurrentItemBackups;
  const basq::P<IRunHooks> m_hooks;
};

// Plans of the file-copy formats: in progress while "fileCopyRunState"
// exists in the control folder.
class CFileCopyBackupPlanStatusChecker : public CBackupPlanStatusCheckerBase {
 public:
  CFileCopyBackupPlanStatusChecker(const basq::String& planID, const Path& controlFolder);
  bool isBackupInProgress() const override;

 private:
  Path m_runStateFilePath;
};

}  // namespace strx
