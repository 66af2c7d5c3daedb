/*
 * Stores the grains of a volume backup stream in a grist disk and passes each store operation,
 * with its hash, to an update finalizer covering one window of the disk. A new window closes the
 * finalizer before it, which then waits in m_pending until a later call finds it done and raises
 * its error, if any. A grain is recorded as dirty in the backup state before its data is written.
 * The end of the stream flushes the windows and hashes first and then stores the finished
 * position. The shared members are used under m_writerMutex, so progress can be asked for while
 * grains are being written.
 */
#include "strx/VolumeBackupWriter_Grist.h"

#include <algorithm>
#include <cstring>

#include "basq/Log.h"
#include "strx/StorageProviders.h"

namespace strx {

using basq::CError;
using basq::CProps;
using basq::P;
using basq::toString;

CVolumeBackupWriter_Grist::CVolumeBackupWriter_Grist(IVolumeBackupPacketQueue* input, basq::CSignal* unpause,
                                                     basq::CSignal* finished, basq::IFileSystem* fs,
                                                     const basq::CURI& diskFolder, int64_t grainSize,
                                                     const basq::String& password, CVolumeBackupState* state,
                                                     CGristHashAccessor* accessor, IPaceController* pace)
    : CVolumeBackupWriterBase(input, unpause, finished, grainSize, pace), m_state(state), m_diskFolder(diskFolder),
      m_accessor(accessor) {
  setThreadName("strx.volumeBackupWriter_grist");
  m_parallelOps = operationsAtOnce(diskFolder, 10);
  basq::logInfo("Grist writer allowing " + toString(m_parallelOps) + " parallel operations.");
  m_disk = new grist::CGristDisk(fs, diskFolder, password, basq::IIOStream::accessReadWrite, m_parallelOps);
  m_diskSize = m_disk->getSize();
  CGristDiskHashHeader header;
  header.load(fs, diskFolder);
  m_zeroHash.setUsed(size_t(accessor->getHashSize()));
  // Grain indexes are computed from m_grainSize and used directly as grist indexes, so the two
  // sizes have to be equal.
  if (m_disk->getGristSize() != grainSize)
    throw basq::CInvalidArgError("CVolumeBackupWriter_Grist constructor",
                                 "Grist disk grist size is different from the grist size passed to the constructor.",
                                 CProps{{"gristSize", toString(m_disk->getGristSize())},
                                        {"grainSize", toString(grainSize)}});
  header.checkGrainCount(m_disk->getGrainCount(), diskFolder);
  m_preparer = m_disk->createDataPreparer();
  m_dataPool = new basq::CMemPool(20, size_t(double(grainSize) * 0.2));
  m_hashPool = new basq::CMemPool(20, size_t(accessor->getHashSize()));
  // A window spans the grains whose hashes fill one hash file: with 1 MiB grains and 256 hashes
  // per file it is 256 MiB.
  m_windowSize = grainSize * int64_t(header.m_hashesPerFile);
}

// The stop belongs in this destructor because the members used by handleVolumeData are destroyed
// before the base class destructor runs.
CVolumeBackupWriter_Grist::~CVolumeBackupWriter_Grist() { stop(true); }

// Closes the current finalizer and opens the next one. Returns the closed one, or null on the
// first call, so that flushLocked can wait for it. The caller must hold m_writerMutex.
P<CGristDiskUpdateFinalizer> CVolumeBackupWriter_Grist::startNewUpdateFinalizer() {
  P<CGristDiskUpdateFinalizer> previous = m_current;
  if (previous) {
    previous->allWriteOpsAdded();
    m_pending.push_back(previous);
    stepReached(m_hooks, "stores");
  }
  m_current = new CGristDiskUpdateFinalizer(m_accessor.get(), m_state.get(), int(m_grainSize));
  // Chaining each finalizer to its predecessor keeps the windows finishing in the order in which
  // they were opened.
  if (previous) m_current->addFinalizerToWaitFor(previous.get());
  // With no window set, the next grain to be written has to open one, whatever its position.
  m_windowStart = -1;
  return previous;
}

void CVolumeBackupWriter_Grist::handleFinishedUpdateFinalizers() {
  while (!m_pending.empty()) {
    P<CGristDiskUpdateFinalizer> oldest = m_pending.front();
    // A zero timeout only polls. Stopping at the first unfinished entry keeps the removal in queue
    // order.
    if (!oldest->waitDone(0)) return;
    // The error is raised before the entry is removed, so a failed finalizer stays at the front
    // and is met again by the next call.
    oldest->throwErrorIfFailed();
    m_pending.pop_front();
  }
}

void CVolumeBackupWriter_Grist::handleVolumeData(CVolumeData& block) {
  for (int32_t i = 0; i < block.getGrainCount(); ++i) {
    std::lock_guard<std::recursive_mutex> lock(m_writerMutex);
    if (i > 0)
      throw CError("Internal error: CVolumeBackupWriter_Grist::handleVolumeData called with volume data that contains "
                   "more than one grain.");
    const CVolumeGrain& grain = *block.getGrain(i);
    const int64_t p = block.getPosition() + int64_t(i) * m_grainSize;
    const int64_t g = p / m_grainSize;
    // Set before the skip test, so skipped grains count as progress in getApproximatePosition too.
    m_nextGrainIndex = g + 1;
    const bool skipped = grain.hasFlag(CVolumeGrain::flagSkipped);
    // The stream may run past the end of the disk, but grains out there must carry the skip flag;
    // any other is an error.
    if (p >= m_diskSize || skipped) {
      if (!skipped)
        throw CError("Internal error in CVolumeBackupWriter_Grist: got grain beyond volume size without skip flag.",
                     basq::String(), -1,
                     CProps{{"volumeSize", toString(m_diskSize)}, {"grainPosition", toString(p)},
                            {"diskGrainIndex", toString(g)}, {"diskFolder", m_diskFolder.toString(true)}});
      continue;
    }
    bool zero = grain.hasFlag(CVolumeGrain::flagZero);
    // A free grain needs no write if the disk holds nothing for it: setting its hash is enough. If
    // older data is there, it is overwritten as a zero grain.
    if (grain.hasFlag(CVolumeGrain::flagFree)) {
      if (!m_disk->holdsGrainData(g)) {
        m_accessor->setGristHash(g, m_zeroHash);
        continue;
      }
      zero = true;
    }
    if (!doWaiting()) throw CError("CVolumeBackupWriter_Grist::handleVolumeData aborted because the thread must exit.");
    // Moving backwards leaves the window just as moving past its end does. The new start is
    // rounded down to a window boundary: with 256 MiB windows, a grain at 300 MiB gives 300 - 44 =
    // 256 MiB.
    if (m_windowStart == -1 || p < m_windowStart || p + m_grainSize > m_windowStart + m_windowSize) {
      startNewUpdateFinalizer();
      m_windowStart = p - (p % m_windowSize);
    }
    // The dirty mark must be stored before the write begins, so that an interruption can't leave a
    // changed grain that the state doesn't list. A grain already marked costs no second store.
    if (!m_state->isGrainDirty(g)) {
      m_state->markGrainRangeDirty(g, g + 1);
      m_state->store();
    }
    // The hash is copied into a pooled buffer because the block and its grain buffers can be reset
    // for reuse. A free grain gets m_zeroHash instead of the hash it carries, while an ordinary
    // zero grain keeps its own.
    P<basq::CMemPool::CBuffer> hash = m_hashPool->checkOutItem();
    if (grain.hasFlag(CVolumeGrain::flagFree)) hash->assign(m_zeroHash.getData(), m_zeroHash.getUsed());
    else hash->assign(grain.getHashBuffer()->getData(), grain.getHashBuffer()->getUsed());
    // The write call takes no position, so the seek decides which grist is written.
    m_disk->seek(g * m_grainSize);
    P<grist::CGristStorer> store;
    if (zero) {
      store = m_disk->writePreparedGristData(nullptr, m_current.get());
    } else {
      P<basq::CMemPool::CBuffer> data = m_dataPool->checkOutItem();
      const basq::TBuffer<unsigned char>& aux = *grain.getPrepareAuxBuffer();
      // Data already prepared by an earlier stage is used as it is; an empty aux buffer means that
      // the preparation has to be done here.
      if (!aux.isEmpty()) data->assign(aux.getData(), aux.getUsed());
      else m_preparer->prepareData(grain.getGrainData(), size_t(grain.getValidGrainDataBytes()), *data);
      store = m_disk->writePreparedGristData(data.get(), m_current.get());
    }
    m_current->addWriteOpForWhichWeAreDoneListener(g, store.get(), hash.get());
  }
  // Runs for skipped blocks as well, so a failed write surfaces on a later block even if that one
  // writes nothing.
  std::lock_guard<std::recursive_mutex> lock(m_writerMutex);
  handleFinishedUpdateFinalizers();
}

void CVolumeBackupWriter_Grist::flush() {
  std::lock_guard<std::recursive_mutex> lock(m_writerMutex);
  flushLocked();
}

// The order matters: the last window is closed and waited for, then errors are raised, and only
// then are the hashes flushed. A failed write throws before flushUnsavedChanges is reached. The
// caller must hold m_writerMutex.
void CVolumeBackupWriter_Grist::flushLocked() {
  P<CGristDiskUpdateFinalizer> closed = startNewUpdateFinalizer();
  if (closed) closed->waitDone(-1);
  handleFinishedUpdateFinalizers();
  m_accessor->flushUnsavedChanges();
  stepReached(m_hooks, "flushed");
}

void CVolumeBackupWriter_Grist::handleEndOfStream(CVolumeBackupEndOfStream& packet) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_writerMutex);
    flushLocked();
    // Reached only if the flush didn't throw, so a backup with a failed write is not recorded as
    // finished.
    m_state->setResumePosition(CVolumeBackupState::kResumePositionFinished);
    m_state->store();
    // Old versions that no revision reads any more go now, not only when
    // the revision's child is made.
    m_disk->finalize();
  }
  CVolumeBackupWriterBase::handleEndOfStream(packet);
}

