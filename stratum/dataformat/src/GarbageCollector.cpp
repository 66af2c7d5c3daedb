/*
 * Runs garbage collection in small steps: a caller repeats work(), and between calls the progress
 * can be stored and later restored. CGarbageCollector goes through a folder-based pass and then a
 * data-based one. CHintBasedGarbageCollector takes folders from a hint cursor and runs a folder
 * collector on one after another. In both, the state value picks the step, and the nested
 * collector is created when first needed and dropped when its work is done.
 */
#include "strx/GarbageCollector.h"

#include "basq/Error.h"
#include "strx/EngineErrors.h"

namespace strx {

namespace {
// Shared by both classes below, so changing it makes the stored states of both unreadable to the
// version checks.
constexpr uint8_t kStateVersion = 1;
}  // namespace

CGarbageCollector::CGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                                     reliq::CPasswordKeyCache* keyCache, const basq::CTime& folderCutOffTime,
                                     const basq::CTime& dataCutOffTime)
    : m_storage(storage), m_runStatusProvider(runStatusProvider), m_keyCache(keyCache),
      m_folderCutOffTime(folderCutOffTime), m_dataCutOffTime(dataCutOffTime) {}

// The cut-off times come from the state, while storage, status provider and key cache must be
// passed in again.
CGarbageCollector::CGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                                     reliq::CPasswordKeyCache* keyCache, basq::CDataInStream* state)
    : m_storage(storage), m_runStatusProvider(runStatusProvider), m_keyCache(keyCache) {
  basq::CDataInStream& in = *state;
  if (in.readUInt8() != kStateVersion)
    throw CStreamFormatError("Invalid state data version number for CGarbageCollector",
                             CStreamFormatError::unsupportedVersion);
  m_state = in.readUInt8();
  m_folderCutOffTime = in.readTime();
  m_dataCutOffTime = in.readTime();
  // The flag tells whether the state of a running collector follows. Without one the pointer stays
  // null, and the next work() call creates the collector from the restored cut-off time.
  if (in.readBool())
    m_folderCollector = new CFolderBasedGarbageCollector(m_storage, m_runStatusProvider, m_keyCache, state);
  if (in.readBool()) m_dataCollector = new CDataBasedGarbageCollector(m_storage, in);
}

// The nested states are written inline without a length, so a flag and its state must stay
// together and in the order the constructor reads them.
void CGarbageCollector::storeState(basq::CDataOutStream& out) {
  out.writeUInt8(kStateVersion);
  out.writeUInt8(static_cast<uint8_t>(m_state));
  out.writeTime(m_folderCutOffTime);
  out.writeTime(m_dataCutOffTime);
  out.writeBool(m_folderCollector != nullptr);
  if (m_folderCollector) m_folderCollector->storeState(out);
  out.writeBool(m_dataCollector != nullptr);
  if (m_dataCollector) m_dataCollector->storeState(out);
}

// One call does one step of the current pass. If both passes need a single step, the first call
// ends the folder pass, the second ends the data pass, and a third returns at once. The state byte
// is not checked when restored, so an unknown value shows up here as an exception.
void CGarbageCollector::work() {
  switch (m_state) {
    case stateFinished: return;
    case stateCollectFolderBased: workCollectFolderBased(); return;
    case stateCollectDataBased: workCollectDataBased(); return;
    default:
      throw basq::CError(basq::String("Invalid state for CGarbageCollector: ") + basq::toString(m_state),
                         basq::String(), -1);
  }
}

void CGarbageCollector::workCollectFolderBased() {
  if (!m_folderCollector)
    m_folderCollector = new CFolderBasedGarbageCollector(m_storage, m_runStatusProvider, m_folderCutOffTime,
                                                         m_keyCache, basq::String(), false);
  m_folderCollector->work();
  // The switch happens at the end of a step; the data collector is created by the next call, not
  // by this one.
  if (m_folderCollector->isFinished()) {
    m_folderCollector = nullptr;
    m_state = stateCollectDataBased;
  }
}

void CGarbageCollector::workCollectDataBased() {
  if (!m_dataCollector) m_dataCollector = new CDataBasedGarbageCollector(m_storage, m_dataCutOffTime);
  m_dataCollector->work();
  if (m_dataCollector->isFinished()) {
    m_dataCollector = nullptr;
    m_state = stateFinished;
  }
}

CHintBasedGarbageCollector::CHintBasedGarbageCollector(IBackupStorage* storage,
                                                       IBackupRunStatusProvider* runStatusProvider,
                                                       reliq::CPasswordKeyCache* keyCache,
                                                       IFolderGCHintManager* hintManager, const basq::CTime& cutOffTime)
    : m_storage(storage), m_runStatusProvider(runStatusProvider), m_keyCache(keyCache), m_hintManager(hintManager),
      m_cutOffTime(cutOffTime) {}

