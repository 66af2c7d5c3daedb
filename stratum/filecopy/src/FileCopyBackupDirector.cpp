/*
 * Schedules item backupers and lets at most m_maxRunningBackupers do their main work at once. An
 * added item waits in a pending list, then sits in both the running and the
 * started-but-not-finalized list until its end notices take it out; each handled notice also tries
 * to start more. One recursive mutex guards the lists and totals, and items that cannot start are
 * told so only after it is released. The state record written here is what the constructor reads
 * in a resumed run; it must be stored before releaseState drops the interrupted backupers.
 */
#include "strx/FileCopyBackupDirector.h"

#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyFolderBackuper.h"

namespace strx {

namespace {
basq::CError internal(const char* text) { return basq::CError(basq::String(text), basq::String(), -1); }
}  // namespace

CFileCopyBackupDirector::CFileCopyBackupDirector(basq::CSignal* unpauseSignal, CInterruptManager* interruptManager,
                                                 int32_t maxRunningBackupers, basq::CDataInStream* state,
                                                 basq::P<IRunHooks> hooks)
    : m_unpauseSignal(unpauseSignal),
      m_interruptManager(interruptManager),
      m_maxRunningBackupers(maxRunningBackupers),
      m_freeCapacitySignal(basq::makeP<basq::CSignal>(true)),
      m_doneSignal(basq::makeP<basq::CSignal>(true)),
      m_hooks(std::move(hooks)) {
  // No state means a fresh run. Otherwise the fields must be read in exactly the order in which
  // storeState writes them.
  if (!state) return;
  basq::CDataInStream& in = *state;
  const int32_t version = in.readInt32();
  if (version != 1)
    throw CStreamFormatError("Invalid file copy director state version " + basq::toString(static_cast<int64_t>(version)),
                             CStreamFormatError::unsupportedVersion);
  // The stored size sum is read only to get past it: the statistics carry on from the earlier
  // session, the handled size does not.
  in.readInt64();
  m_finalizedBackuperStatistics.load(in);
  const int64_t finished = in.readInt64();
  for (int64_t i = 0; i < finished; ++i) m_finishedFolderSourcePaths.insert(in.readString());
  const int64_t folders = in.readInt64();
  for (int64_t i = 0; i < folders; ++i) {
    const basq::String path = in.readString();
    const int32_t length = in.readInt32();
    if (length < 0) throw CStreamFormatError("Invalid length of a file copy folder state", CStreamFormatError::invalidContent);
    // The length comes from the stream and could be anything up to 2147483647, so it is checked
    // against what is left before a buffer of that size is allocated.
    in.requireRemaining(length);
    basq::TBuffer<unsigned char> bytes(static_cast<size_t>(length));
    if (length > 0) in.read(bytes.getData(), length);
    bytes.setUsed(static_cast<size_t>(length));
    m_previousSessionFolderStates[path] = std::move(bytes);
  }
}

// A valid fixed time from the hooks wins over the clock; without hooks the default, invalid time
// leads to the clock.
basq::CTime CFileCopyBackupDirector::now() const {
  const basq::CTime fixed = m_hooks ? m_hooks->fixedNow() : basq::CTime();
  return fixed.isValid() ? fixed : basq::CTime::now();
}

// The hook runs with the director's mutex held, just before an item starts; a basq::CError from it
// counts as a failed start.
void CFileCopyBackupDirector::setStartHook(std::function<void(IFileCopyItemBackuper*)> hook) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_startHook = std::move(hook);
}

