#pragma once
// Where a volume's pass starts and what it first records, decided from
// what the last session left: the functions here touch nothing; the
// volume backuper logs, stores the state and builds the pipeline.

#include <cstdint>
#include <optional>

#include "basq/String.h"
#include "strx/VolumeBackuper.h"

namespace strx {

// A grist pass's state as the last session stored it, and the shadow copy
// read now.
struct CGristResumeInput {
  int64_t resumePosition = 0;  // as stored; kResumePositionFinished when the pass ended
  bool needAnotherPass = false;
  basq::String storedShadowCopyID;
  basq::String shadowCopyID;
  int64_t length = 0;  // of the volume's stream
};

struct CGristPassStart {
  enum Kind {
    resume,           // the same copy, where the pass stopped
    resumeOnNewCopy,  // midway on another copy: a second pass follows
    startOnNewCopy,   // nothing read yet, another copy
    passAgain,        // finished, but the flag or another copy asks for a pass from 0
    alreadyDone,      // finished on this copy: nothing to read
  };
  Kind kind = resume;
  int64_t start = 0;
  // The state takes the copy read now and is stored, with the values set here.
  bool store = false;
  std::optional<int64_t> resumePosition;
  std::optional<bool> needAnotherPass;
  enum Progress {
    progressWhole,       // the pass is all of the progress
    progressAfterFirst,  // a first pass counts as done: offset by the length
    progressHalf,        // the pass is half the progress, another follows
  };
  Progress progress = progressWhole;
};

CGristPassStart planGristPassStart(const CGristResumeInput& in);

// A VMDK pass: what the previous revision is and how far this disk's
// hashes already go.
struct CVMDKPassInput {
  bool previousIsReverseIncremental = false;
  // Read only when the previous revision is reverse incremental.
  bool previousParentIsThisDisk = false;
  int64_t initializedBytes = 0;  // stored grain hashes times the grain size
  int64_t length = 0;            // of the volume's stream
};

struct CVMDKPassPlan {
  CVolumeBackuper::PassType type = CVolumeBackuper::PassTypeFullInitial;
  // The previous revision was to be updated but is not this disk's child:
  // logged as corruption, and the pass is a full one instead.
  bool previousNotChild = false;
  // > 0: an initial pass resumed here, and another pass follows it.
  int64_t resumeAt = 0;
};

CVMDKPassPlan planVMDKPass(const CVMDKPassInput& in);

}  // namespace strx