// Here m_state is a 32-bit value, unlike the single byte in CGarbageCollector. The hint manager
// rebuilds its cursor from the stream before the folder collector reads its part, in the order
// storeState() writes them.
CHintBasedGarbageCollector::CHintBasedGarbageCollector(IBackupStorage* storage,
                                                       IBackupRunStatusProvider* runStatusProvider,
                                                       reliq::CPasswordKeyCache* keyCache,
                                                       IFolderGCHintManager* hintManager, basq::CDataInStream* state)
    : m_storage(storage), m_runStatusProvider(runStatusProvider), m_keyCache(keyCache), m_hintManager(hintManager) {
  basq::CDataInStream& in = *state;
  const uint8_t version = in.readUInt8();
  if (version != kStateVersion)
    throw CStreamFormatError(basq::String("Invalid version for CHintBasedGarbageCollector state data: ") +
                                 basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  m_cutOffTime = in.readTime();
  m_state = in.readInt32();
  if (in.readBool()) m_cursor = m_hintManager->createCursor(in);
  if (in.readBool())
    m_folderCollector = new CFolderBasedGarbageCollector(m_storage, m_runStatusProvider, m_keyCache, state);
}

void CHintBasedGarbageCollector::storeState(basq::CDataOutStream& out) {
  out.writeUInt8(kStateVersion);
  out.writeTime(m_cutOffTime);
  out.writeInt32(m_state);
  out.writeBool(m_cursor != nullptr);
  if (m_cursor) m_cursor->storeState(out);
  out.writeBool(m_folderCollector != nullptr);
  if (m_folderCollector) m_folderCollector->storeState(out);
}

// Alternates between two states: stateNextHint moves the cursor, stateCollectFolder works on the
// folder it stands on. It ends when the cursor has no further hint.
void CHintBasedGarbageCollector::work() {
  switch (m_state) {
    case stateFinished: return;
    case stateNextHint: workNextHint(); return;
    case stateCollectFolder: workCollectFolder(); return;
    default:
      throw basq::CError(basq::String("Internal error: invalid state value for CHintBasedGarbageCollector (state: ") +
                             basq::toString(m_state) + ")",
                         basq::String(), -1);
  }
}

void CHintBasedGarbageCollector::workNextHint() {
  // Created once for the whole run; after a restore in mid-run the stored cursor is used instead,
  // so the walk goes on where it stopped.
  if (!m_cursor) m_cursor = m_hintManager->createCursor(m_cutOffTime);
  if (m_cursor->next()) {
    m_state = stateCollectFolder;
  } else {
    m_cursor = nullptr;
    m_state = stateFinished;
  }
}

void CHintBasedGarbageCollector::workCollectFolder() {
  // This state relies on the cursor for the folder path, so a restored state that lacks one is
  // refused here.
  if (!m_cursor) throw basq::CError("Internal error: CHintBasedGarbageCollector has no hint cursor", basq::String(), -1);
  if (!m_folderCollector)
    m_folderCollector = new CFolderBasedGarbageCollector(m_storage, m_runStatusProvider, m_cutOffTime, m_keyCache,
                                                         m_cursor->getFolderPath(), true);
  // A call either advances the folder collector or, once that has finished, closes the hint. The
  // collector thus survives the call in which it finishes, and its results can still be read in
  // the next one.
  if (!m_folderCollector->isFinished()) {
    m_folderCollector->work();
    return;
  }
  const int64_t keep = m_folderCollector->getLastFolderKeepRunID();
  // A higher value here means that folder revisions are being kept just because a run is not
  // marked as finished. With keep 5 and keepIgnoring 8, the status of run 9 is looked up, and the
  // hint is added again if that is runStatusNone. With 5 and 5 no lookup is made.
  const int64_t keepIgnoring = m_folderCollector->getLastFolderKeepRunIDIfIgnoringRunFinished();
  // The folder is looked at again 24 hours after the cut-off, once the unfinished run can no longer resume.
  if (keepIgnoring > keep && m_runStatusProvider->getRunStatus(keepIgnoring + 1) == runStatusNone)
    m_hintManager->addHint(m_cursor->getFolderPath(), m_cutOffTime + basq::CTimeSpan::fromHours(24),
                           true);
  // Comes after addHint(), which still needs the cursor's path. If addHint() throws, state and
  // collector are unchanged, and the next work() call repeats this closing step.
  m_cursor->finishCurrent();
  // Must be dropped before the next hint, or the finished collector of this folder would be taken
  // for the next one and that folder skipped.
  m_folderCollector = nullptr;
  m_state = stateNextHint;
}

}  // namespace strx