int64_t CVolumeBackupWriter_Grist::getApproximatePosition() {
  int64_t next;
  P<CGristDiskUpdateFinalizer> current;
  {
    std::lock_guard<std::recursive_mutex> lock(m_writerMutex);
    next = m_nextGrainIndex;
    // Taking a counted reference keeps the finalizer alive after the lock is released, even if the
    // writer replaces m_current meanwhile.
    current = m_current;
  }
  const int64_t a = next * m_grainSize;
  if (!current) return a;
  // Bytes not yet written are subtracted: with 10 grains of 1000 bytes and 2500 pending the result
  // is 7500. With 12000 pending, the min limits the subtraction and the result is 0.
  return std::max<int64_t>(0, a - std::min(a, current->getApproximatePendingWriteBytes()));
}

// The index advances even when the grain has no hash, so one call per grain keeps the reader in
// step with the volume. False means no hash for this grain, not the end of the hashes.
bool CVolumeGrainHashReader_Grist::tryReadHash(basq::TBuffer<unsigned char>& out) {
  m_accessor->getGristHash(m_nextGrainIndex, out);
  ++m_nextGrainIndex;
  return !out.isEmpty();
}

// The grain index is ignored: the result depends on the data alone.
bool CVolumeGrainPreparer_Grist::prepareGrainData(const unsigned char* data, int32_t length, int64_t,
                                                  basq::TBuffer<unsigned char>& aux) {
  m_preparer->prepareData(data, size_t(length), aux);
  return true;
}

}  // namespace strx
