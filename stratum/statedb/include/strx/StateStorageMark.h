#pragma once
// Which storage a plan's state database describes. The state says which
// data of the storage holds each file; read against another storage (a
// plan moved to a new disk, a control folder pointed at another plan's
// backups) a run would store only what changed and point at data that is
// not there. So the state keeps the storage's own mark of the last run it
// began there: the run's ID and the digest of its begin-run file as the
// storage holds it (the run's begin time is in it, encrypted where the
// storage is). A run's begin-run file is written once and never removed.
// A new run makes its begin-run file once and keeps it here (pending)
// before the storage can hold it: committed with the run's first
// checkpoint, it names the run also where the run was killed after its
// begin reached the storage and before its ID was committed, and a resumed
// session begins with the same file.
//
// Stored as the state blob "storageRun": uint8 version 1, int64 run ID
// (-1: none yet), the 32 bytes of its digest (SHA-256; zeros for none),
// int32 the size of the pending begin-run file (0: none) and its bytes.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/String.h"
#include "strx/BackupStateDB.h"
#include "strx/StorageInterfaces.h"

namespace strx {

struct CStateStorageMark {
  int64_t runID = -1;
  basq::TBuffer<unsigned char> beginFileDigest;  // of run runID's begin-run file
  basq::TBuffer<unsigned char> pendingBeginFile;  // empty: no begin under way

  static basq::String blobName() { return "storageRun"; }
  static basq::TBuffer<unsigned char> digestOf(const basq::TBuffer<unsigned char>& beginFile);

  // Inside the caller's transaction, committed with its checkpoint.
  void storeIn(CBackupStateDB& db) const;
  // False when the state holds none (a state of an older version); a blob
  // that does not load is a CStreamFormatError.
  bool loadFrom(CBackupStateDB& db);
};

enum class StateOfStorage {
  none,     // no state of any stored item: nothing of it is read against the storage
  belongs,  // the state describes this storage
  foreign,  // the state describes another storage (or this one as it no longer is)
};

// Only reads, both the database and the storage. A state without a mark
// (an older version's) belongs when the storage's newest run is the newest
// run its nodes name.
StateOfStorage judgeStateOfStorage(CBackupStateDB& db, IReadOnlyBackupStorage* storage);

// The same for the plan of a control folder (Windows path), from its state
// database "stateDB": none when there is none.
StateOfStorage judgeStateOfPlan(const basq::String& controlFolder, IReadOnlyBackupStorage* storage);

}  // namespace strx
