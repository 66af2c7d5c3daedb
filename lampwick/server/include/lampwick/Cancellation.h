#pragma once
// Cancellation of work that runs on other threads: a source cancels once,
// and every copy of its token sees it. Waits on a token wake at once when
// it is cancelled.

#include <chrono>
#include <memory>
#include <stdexcept>

namespace Lampwick {

class OperationCanceledError : public std::runtime_error {
 public:
  OperationCanceledError() : std::runtime_error("The operation was canceled.") {}
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken();
  bool IsCancellationRequested() const;
  // Waits up to timeout; true when the token is cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void ThrowIfCancellationRequested() const;

  struct State;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

class CancellationSource {
 public:
  CancellationSource();
  // Idempotent; wakes every waiter.
  void Cancel();
  bool IsCancellationRequested() const;
  CancellationToken Token() const { return CancellationToken(m_state); }

 private:
  std::shared_ptr<CancellationToken::State> m_state;
};

}  // namespace Lampwick
