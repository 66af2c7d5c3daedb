#pragma once
// The post-backup maintenance of the data-based format: the folder-based
// collector over every folder first (it removes the links), then the
// data-based collector of data items (it deletes only items without
// links). One sub-collector work call per work call.
//
// Stored state (version 1): uint8 version, uint8 state, int64 folder
// cut-off, int64 data cut-off, bool + folder-based collector state, bool +
// data-based collector state.
//
// CHintBasedGarbageCollector collects only the folders a hint manager
// names, each with links followed, and hints a folder again a day later
// when it could not yet be pruned because its newest complete revision's
// run has not been reported as ended.
//
// Its stored state (version 1): uint8 version, int64 cut-off, int32 state,
// bool + cursor state, bool + folder collector state.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupRunStatusProvider.h"
#include "strx/DataBasedGarbageCollector.h"
#include "strx/FolderBasedGarbageCollector.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CGarbageCollector : public basq::CBase, public virtual IBackupStorageMaintenance {
 public:
  enum State : int32_t { stateCollectFolderBased = 1, stateCollectDataBased = 2, stateFinished = 3 };

  CGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                    reliq::CPasswordKeyCache* keyCache, const basq::CTime& folderCutOffTime,
                    const basq::CTime& dataCutOffTime);
  CGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                    reliq::CPasswordKeyCache* keyCache, basq::CDataInStream* state);

  void work() override;
  bool isFinished() override { return m_state == stateFinished; }
  void storeState(basq::CDataOutStream& out) override;

  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  basq::P<IBackupRunStatusProvider> getRunStatusProvider() const { return m_runStatusProvider; }
  basq::P<reliq::CPasswordKeyCache> getUserKeyCache() const { return m_keyCache; }

 protected:
  void workCollectFolderBased();
  void workCollectDataBased();

 private:
  basq::P<IBackupStorage> m_storage;
  basq::P<IBackupRunStatusProvider> m_runStatusProvider;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::CTime m_folderCutOffTime;
  basq::CTime m_dataCutOffTime;
  int32_t m_state = stateCollectFolderBased;
  basq::P<CFolderBasedGarbageCollector> m_folderCollector;
  basq::P<CDataBasedGarbageCollector> m_dataCollector;
};

class IFolderGCHintCursor : public virtual basq::IBase {
 public:
  virtual bool next() = 0;
  virtual basq::String getFolderPath() = 0;
  // The current hint's folder has been collected.
  virtual void finishCurrent() = 0;
  virtual void storeState(basq::CDataOutStream& out) = 0;
};

class IFolderGCHintManager : public virtual basq::IBase {
 public:
  virtual void addHint(const basq::String& folder, const basq::CTime& dueTime, bool flag) = 0;
  virtual basq::P<IFolderGCHintCursor> createCursor(basq::CDataInStream& state) = 0;
  virtual basq::P<IFolderGCHintCursor> createCursor(const basq::CTime& dueTime) = 0;
};

class CHintBasedGarbageCollector : public basq::CBase, public virtual IBackupStorageMaintenance {
 public:
  enum State : int32_t { stateNextHint = 0, stateCollectFolder = 1, stateFinished = 2 };

  CHintBasedGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                             reliq::CPasswordKeyCache* keyCache, IFolderGCHintManager* hintManager,
                             const basq::CTime& cutOffTime);
  CHintBasedGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                             reliq::CPasswordKeyCache* keyCache, IFolderGCHintManager* hintManager,
                             basq::CDataInStream* state);

  void work() override;
  bool isFinished() override { return m_state == stateFinished; }
  void storeState(basq::CDataOutStream& out) override;

  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  basq::P<IBackupRunStatusProvider> getRunStatusProvider() const { return m_runStatusProvider; }
  basq::P<reliq::CPasswordKeyCache> getUserKeyCache() const { return m_keyCache; }
  basq::P<IFolderGCHintManager> getHintManager() const { return m_hintManager; }

 protected:
  void workNextHint();
  void workCollectFolder();

 private:
  basq::P<IBackupStorage> m_storage;
  basq::P<IBackupRunStatusProvider> m_runStatusProvider;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<IFolderGCHintManager> m_hintManager;
  basq::CTime m_cutOffTime;
  int32_t m_state = stateNextHint;
  basq::P<IFolderGCHintCursor> m_cursor;
  basq::P<CFolderBasedGarbageCollector> m_folderCollector;
};

}  // namespace strx
