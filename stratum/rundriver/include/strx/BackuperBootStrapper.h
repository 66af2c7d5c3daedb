#pragma once
// CBackuperBootStrapper: everything one data-based file backup run of a plan
// needs on the client side. It owns the plan's state database (one
// transaction open between checkpoints), imports what older versions left in
// the control folder once, builds the storage, parameters and ID managers,
// creates or resumes the backuper, and stores checkpoints: the storage's
// changes made crash-safe first, then the state blobs committed.
//
// Control folder: "stateDB" (with the blobs "backuperState",
// "runBaseFolders", "volumeIDManagerState"), "chestState" (the storage's
// own state) and the legacy files "historyDB", "volumeIDs", "nodeIDs",
// "backupState", "backupRunManagerState", "historyDBStaging".

#include <cstdint>
#include <functional>
#include <memory>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/Path.h"
#include "strx/BackupParams.h"
#include "strx/BackupStateDB.h"
#include "strx/Backuper.h"
#include "strx/BackuperBootStrapperBase.h"
#include "strx/BackuperInterfaces.h"
#include "strx/NodeIDManager.h"
#include "strx/PieceWorkers.h"
#include "strx/RunOptions.h"
#include "strx/VolumeIDManager.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

class CBackuperBootStrapper : public CBackuperBootStrapperBase, public virtual IBackuperBootStrapper {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // Every opening of the state database uses these: 200 MiB of block hashes bound its memory, and a
  // 10 s busy wait outlasts another reader's short transaction.
  static constexpr int64_t kMaxBlockHashCacheSize = 209715200;
  static constexpr int32_t kBusyTimeoutMillis = 10000;

  // options: how the runs it builds work (threads, bytes in flight, test
  // hooks); read when a run is built.
  CBackuperBootStrapper(IBackupPlan* plan, const CBackupParams* params, const CRunOptions& options = CRunOptions());
  ~CBackuperBootStrapper() override;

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

  basq::P<CBackuper> getBackuper() const { return m_backuper; }
  basq::P<CBackupStateDB> getStateDB() const { return m_stateDB; }
  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  basq::PC<CBackupParams> getWorkingParams() const { return m_workingParams; }
  // A test hook: kept, read by nothing else here.
  void setTestErrorForNodeIDManagerCommit(const basq::CError* error);
  const CRunOptions& getRunOptions() const { return m_runOptions; }
  // The threads that compress and encrypt the current run's pieces beside
  // the driving thread; 0 without a run or when it does all on the driving
  // thread. The stored bytes do not depend on it.
  int getWorkerThreadCount() const { return m_pieceWorkers ? m_pieceWorkers->getThreadCount() : 0; }

  static WindowsPath getStateDBFilePath(const WindowsPath& folder) { return folder << getStateDBFilename(); }
  static WindowsPath getLegacyBackuperStateFilePath(const WindowsPath& folder) {
    return folder << getLegacyBackuperStateFilename();
  }
  static const char* getStateOfAnotherStorageErrorDomain() { return "stateOfAnotherStorage"; }
  static basq::String getBackuperStateBlobName() { return "backuperState"; }
  static basq::String getRunBaseFoldersBlobName() { return "runBaseFolders"; }
  static basq::String getVolumeIDManagerStateBlobName() { return "volumeIDManagerState"; }
  // Appends the names of the control folder's state objects.
  static void getControlFolderStateObjectNames(basq::TArray<basq::String>& names);

 protected:
  static basq::String getStateDBFilename() { return "stateDB"; }
  static basq::String getLegacyBackuperStateFilename() { return "backupState"; }
  static basq::String getLegacyStateDBFilename() { return "historyDB"; }

  basq::P<CBackupReportWriter> getBackupReportWriter() override { return m_reportWriter; }

  void initAuxObjects(const CBackupRunBaseFoldersOrVolumeRoots& runRoots, basq::IFileSystem* fileSystem,
                      const CPathToURIMapper* mapper);
  void initVolumeIDManager();
  void initNodeIDManager();
  void initStorage();
  void initParams();
  // Throws a permanent state error when the state describes another storage.
  void refuseStateOfAnotherStorage();
  void deleteRunStateInternal(bool deinit);
  void deleteLegacyRunState();
  void deleteStateDBRunState();
  void setSpecialErrorProps(basq::CError& error);

 private:
  void initBackuperInternal(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);
  // The interrupted run's base folders as the state stored them (none: none stored, or unreadable).
  basq::P<CBackupRunBaseFoldersOrVolumeRoots> loadStoredRunRoots();
  // True when the legacy database was cloned into a new state database.
  bool importLegacyStateDB();
  basq::P<CBackupStateDB> openStateDB() const;
  // Drops the run state and creates a fresh backuper; runRoots receives the
  // plan's base folders.
  void startNewRun(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper,
                   basq::P<CBackupRunBaseFoldersOrVolumeRoots>& runRoots);
  void storeBlob(const basq::String& name, const basq::TBuffer<unsigned char>& data);

  void atCheckpointStep(const char* step) const;

  basq::PC<CBackupParams> m_planParams;
  const CRunOptions m_runOptions;
  basq::P<IBackupChest> m_chest;
  basq::P<CBackupTimeTracker> m_timeTracker;
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<CBackupStateDB> m_stateDB;
  WindowsPath m_chestStatePath, m_stateDBPath, m_legacyStateDBPath, m_legacyVolumeIDsPath, m_legacyNodeIDsPath,
      m_legacyBackupStatePath, m_legacyRunManagerStatePath, m_legacyStagingPath;
  std::unique_ptr<tbla::CSQLiteTransaction> m_transaction;
  basq::P<CBackupParams> m_workingParams;
  // What the backuper writes to: the chest's storage, behind the one that
  // orders the workers' writes while there are workers.
  basq::P<IBackupStorage> m_storage;
  basq::P<IBackupStorage> m_chestStorage;
  basq::P<CPieceWorkers> m_pieceWorkers;
  basq::P<CSourceReaders> m_sourceReaders;
  basq::P<CVolumeIDManager> m_volumeIDManager;
  basq::P<CNodeIDManager> m_nodeIDManager;
  basq::P<CBackuper> m_backuper;
  basq::P<basq::CError> m_nodeIDManagerCommitTestError;
  int32_t m_deletedPermanentStateCount = 0;
  // Set from the refusal of another storage's state to the next storage made.
  bool m_stateOfAnotherStorageDropped = false;
};

}  // namespace strx
