#include "strx/VolumeRevisionPlanner.h"

#include "basq/Log.h"

namespace strx {

using basq::String;
using basq::toString;

namespace {

String linkLogString(const CVolumeChain& chain, int index) {
  if (index < 0) return u"<null>";
  const CVolumeChainLink& link = chain.newestFirst[size_t(index)];
  return volumeBackupTypeToString(link.type) + (link.complete ? " [complete]" : " [incomplete]");
}

// Finds the latest full, the one after it and the complete reverse
// incrementals behind it; false when the chain is inconsistent.
bool walk(const CVolumeChain& chain, CVolumeRevisionPlan& plan) {
  const String& id = chain.volumeID;
  bool consistent = true;
  for (size_t i = 0; i < chain.newestFirst.size(); ++i) {
    const CVolumeChainLink& link = chain.newestFirst[i];
    if (plan.latest < 0) {
      if (link.type != volumeBackupFull) {
        basq::logError("Latest backup of volume '" + id +
                       "' is NOT a full one. This should not happen. Creating a new full revision.");
        break;
      }
      plan.latest = int(i);
      continue;
    }
    if (plan.secondLatest < 0) plan.secondLatest = int(i);
    if (link.type == volumeBackupReverseIncremental) {
      if (link.complete) {
        ++plan.reverseIncrementals;
      } else {
        basq::logError("Found incomplete non-full backup of volume '" + id + "' in '" + link.folder +
                       "'. This should not happen.");
        consistent = false;
      }
    } else if (link.complete) {
      break;
    } else {
      basq::logError("Found unfinished old full backup '" + id +
                     "'. This is not the most recent revision, so this should not happen. But we can ignore "
                     "nonFullOrIncompleteBeforeLastCount.");
    }
  }
  return consistent;
}

// The latest full is there and the chain behind it sound.
void decideFromLatest(const CVolumeChain& chain, CVolumeRevisionPlan& plan) {
  const String& id = chain.volumeID;
  const int32_t count = plan.reverseIncrementals;
  const int64_t diskSize = chain.latestDiskSize ? chain.latestDiskSize() : -1;
  if (diskSize != chain.wantedDiskSize) {
    basq::logWarning(
        "Virtual disk size of the latest full volume backup differs from current volume's virtual disk "
        "size (backup: " +
        toString(diskSize) + ", current: " + toString(chain.wantedDiskSize) + "). Forcing new full revision.");
    return;
  }
  const bool complete = chain.newestFirst[size_t(plan.latest)].complete;
  if (complete && (chain.maxReverseIncrementals == -1 || count < chain.maxReverseIncrementals)) {
    basq::logInfo("Latest revision for volume '" + id +
                  "' is full and complete. Creating new reverse incremental revision.");
    plan.action = CVolumeRevisionPlan::reverseIncremental;
  } else if (complete) {
    basq::logInfo("Latest revision for volume '" + id +
                  "' is full and complete. But the maximum number of non-full revisions before that was reached "
                  "(currently: " +
                  toString(count) + ", max: " + toString(chain.maxReverseIncrementals) +
                  "). Creating new independent full revision.");
  } else {
    plan.action = CVolumeRevisionPlan::moveLatest;
    plan.updateDependent = count > 0;
    if (plan.updateDependent)
      basq::logInfo("Latest full revision for volume '" + id + "' is incomplete, but there " + toString(count) +
                    " non-full revisions before it. We will move the data to the new revision, but we also update "
                    "the dependent volume.");
    else
      basq::logInfo("Latest full revision for volume '" + id +
                    "' is incomplete. There are no non-full revisions before it, so we simply move the data to the "
                    "new revision.");
  }
}

}  // namespace

CVolumeRevisionPlan planVolumeRevision(const CVolumeChain& chain) {
  CVolumeRevisionPlan plan;
  const bool consistent = walk(chain, plan);
  basq::logInfo("Latest: " + linkLogString(chain, plan.latest) +
                "\nSecond latest: " + linkLogString(chain, plan.secondLatest) +
                "\nNon-full complete before latest: " + toString(plan.reverseIncrementals) + "\n");
  if (!consistent)
    basq::logInfo(
        "Since an incomplete non-full backup was found, we start a new independent full backup to fix this "
        "inconsistency for future backups.");
  else if (plan.latest < 0)
    basq::logInfo("No full revision found for volume '" + chain.volumeID + "'. Creating one.");
  else
    decideFromLatest(chain, plan);
  return plan;
}

}  // namespace strx
