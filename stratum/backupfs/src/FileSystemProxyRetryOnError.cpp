/*
 * Turns chosen errors raised while waiting for initialization into a CRetryBackupLaterError that
 * carries the configured wait time and the original error.
 */
#include "strx/FileSystemProxyRetryOnError.h"

#include "strx/RunDriverErrors.h"

namespace strx {

CFileSystemProxyRetryOnError::CFileSystemProxyRetryOnError(IBackupFileSystem* wrapped, const ErrorSet& errorsToRetry,
                                                           basq::CTimeSpan retryWait)
    : m_errorsToRetry(errorsToRetry), m_retryWait(retryWait) {
  setFileSystem(wrapped);
}

bool CFileSystemProxyRetryOnError::waitInitialized(int timeoutMillis) {
  try {
    return CFileSystemProxyBase::waitInitialized(timeoutMillis);
  } catch (const basq::CError& e) {
    // Domain and code must match as a pair. The bare throw passes on any other error with its
    // original type.
    if (!m_errorsToRetry.contains({e.getDomain(), e.getCode()})) throw;
    throw CRetryBackupLaterError(u"Error during filesystem construction occurred. retying later.", m_retryWait, &e);
  }
}

}  // namespace strx
