#include "strx/InterruptManager.h"

#include "strx/FileCopyErrors.h"

namespace strx {

namespace {
basq::P<CInterruptingError> copyOf(const CInterruptingError& error) {
  basq::P<basq::CError> clone = error.clone();
  return basq::P<CInterruptingError>(dynamic_cast<CInterruptingError*>(clone.get()));
}
}  // namespace

CInterruptManager::CInterruptManager() : m_signal(new basq::CSignal()) {}

void CInterruptManager::onInterruptingError(const CInterruptingError& error) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_error) m_error = copyOf(error);
  }
  m_signal->set();
}

basq::PC<CInterruptingError> CInterruptManager::getError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_error) return copyOf(CBackupAbortedError());
  return copyOf(*m_error);
}

void CInterruptManager::abortBackupSession() { onInterruptingError(CBackupAbortedError()); }

}  // namespace strx
