/*
 * Makes one window's results durable once its stores have finished and the finalizers it waits for
 * have ended. Stores and predecessors are added first, then allWriteOpsAdded closes the list; from
 * then on finishing stores and predecessors call checkDependenciesDone, and the call that finds
 * nothing outstanding starts the thread. runImpl saves hashes, dirty markers and resume position,
 * then hands its error, if there is one, to the successors, so a failure travels down the chain.
 */
#include "strx/GristDiskUpdateFinalizer.h"

#include <cmath>

#include "basq/Log.h"

namespace strx {

using basq::CError;
using basq::P;
using Lock = std::lock_guard<std::recursive_mutex>;

CGristDiskUpdateFinalizer::CGristDiskUpdateFinalizer(CGristHashAccessor* accessor, CVolumeBackupState* state,
                                                     int grainSize)
    : m_state(state), m_grainSize(grainSize), m_accessor(accessor) {}

// The running thread holds a reference of its own, so no body outlives us.
CGristDiskUpdateFinalizer::~CGristDiskUpdateFinalizer() = default;

void CGristDiskUpdateFinalizer::start() {
  // The thread may begin only from checkDependenciesDone, which calls the base class's start by
  // its qualified name and so bypasses this override.
  throw CError("Internal error: do not call CGristDiskUpdateFinalizer::start directly!");
}

// 0 takes stores and predecessors, 1 is closed and waiting, 2 has its thread started, 3 ended
// without error, 4 ended with one.
int32_t CGristDiskUpdateFinalizer::getState() {
  Lock lock(m_mutex);
  return m_status;
}

void CGristDiskUpdateFinalizer::addWriteOpForWhichWeAreDoneListener(int64_t grainIndex, grist::CGristStorer* store,
                                                                   basq::TBuffer<unsigned char>* hash) {
  Lock lock(m_mutex);
  if (m_status != 0)
    throw CError("CGristDiskUpdateFinalizer::addWriteOpForWhichWeAreDoneListener called but finalizer is in wrong state: " +
                 basq::toString(m_status));
  m_ops.push_back(WriteOp{grainIndex, store, hash});
}

void CGristDiskUpdateFinalizer::allWriteOpsAdded() {
  {
    Lock lock(m_mutex);
    m_status = 1;
  }
  // onDone ignores stores that finish while the state is 0, so without this check a window whose
  // stores are all done by now would never start.
  checkDependenciesDone();
}

void CGristDiskUpdateFinalizer::addFinalizerToWaitFor(CGristDiskUpdateFinalizer* predecessor) {
  {
    Lock lock(m_mutex);
    if (m_status != 0)
      throw CError("CGristDiskUpdateFinalizer::setFinalizerToWaitFor called but finalizer is in wrong state: " +
                   basq::toString(m_status));
    // Counted before the predecessor hears of us: one that has already ended calls back at once,
    // and that call decrements the count.
    ++m_predecessorCount;
    m_predecessors.push_back(predecessor);
  }
  predecessor->addFinalizerToNotify(this);
}

void CGristDiskUpdateFinalizer::addFinalizerToNotify(CGristDiskUpdateFinalizer* successor) {
  bool finished;
  P<CError> error;
  {
    Lock lock(m_mutex);
    finished = m_status >= 3;
    if (finished) error = getErrorLocked();
    else m_successors.push_back(successor);
  }
  if (finished) successor->onNotifyingFinalizerDone(this, error.get());
}

void CGristDiskUpdateFinalizer::onDone(const CError*) {
  bool closed;
  {
    Lock lock(m_mutex);
    closed = m_status == 1;
  }
  if (closed) checkDependenciesDone();
}

void CGristDiskUpdateFinalizer::onNotifyingFinalizerDone(CGristDiskUpdateFinalizer* predecessor, const CError* error) {
  {
    Lock lock(m_mutex);
    --m_predecessorCount;
    for (auto it = m_predecessors.begin(); it != m_predecessors.end(); ++it)
      if (it->get() == predecessor) {
        m_predecessors.erase(it);
        break;
      }
    // A predecessor's error becomes ours: this window's good hashes are still stored, but the
    // resume position stays put.
    if (error && !m_error) m_error = error->clone();
  }
  checkDependenciesDone();
}

void CGristDiskUpdateFinalizer::checkDependenciesDone() {
  {
    Lock lock(m_mutex);
    if (m_status != 1 || m_predecessorCount > 0) return;
    for (const WriteOp& op : m_ops)
      if (!op.store->waitFinished(0)) return;  // the last store's onDone comes back here
    try {
      m_failed.clear();
      for (const WriteOp& op : m_ops)
        if (op.store->getError()) m_failed.push_back(&op);
      // Set under the same lock that tested for 1, so two stores finishing together can't both
      // start the thread.
      m_status = 2;
      basq::CThread::start();
      return;
    } catch (const CError& e) {
      if (!m_error) m_error = e.clone();
      m_status = 4;
    }
  }
  m_done.set();
  settleSuccessors();
}

void CGristDiskUpdateFinalizer::runImpl() {
  try {
    std::list<WriteOp> ops;
    {
      Lock lock(m_mutex);
      ops = m_ops;
    }
    auto succeeded = [&](const WriteOp& op) { return !op.store->getError(); };
    bool any = false;
    int64_t highest = -1;
    for (const WriteOp& op : ops)
      if (succeeded(op)) m_accessor->setGristHash(op.grainIndex, *op.hash);
    // Hashes are flushed before their dirty markers go: a crash in between leaves a marker too
    // many rather than an unmarked grain whose hash was lost.
    m_accessor->flushUnsavedChanges();
    for (const WriteOp& op : ops)
      if (succeeded(op)) {
        m_state->clearGrainRangeDirtyMarkers(op.grainIndex, op.grainIndex + 1);
        highest = std::max(highest, op.grainIndex);
        any = true;
      }
    P<CError> error = getError();
    // With grains 5 and 7 stored and a grain size of 65536, the position becomes (7 + 1) x 65536 =
    // 524288. An error here or in a predecessor leaves it alone, since resuming there could pass
    // over a grain that was not stored.
    if (!error && any) m_state->setResumePosition((highest + 1) * int64_t(m_grainSize));
    m_state->store();
    {
      Lock lock(m_mutex);
      m_status = error ? 4 : 3;
    }
    m_done.set();
    settleSuccessors();
  } catch (const std::exception& e) {
    endWithError(e);
  }
}

void CGristDiskUpdateFinalizer::endWithError(const std::exception& e) {
  {
    Lock lock(m_mutex);
    if (!m_error) m_error = basq::CStdExceptionError::exceptionToError(e);
    m_status = 4;
  }
  m_done.set();
  settleSuccessors();
}

void CGristDiskUpdateFinalizer::settleSuccessors() {
  std::list<P<CGristDiskUpdateFinalizer>> successors;
  P<CError> error;
  {
    Lock lock(m_mutex);
    // The state is already 3 or 4, so a successor registering from now on is notified directly by
    // addFinalizerToNotify; swapping the list out lets the earlier ones be notified once, without
    // the lock held.
    successors.swap(m_successors);
    error = getErrorLocked();
  }
  for (auto& s : successors) {
    try {
      s->onNotifyingFinalizerDone(this, error.get());
    } catch (const CError& e) {
      basq::logError(e, "Exception in CGristDiskUpdateFinalizer::onNotifyingFinalizerDone. Ignoring.");
    }
  }
}

P<CError> CGristDiskUpdateFinalizer::getError() {
  Lock lock(m_mutex);
  return getErrorLocked();
}

P<CError> CGristDiskUpdateFinalizer::getErrorLocked() {
  if (m_error) return m_error;
  const std::list<const WriteOp*>& failed = m_failed;
  if (failed.empty()) return P<CError>();
  P<CError> error = new CError(basq::toString(int64_t(failed.size())) + " grist storage operations failed.");
  error->setProp("diskFolder", m_accessor->getDiskFolder().toString(true));
  int shown = 0;
  for (const WriteOp* op : failed) {
    // Thirteen failures give ten sub-messages and a snippedErrors of 3.
    if (shown++ == 10) break;
    error->setProp("subErrorMessage_grist" + basq::toString(op->grainIndex), op->store->getError()->getMessage());
  }
  if (failed.size() > 10) error->setProp("snippedErrors", basq::toString(int64_t(failed.size() - 10)));
  return error;
}

void CGristDiskUpdateFinalizer::throwErrorIfFailed() {
  if (P<CError> e = getError()) e->throwClone();
}

bool CGristDiskUpdateFinalizer::waitDone(int milliseconds) {
  return milliseconds < 0 ? m_done.wait(basq::CTimeSpan::fromMicros(-1)) : m_done.wait(milliseconds);
}

int64_t CGristDiskUpdateFinalizer::getApproximatePendingWriteBytes() {
  int64_t sum = 0;
  std::list<P<CGristDiskUpdateFinalizer>> predecessors;
  {
    Lock lock(m_mutex);
    // From state 2 on, the window's own stores and its predecessors have all finished, so nothing
    // is pending.
    if (m_status >= 2) return 0;
    for (const WriteOp& op : m_ops)
      sum += m_grainSize - int64_t(std::floor(double(m_grainSize) * op.store->getProgress()));
    predecessors = m_predecessors;
  }
  for (auto& p : predecessors) sum += p->getApproximatePendingWriteBytes();
  return sum;
}

}  // namespace strx
