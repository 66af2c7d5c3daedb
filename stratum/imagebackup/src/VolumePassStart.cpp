#include "strx/VolumePassStart.h"

#include "strx/VolumeBackupState.h"

namespace strx {

CGristPassStart planGristPassStart(const CGristResumeInput& in) {
  CGristPassStart out;
  // A copy without an ID cannot be told from another one.
  const bool sameCopy = !in.shadowCopyID.isEmpty() && in.shadowCopyID == in.storedShadowCopyID;
  if (in.resumePosition >= in.length || in.resumePosition == CVolumeBackupState::kResumePositionFinished) {
    out.store = true;
    if (in.needAnotherPass || !sameCopy) {
      out.kind = CGristPassStart::passAgain;
      out.progress = in.needAnotherPass ? CGristPassStart::progressAfterFirst : CGristPassStart::progressHalf;
      out.needAnotherPass = false;
      out.resumePosition = 0;
      out.start = 0;
    } else {
      out.kind = CGristPassStart::alreadyDone;
      out.resumePosition = in.length;
      out.start = in.length;
    }
    return out;
  }
  out.start = in.resumePosition;
  if (sameCopy) return out;
  out.store = true;
  if (in.resumePosition > 0) {
    out.kind = CGristPassStart::resumeOnNewCopy;
    out.needAnotherPass = true;
    out.progress = CGristPassStart::progressHalf;
  } else {
    out.kind = CGristPassStart::startOnNewCopy;
  }
  return out;
}

CVMDKPassPlan planVMDKPass(const CVMDKPassInput& in) {
  CVMDKPassPlan out;
  if (in.previousIsReverseIncremental) {
    if (in.previousParentIsThisDisk) {
      out.type = CVolumeBackuper::PassTypeReverseIncremental;
      return out;
    }
    out.previousNotChild = true;
  }
  if (in.initializedBytes < in.length) {
    out.type = CVolumeBackuper::PassTypeFullInitial;
    if (in.initializedBytes > 0) out.resumeAt = in.initializedBytes;
  } else {
    out.type = CVolumeBackuper::PassTypeFullSecondary;
  }
  return out;
}

}  // namespace strx
