#include "lampwick/Cancellation.h"

#include <condition_variable>
#include <mutex>

namespace Lampwick {

struct CancellationToken::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

bool CancellationToken::IsCancellationRequested() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->cancelled;
}

bool CancellationToken::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->cancelled; });
}

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledError();
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::Cancel() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
  }
  m_state->changed.notify_all();
}

bool CancellationSource::IsCancellationRequested() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->cancelled;
}

}  // namespace Lampwick
