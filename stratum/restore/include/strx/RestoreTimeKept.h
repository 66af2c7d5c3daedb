#pragma once
// What a data-based storage still keeps of an earlier time. Each run's
// maintenance removes every revision of a folder older than the newest
// complete one of an ended run stored before its cut-off (its start less
// the plan's data retention period): as of an earlier time such a folder
// has no revision left, though later ones are there and nothing is
// damaged. A restore or a browse as of that time says so, naming the
// oldest run it can still give, instead of an empty folder or damage.
// A folder unchanged since keeps its one revision, and restores as of
// every run.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "basq/String.h"
#include "basq/Time.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupPath.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// The property "1" of a restore's error for a folder whose state as of its
// time the storage no longer keeps (no damage).
inline constexpr const char* kStateNotKeptProp = "stateNotKept";

struct CFolderStateKept {
  // The storage holds no state of the folder as of the time, only later
  // complete ones of ended runs that the maintenance let older ones go for.
  bool removed = false;
  int64_t oldestRunID = -1;  // removed: the oldest run whose state of it is kept
};

// Only reads. endedByTime: the runs that had ended by the time
// (CRunsEndedBefore); ended: every run that ended. retention: the plan's
// data retention period, invalid when not known; a revision stored within
// it of now cannot have let older ones go (their loss is damage, not the
// maintenance). A folder with a state as of the time, or with no later
// one either, is not removed.
CFolderStateKept judgeFolderStateKept(IReadOnlyBackupStorage* storage, const basq::String& encryptedFolder,
                                      const basq::CTime& time, const std::set<int64_t>& endedByTime,
                                      const std::set<int64_t>& ended, const basq::CTimeSpan& retention);

// The root folders that the runs which had ended by asOf named.
std::vector<CBackupPath> rootFoldersAsOf(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                         const basq::CTime& asOf);

// Whether a restore or browse as of asOf (valid) can be given: empty when
// it can, otherwise what is so in the user's words. Refused are a time
// before the first finished run, and one at which a folder the request
// reads (folders: rootFoldersAsOf for a whole restore, the folders of a
// selection or the one listed) is no longer kept; both name the oldest run
// the storage keeps whole. retention as for judgeFolderStateKept.
std::string refusalOfTimeNotKept(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                 const basq::CTime& asOf, const basq::CTimeSpan& retention,
                                 const std::vector<CBackupPath>& folders);

}  // namespace strx
