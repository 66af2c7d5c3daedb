#pragma once
// How plan control drives one file backup run: a step-driven backup worker
// and the bootstrapper that prepares it, checkpoints it and tears it down.
// The data-based and the file-copy formats each implement both.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"
#include "strx/BackupStatistics.h"
#include "strx/BackupStatus.h"
#include "strx/BackupTimeTracker.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CBackupReportWriter;
class CPathToURIMapper;
class CVolumeShadowCopy;

class IBackuper : public virtual basq::IBase {
 public:
  // One bounded step.
  virtual void work() = 0;
  virtual bool isFinished() = 0;
  virtual int64_t getHandledFileMainDataSizeSum() const = 0;
  virtual CBackupStatistics getStats() = 0;
  virtual bool isPreparing() const = 0;
  virtual bool isBackupSourceFileOpen() const = 0;
  virtual bool isFinalizing() const = 0;
  virtual bool isVerifying() const = 0;
  virtual bool hasVerifierStep() const = 0;
  virtual bool getVerifyProgress(CBackupStatus& status) const = 0;
  // The driver has the bootstrapper store a checkpoint when this is true.
  virtual bool shouldStoreState() const = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
  virtual int getStateInt() const = 0;
  virtual CBackupPath getCurrFolderPath() = 0;
};

class IBackuperBootStrapper : public virtual basq::IBase {
 public:
  virtual void deleteRunState() = 0;
  virtual void deletePermanentState() = 0;
  virtual void initBackuper(IBackupChest* chest, CBackupTimeTracker* timeTracker, CBackupReportWriter* reportWriter,
                            basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) = 0;
  virtual void deinitBackuper(bool storeStateFirst) = 0;
  // The checkpoint: storage changes made crash-safe, then the state committed.
  virtual void storeState() = 0;
  virtual basq::P<IBackuper> getBackuperInterface() = 0;
  virtual int32_t getDeletedPermanentStateCount() const = 0;
  virtual basq::P<CVolumeShadowCopy> getVolumeShadowCopy() = 0;
  virtual void onPlanLocationFixed(IBackupPlanBase* plan) = 0;
};

}  // namespace strx
