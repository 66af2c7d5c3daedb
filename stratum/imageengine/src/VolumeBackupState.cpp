/*
 * Keeps the progress of a volume backup, with the grains still marked dirty, so that a later run
 * can go on from it. The constructor loads the saved state and falls back to an empty one if that
 * fails; changes then stay in memory until store is called. Dirty grains are held in a map from
 * first grain to end, half open, non-empty and without overlap. One recursive mutex guards all of
 * it.
 */
#include "strx/VolumeBackupState.h"

#include "basq/BackgroundOp.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"

namespace strx {

namespace {
// First field of the file. load refuses any other value, so a change to the order or type of the
// fields needs a new number.
constexpr int32_t kVersion = 1;
// The new state file is written whole, over one a crash left half done.
constexpr bool kReplaceExisting = true;
}  // namespace

CVolumeBackupState::CVolumeBackupState(basq::IFileSystem* fileSystem, const basq::CURI& folder)
    : m_fileSystem(fileSystem), m_folder(folder), m_stateURI(folder << getStateFileName()),
      m_newStateURI(folder << getNewStateFileName()) {
  load();
}

void CVolumeBackupState::resetLocked() {
  m_resumePosition = 0;
  m_needAnotherPass = false;
  m_shadowCopyID.clear();
  m_dirty.clear();
}

void CVolumeBackupState::load() {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  resetLocked();
  try {
    basq::P<basq::IIOStream> stream =
        m_fileSystem->createStream(m_stateURI, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
    basq::CDataInStream in(stream.get());
    const int32_t version = in.readInt32();
    if (version != kVersion)
      throw basq::CError("Unknown version in volume backup state data (version: " + basq::toString(version) +
                         ", stateFile: " + m_stateURI.toString());
    m_resumePosition = in.readInt64();
    m_needAnotherPass = in.readBool();
    m_shadowCopyID = in.readString();
    // A negative count, or one whose product with 16 would overflow, asks for INT64_MAX bytes
    // instead, so a damaged count is not used for the loop.
    const int64_t count = in.readInt64();
    // Each range takes 16 bytes: a count the file cannot hold is damage.
    in.requireRemaining(count < 0 ? INT64_MAX : (count > INT64_MAX / 16 ? INT64_MAX : count * 16));
    for (int64_t i = 0; i < count; ++i) {
      const int64_t first = in.readInt64();
      const int64_t n = in.readInt64();
      // The last test is written as a subtraction because first + n could overflow before it was
      // compared.
      if (n < 0 || first < 0 || first > INT64_MAX - n) throw basq::CIOError(basq::CIOError::badData, "bad range");
      markLocked(first, first + n);
    }
  } catch (const basq::CError& e) {
    if (basq::isFileOrFolderNotFoundError(e))
      basq::logInfo("No volume backup state found at " + m_stateURI.toString() + ". Starting fresh pass.");
    else
      basq::logError(e, "Error loading volume backup state. Ignoring state and starting new backup.");
    // The failure may have come after some fields were read; the reset keeps half a state from
    // being used.
    resetLocked();
  }
}

int64_t CVolumeBackupState::getResumePosition() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  return m_resumePosition;
}
void CVolumeBackupState::setResumePosition(int64_t position) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  m_resumePosition = position;
}
bool CVolumeBackupState::getNeedAnotherPass() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  return m_needAnotherPass;
}
void CVolumeBackupState::setNeedAnotherPass(bool need) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  m_needAnotherPass = need;
}
basq::String CVolumeBackupState::getShadowCopyID() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  return m_shadowCopyID;
}
void CVolumeBackupState::setShadowCopyID(const basq::String& id) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  m_shadowCopyID = id;
}

// Adds only the parts of [first, end) that are not covered yet. With 10 to 20 present, marking 5
// to 30 finds that range and calls itself for 5 to 10 and 20 to 30. The map then holds three
// touching ranges; they are not merged. An empty range changes nothing.
void CVolumeBackupState::markLocked(int64_t first, int64_t end) {
  if (first >= end) return;
  // The lowest range that ends above first.
  auto it = m_dirty.upper_bound(first);
  if (it != m_dirty.begin()) {
    auto prev = std::prev(it);
    if (prev->second > first) it = prev;
  }
  if (it == m_dirty.end() || it->first >= end) {
    m_dirty.emplace(first, end);
    return;
  }
  const int64_t s = it->first, e = it->second;
  if (first < s) markLocked(first, s);
  if (e < end) markLocked(e, end);
}

void CVolumeBackupState::markGrainRangeDirty(int64_t first, int64_t end) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  markLocked(first, end);
}

void CVolumeBackupState::clearGrainRangeDirtyMarkers(int64_t first, int64_t end) {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  if (first >= end) return;
  // Each turn removes one overlapping range and puts back what sticks out. Clearing 12 to 15 from
  // 10 to 20 leaves 10 to 12 and 15 to 20, and the next turn finds no overlap and returns.
  for (;;) {
    auto it = m_dirty.upper_bound(first);
    if (it != m_dirty.begin()) {
      auto prev = std::prev(it);
      if (prev->second > first) it = prev;
    }
    if (it == m_dirty.end() || it->first >= end) return;
    const int64_t s = it->first, e = it->second;
    m_dirty.erase(it);
    if (s < first) m_dirty.emplace(s, first);
    if (end < e) m_dirty.emplace(end, e);
  }
}

void CVolumeBackupState::clearGrainDirtyMarkers() {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  m_dirty.clear();
}

bool CVolumeBackupState::isGrainDirty(int64_t grain) const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  // As ranges do not overlap, only the last one starting at or before the grain can hold it. With
  // 10 to 20 stored, grain 19 is dirty and grain 20 is not.
  auto it = m_dirty.upper_bound(grain);
  if (it == m_dirty.begin()) return false;
  --it;
  return it->first <= grain && grain < it->second;
}

std::vector<std::pair<int64_t, int64_t>> CVolumeBackupState::getDirtyRanges() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  std::vector<std::pair<int64_t, int64_t>> out;
  // The pairs are first grain and count, not end: 10 to 20 comes out as (10, 10).
  for (const auto& [first, end] : m_dirty) out.emplace_back(first, end - first);
  return out;
}

void CVolumeBackupState::store() const {
  std::lock_guard<std::recursive_mutex> l(m_mutex);
  basq::P<basq::CBufferStream> memory = new basq::CBufferStream;
  basq::CDataOutStream out(memory.get());
  // Order and types must match what load reads.
  out.writeInt32(kVersion).writeInt64(m_resumePosition).writeBool(m_needAnotherPass).writeString(m_shadowCopyID);
  out.writeInt64(int64_t(m_dirty.size()));
  for (const auto& [first, end] : m_dirty) out.writeInt64(first).writeInt64(end - first);
  memory->seek(0);
  basq::P<basq::IBackgroundOp> op =
      m_fileSystem->backgroundStore(m_newStateURI, memory->getLength(), memory.get(), kReplaceExisting, nullptr);
  op->waitFinished(-1);
  // Has to stand before the move, or a failed write could replace the last good state file.
  op->throwErrorIfFailed();
  m_fileSystem->moveFileOrFolder(m_newStateURI, m_stateURI, true);
}

}  // namespace strx