// Call this without the director's mutex: telling an item reaches its end listeners, which take
// locks of their own. The local reference keeps the item alive once it has left the list. The
// check for being done comes last because startNewBackupersIfNecessary leaves it out while it has
// items to tell.
void CFileCopyBackupDirector::tellNotStarted(List& notStarted) {
  if (notStarted.empty()) return;
  while (!notStarted.empty()) {
    basq::P<IFileCopyItemBackuper> b = notStarted.front();
    notStarted.pop_front();
    b->willNotBeStartedBecauseOfInterrupt();
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  updateDone();
}

void CFileCopyBackupDirector::addBackuper(IFileCopyItemBackuper* backuper) {
  List notStarted;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const basq::IFileInfoBase::Type type = backuper->getItemType();
    if (type == basq::IFileInfoBase::typeFile)
      m_pendingFileBackupers.emplace_back(backuper);
    else if (type == basq::IFileInfoBase::typeFolder)
      m_pendingFolderBackupers.emplace_back(backuper);
    else
      throw internal("Internal error: Invalid item backuper type passed to CFileCopyBackupDirector::addBackuper");
    // Reset before any start is tried, so that waiters do not see the director as done while this
    // item is queued. An invalid type has thrown by then and changed nothing.
    m_doneSignal->reset();
    startNewBackupersIfNecessary(notStarted);
  }
  tellNotStarted(notStarted);
}

// Needs the mutex held. It only sets the signal; addBackuper is what resets it.
void CFileCopyBackupDirector::updateDone() {
  if (m_pendingFileBackupers.empty() && m_pendingFolderBackupers.empty() && m_runningBackupers.empty() &&
      m_startedNotFinalizedBackupers.empty())
    m_doneSignal->set();
}

// Needs the mutex held. Files go before folders: with a limit of 2, one item running and one file
// and one folder pending, the file starts and the folder waits for the next free slot. After an
// interrupt nothing fills a slot, so the loop empties both pending lists into notStarted.
void CFileCopyBackupDirector::startNewBackupersIfNecessary(List& notStarted) {
  while (static_cast<int32_t>(m_runningBackupers.size()) < m_maxRunningBackupers) {
    if (m_pendingFileBackupers.empty() && m_pendingFolderBackupers.empty()) {
      // Items told that they will not be started count as pending until
      // they have heard so.
      if (notStarted.empty()) updateDone();
      break;
    }
    m_freeCapacitySignal->reset();
    List& from = m_pendingFileBackupers.empty() ? m_pendingFolderBackupers : m_pendingFileBackupers;
    basq::P<IFileCopyItemBackuper> b = from.front();
    from.pop_front();
    if (m_interruptManager->shouldInterrupt()) {
      notStarted.push_back(b);
      continue;
    }
    // Registered before the start, since the new thread could otherwise end before the director
    // listens.
    b->addEndListener(this);
    if (m_delayMillisBeforeStartingItem > 0) basq::CThread::sleep(m_delayMillisBeforeStartingItem);
    try {
      if (m_startHook) m_startHook(b.get());
      b->start();
    } catch (const basq::CError& e) {
      // An item that never runs never ends by itself: it ends Interrupted,
      // so that the director can become done.
      basq::logError(e, "Error starting file copy item backuper. Ignoring.");
      notStarted.push_back(b);
      continue;
    }
    // Even if the new thread has already ended its work, its notice waits for the mutex held here
    // and so finds the item in both lists.
    m_runningBackupers.push_back(b);
    m_startedNotFinalizedBackupers.push_back(b);
  }
  if (static_cast<int32_t>(m_runningBackupers.size()) < m_maxRunningBackupers)
    m_freeCapacitySignal->set();
  else
    m_freeCapacitySignal->reset();
}

// Compares by identity. An absent item is no error: one whose start failed is in neither list when
// its Interrupted arrives.
bool CFileCopyBackupDirector::removeItemBackuper(List& list, IFileCopyItemBackuper* backuper) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->get() == backuper) {
      list.erase(it);
      return true;
    }
  return false;
}

void CFileCopyBackupDirector::onItemBackupEnded(IFileCopyItemBackuper* b, EndType kind) {
  List notStarted;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    switch (kind) {
      case Interrupted:
        removeItemBackuper(m_runningBackupers, b);
        removeItemBackuper(m_startedNotFinalizedBackupers, b);
        // Kept so that storeState can still write the state of an interrupted folder.
        m_interruptedBackupers.emplace_back(b);
        break;
      case MainWorkDone:
        // Only the slot is freed. A folder whose children still work stays in the not-finalized
        // list and keeps the director from being done.
        removeItemBackuper(m_runningBackupers, b);
        break;
      case Finalized:
        removeItemBackuper(m_startedNotFinalizedBackupers, b);
        // Backupers of deleted folders are another class and are not recorded here.
        if (auto* folder = dynamic_cast<CFileCopyFolderBackuper*>(b))
          m_finishedFolderSourcePaths.insert(folder->getSourcePath().getPath());
        // The item's size moves into the total in the same locked step that removes it from the
        // live list, so it counts once: a total of 100 with live items of 30 and 20 gives 150
        // before and after the 30 is finalized.
        m_handledMainDataSizeSum += b->getHandledFileMainDataSizeSum();
        m_finalizedBackuperStatistics += b->getStats();
        break;
      default:
        return;
    }
    startNewBackupersIfNecessary(notStarted);
  }
  tellNotStarted(notStarted);
}

