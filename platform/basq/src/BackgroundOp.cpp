#include "basq/BackgroundOp.h"

namespace basq {

CErrorBackgroundOp::CErrorBackgroundOp(const std::exception& error, IDoneListener* listener)
    : m_error(CStdExceptionError::exceptionToError(error)) {
  notify(listener);
}

CErrorBackgroundOp::CErrorBackgroundOp(const CError& error, IDoneListener* listener) : m_error(error.clone()) {
  notify(listener);
}

void CErrorBackgroundOp::notify(IDoneListener* listener) {
  if (!listener) return;
  listener->onDone(m_error.get());
}

}  // namespace basq
