#pragma once
// Whether a run met in a storage file name has ended, is still open or is
// unknown, from the run files the storage lists. One listing covers the 21
// run IDs around the one asked; every answer is cached and never asked
// again, so the provider shows the storage as it was when it first looked.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Map.h"
#include "strx/StorageInterfaces.h"

namespace strx {

enum RunStatus : int {
  runStatusNone = 0,    // the storage lists no such run
  runStatusOpen = 1,    // a begin-run file and no end-run file
  runStatusEnded = 2,   // begin-run and end-run files
  runStatusLegacy = 3,  // no begin-run file: a run of the older layout
};

class IBackupRunStatusProvider : public virtual basq::IBase {
 public:
  virtual RunStatus getRunStatus(int64_t runID) = 0;
};

class CBackupStorageRunStatusProvider : public basq::CBase, public virtual IBackupRunStatusProvider {
 public:
  explicit CBackupStorageRunStatusProvider(IReadOnlyBackupStorage* storage) : m_storage(storage) {}

  // A listing that is not a CRunList throws CCastError.
  RunStatus getRunStatus(int64_t runID) override;
  const basq::TMap<int64_t, RunStatus>& getStatusCache() const { return m_cache; }

 private:
  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::TMap<int64_t, RunStatus> m_cache;
};

}  // namespace strx
