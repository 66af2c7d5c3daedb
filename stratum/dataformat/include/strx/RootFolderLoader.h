#pragma once
// Finds the root folders of a data-based backup as of a point in time, from
// the run files of the newest completed full run before it and of the later
// runs the storage lists (up to the last two). A step machine: each work
// call does one step and waits at most 100 ms for the storage.

#include <cstdint>
#include <functional>
#include <map>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Time.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupPath.h"
#include "strx/IOperation.h"
#include "strx/RunList.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CRootFolderLoader : public basq::CBase {
 public:
  enum Step : int {
    stepListRuns = 0,
    stepNextRun = 1,
    stepDownloadEndRunFile = 2,
    stepDownloadLegacyRunFile = 3,
    stepFinished = 4,
  };

  CRootFolderLoader(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache, const basq::CTime& time);
  CRootFolderLoader(const CRootFolderLoader&) = delete;
  CRootFolderLoader& operator=(const CRootFolderLoader&) = delete;

  // The root folders of every run in the storage, not only of those since
  // the last full run before the time (a check of every stored index).
  void setEveryRun() { m_everyRun = true; }
  // Errors of the storage and of the run files are thrown; the step stays.
  void work();
  bool isFinished() const { return m_step == stepFinished; }
  // Without repeats, in the order first found.
  const basq::TArray<CBackupPath>& getRootFolders() const { return m_rootFolders; }
  // The newest run that ended by the time and named the root, or -1 (only
  // runs still writing then, or killed, named it): such a run stored its
  // index.
  int64_t getLastEndedRunOf(const CBackupPath& root) const;

 private:
  // Starts the operation when none is pending and waits for it; true with
  // its result once it has finished, and the operation dropped.
  bool poll(basq::P<IOperation>& op, const std::function<basq::P<IOperation>()>& start,
            basq::P<basq::IBase>& result);
  void listRuns();
  void nextRun();
  void downloadEndRunFile();
  void downloadLegacyRunFile();
  void addRootFolders(const basq::TArray<CBackupPath>& paths, bool ended);

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::CTime m_time;
  bool m_everyRun = false;
  int m_step = stepListRuns;
  basq::P<IOperation> m_listOp;
  basq::P<IOperation> m_endRunOp;
  basq::P<IOperation> m_legacyRunOp;
  basq::P<CRunList> m_runList;
  int m_currIndex = -1;
  basq::P<CRunListEntry> m_currEntry;
  basq::TArray<CBackupPath> m_rootFolders;
  std::map<basq::String, int64_t> m_lastEndedRunOfRoot;
};

}  // namespace strx
