#pragma once
// How a volume enters a new revision of a VMDK image backup, decided from
// the chain of what older revisions hold of it: a new independent full
// disk, the latest full disk turned into the base of a new reverse
// incremental, or the latest full disk (never completed) moved on as it is.
// planVolumeRevision decides and touches nothing; the image backup manager
// then carries the plan out (CImageBackupManager::addVolumeToRevision).

#include <cstdint>
#include <functional>
#include <vector>

#include "basq/String.h"
#include "strx/EngineEnums.h"

namespace strx {

// What one finished revision holds of the volume.
struct CVolumeChainLink {
  VolumeBackupType type = volumeBackupFull;
  bool complete = false;
  basq::String folder{};  // its volume folder, as the log names it
};

struct CVolumeChain {
  basq::String volumeID;
  // The finished revisions that hold the volume, newest first.
  std::vector<CVolumeChainLink> newestFirst;
  // The size in bytes of the latest full disk (the newest link's), -1
  // when it cannot be read; asked only when the plan turns on it, at most
  // once.
  std::function<int64_t()> latestDiskSize;
  // The size a disk of the volume has today.
  int64_t wantedDiskSize = 0;
  // Reverse incrementals that may stand before the latest full; -1: any.
  int32_t maxReverseIncrementals = -1;
};

struct CVolumeRevisionPlan {
  enum Action : int32_t { newFull, reverseIncremental, moveLatest };
  Action action = newFull;
  // Indexes into newestFirst, -1 for none; the latest full is always the
  // newest link when there is one.
  int latest = -1;
  int secondLatest = -1;
  // Complete reverse incrementals behind the latest, up to the next
  // complete full.
  int32_t reverseIncrementals = 0;
  // moveLatest only: the second latest disk names the moved one as its
  // parent, and that reference must follow the move.
  bool updateDependent = false;
};

// Logs what it finds and why it chooses, as the manager's add always has.
CVolumeRevisionPlan planVolumeRevision(const CVolumeChain& chain);

}  // namespace strx
