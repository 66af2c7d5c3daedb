#pragma once
// What a hash-file volume backup keeps so that an interrupted pass resumes
// and a pass that read another shadow copy is followed by another pass:
// the file "state" in the volume's folder, replaced only whole through
// "state-new".
//
// Shared by the backuper's, the writer's and the finalizer's threads: every
// operation, store included, runs under the state's mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace strx {

class CVolumeBackupState : public basq::CBase {
 public:
  // The last pass finished.
  static constexpr int64_t kResumePositionFinished = -2;

  // Loads "state"; a missing, damaged or unknown state is logged and gives
  // a fresh one, never an error.
  CVolumeBackupState(basq::IFileSystem* fileSystem, const basq::CURI& folder);

  // 0: from the start; kResumePositionFinished; else where the next pass
  // reads on (the volume's length: nothing left to read).
  int64_t getResumePosition() const;
  void setResumePosition(int64_t position);
  bool getNeedAnotherPass() const;
  void setNeedAnotherPass(bool need);
  basq::String getShadowCopyID() const;
  void setShadowCopyID(const basq::String& id);

  // Grain ranges [first, end) without a valid stored hash. Marking keeps
  // the ranges disjoint; adjacent ranges are not merged.
  void markGrainRangeDirty(int64_t first, int64_t end);
  void clearGrainRangeDirtyMarkers(int64_t first, int64_t end);
  void clearGrainDirtyMarkers();
  bool isGrainDirty(int64_t grain) const;
  // (first, count) in ascending order.
  std::vector<std::pair<int64_t, int64_t>> getDirtyRanges() const;

  // Writes "state-new" and moves it onto "state"; an error leaves "state"
  // as it was.
  void store() const;

  const basq::CURI& getStateFileURI() const { return m_stateURI; }
  static basq::String getStateFileName() { return u"state"; }
  static basq::String getNewStateFileName() { return u"state-new"; }

 private:
  void load();
  void resetLocked();
  void markLocked(int64_t first, int64_t end);

  mutable std::recursive_mutex m_mutex;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_folder, m_stateURI, m_newStateURI;
  int64_t m_resumePosition = 0;
  bool m_needAnotherPass = false;
  basq::String m_shadowCopyID;
  std::map<int64_t, int64_t> m_dirty;  // first index -> end index
};

}  // namespace strx