void CFileCopyBackupDirector::storeState(basq::CDataOutStream& out) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  out.writeInt32(1);
  out.writeInt64(m_handledMainDataSizeSum);
  m_finalizedBackuperStatistics.store(out);
  out.writeInt64(static_cast<int64_t>(m_finishedFolderSourcePaths.size()));
  for (const basq::String& path : m_finishedFolderSourcePaths) out.writeString(path);
  std::vector<std::pair<basq::String, basq::TBuffer<unsigned char>>> folders;
  // Only source folders that started and did not finalize get a record. They are collected first
  // because their count precedes them in the stream. Each folder locks itself while the director's
  // mutex is held, which is the permitted lock order.
  for (const List* list : {&m_startedNotFinalizedBackupers, &m_interruptedBackupers})
    for (const basq::P<IFileCopyItemBackuper>& b : *list)
      if (auto* folder = dynamic_cast<CFileCopyFolderBackuper*>(b.get()))
        folders.emplace_back(folder->getSourcePath().getPath(),
                             storeToBuffer([&](basq::CDataOutStream& o) { folder->storeState(o); }));
  out.writeInt64(static_cast<int64_t>(folders.size()));
  for (const auto& [path, bytes] : folders) {
    out.writeString(path);
    out.writeInt32(static_cast<int32_t>(bytes.getUsed()));
    if (bytes.getUsed() > 0) out.write(bytes.getData(), static_cast<int64_t>(bytes.getUsed()));
  }
}

// Throws unless all work has ended. Finished paths and totals remain readable afterwards.
void CFileCopyBackupDirector::releaseState() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_doneSignal->isSet())
    throw internal("Internal error: CFileCopyBackupDirector::releaseState called before director has finished.");
  if (!m_pendingFileBackupers.empty())
    throw internal("Internal error: CFileCopyBackupDirector::releaseState called, but there are pending file backupers.");
  if (!m_pendingFolderBackupers.empty())
    throw internal(
        "Internal error: CFileCopyBackupDirector::releaseState called, but there are pending folder backupers.");
  if (!m_runningBackupers.empty())
    throw internal("Internal error: CFileCopyBackupDirector::releaseState called, but there are running backupers.");
  if (!m_startedNotFinalizedBackupers.empty())
    throw internal(
        "Internal error: CFileCopyBackupDirector::releaseState called, but there are started-and-not-finalized "
        "backupers.");
  m_interruptedBackupers.clear();
}

bool CFileCopyBackupDirector::isFinishedFolderSourcePath(const basq::String& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_finishedFolderSourcePaths.count(path) > 0;
}

// Null when the earlier session left no state for the path. The entry stays in the map, so asking
// again gives a new reader from the start.
basq::P<CMemoryStateReader> CFileCopyBackupDirector::tryGetPreviousSessionFolderStateStream(const basq::String& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_previousSessionFolderStates.find(path);
  if (it == m_previousSessionFolderStates.end()) return nullptr;
  return basq::makeP<CMemoryStateReader>(it->second);
}

CBackupStatistics CFileCopyBackupDirector::getFinalizedBackuperStats() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_finalizedBackuperStatistics;
}

int64_t CFileCopyBackupDirector::getHandledMainDataSizeSum() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  int64_t sum = m_handledMainDataSizeSum;
  // Items still at work add their progress so far; an interrupted item is in neither part and no
  // longer counts.
  for (const basq::P<IFileCopyItemBackuper>& b : m_startedNotFinalizedBackupers) sum += b->getHandledFileMainDataSizeSum();
  return sum;
}

}  // namespace strx
