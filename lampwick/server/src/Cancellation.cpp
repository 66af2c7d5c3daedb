/*
 * A source and its tokens share one State: Cancel sets its flag under the mutex and wakes the
 * waiters, and the flag is never reset.
 */
#include "lampwick/Cancellation.h"

#include <condition_variable>

#include "basq/PlainMutex.h"

namespace Lampwick {

struct CancellationToken::State {
  mutable basq::CPlainMutex mutex;
  std::condition_variable_any changed;
  bool cancelled GUARDED_BY(mutex) = false;
};

// This State belongs to no source, so nothing can set its flag.
CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

bool CancellationToken::IsCancellationRequested() const {
  basq::CPlainLock lock(m_state->mutex);
  return m_state->cancelled;
}

bool CancellationToken::WaitFor(std::chrono::milliseconds timeout) const {
  basq::CPlainLock lock(m_state->mutex);
  // The wait loop is written out: the analysis does not carry the held lock into a predicate.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop absorbs spurious wakeups, and the fixed deadline keeps them from lengthening the
  // wait. On a timeout the flag is read once more under the lock, so a cancel arriving just then
  // still counts.
  while (!m_state->cancelled)
    if (m_state->changed.wait_until(lock, deadline) == std::cv_status::timeout) return m_state->cancelled;
  return true;
}

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledError();
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::Cancel() {
  {
    basq::CPlainLock lock(m_state->mutex);
    m_state->cancelled = true;
  }
  m_state->changed.notify_all();
}

bool CancellationSource::IsCancellationRequested() const {
  basq::CPlainLock lock(m_state->mutex);
  return m_state->cancelled;
}

}  // namespace Lampwick
