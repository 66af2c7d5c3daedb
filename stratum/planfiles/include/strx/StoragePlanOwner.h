#pragma once
// Whose backups a storage holds, asked before a plan's run writes to it.
// One storage serves one plan: every plan's state database numbers its
// nodes from the same start, so a data-based storage that holds the runs of
// two plans reads one plan's records against the other's, and a restore
// links one plan's files to the other's; in a file-copy storage, two plans
// of one path (two machines) store over each other's mirror.
//
// The plan file "P" names the plan whose storage it is. A storage written
// before runs stored their plan file is judged by what it holds: its runs
// are the plan's only when the plan's state describes this storage (it
// made them), never merely because the plan has a state.

#include <vector>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/PlanInterfaces.h"
#include "strx/StateStorageMark.h"
#include "strx/StorageInterfaces.h"

namespace strx {

struct CStoragePlanOwner {
  enum class Holder {
    nobody,       // no plan file and no run: the storage is new
    thisPlan,     // its plan file names the plan, or its runs may be the plan's
    otherPlan,    // its plan file names another plan (planID, planName)
    unnamedRuns,  // no plan file, and runs that the plan asking did not make
  };
  Holder holder = Holder::nobody;
  bool hasPlanFile = false;
  basq::String planID, planName;  // the plan file's, when there is one
  // What the user knows of the storage's backups: the folders its plan
  // file backs up (as the plan names them) and when its newest run was
  // stored (invalid for none, or not asked).
  std::vector<basq::String> sourceFolders;
  basq::CTime lastRun;
  // Runs without a plan file, taken as the plan's by their folders: a
  // control folder made anew (its plan's lost) for the folders they back up.
  bool takenByItsFolders = false;

  bool mayWrite() const { return holder == Holder::nobody || holder == Holder::thisPlan; }
};

// A plan's run, or its plan file, refused in a storage that holds another
// plan's backups; the message is the user's line.
class CStorageOfAnotherPlanError : public basq::CError {
 public:
  explicit CStorageOfAnotherPlanError(const basq::String& message) : basq::CError(message, errorCodeDomain(), 1) {}
  static const char* errorCodeDomain() { return "storageplan"; }
  BASQ_ERROR_CLONE(CStorageOfAnotherPlanError)
};

// Whose storage a plan file (null: none) says it is, to the plan planID.
CStoragePlanOwner ownerNamedBy(const IBackupPlanBase* planFile, const basq::String& planID);

// Only reads. state: whether the plan's state database describes this
// storage (judgeStateOfStorage). Runs without a plan file are named by
// the root folders their newest runs backed up; they are the plan's when
// its state describes the storage, or when the plan has no state at all
// and freshPlanFolders (the folders it backs up; empty: not asked) are
// those folders: only for a control folder its user made anew for them
// (the tools'), as a second plan of the same folders is not told apart. A plan file that does not read with the password passes
// out as its error, and so do the storage's.
CStoragePlanOwner findStoragePlanOwner(IReadOnlyBackupStorage* storage, const basq::TCryptBuffer<char>& password,
                                       const basq::String& planID, StateOfStorage state,
                                       const std::vector<basq::String>& freshPlanFolders = {});

// A file-copy storage folder names its plan in its plan file "__plan__",
// which its first run writes; a folder without one is nobody's yet. Only
// reads; a plan file that does not read passes out as its error.
CStoragePlanOwner findFileCopyStoragePlanOwner(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                               const basq::String& planID);

// The refusal of a plan's run into a storage that holds another plan's
// backups, in the user's words: the storage as the user gave it
// (shownStorage), and its backups by their folders and their last run.
basq::String storageOfAnotherPlanMessage(const CStoragePlanOwner& owner, const basq::String& shownStorage);

// Whether a plan of the source folders sources backs up what the owner's
// plan file names (the same folders, in any order and case): a control
// folder made anew after its plan's was lost goes on with that plan.
bool backsUpTheSameFolders(const CStoragePlanOwner& owner, const std::vector<basq::String>& sources);
// The same folders, in any order and case.
bool sameFolders(const std::vector<basq::String>& a, const std::vector<basq::String>& b);

// A plan's storage as its user knows it: a folder by its path (a share's
// as \\host\share\...), any other by the location's description.
basq::String shownStorageOf(const IBackupPlanBase& plan);

}  // namespace strx
