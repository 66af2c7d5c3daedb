#pragma once
// A backup file system in front of another one that turns chosen errors of
// the other's set-up (waitInitialized) into a request to retry the backup
// later after a fixed wait. Other errors pass unchanged.

#include <cstdint>
#include <utility>

#include "basq/Map.h"
#include "basq/Time.h"
#include "strx/FileSystemProxyBase.h"

namespace strx {

class CFileSystemProxyRetryOnError : public CFileSystemProxyBase {
 public:
  // (domain, code), domains compared exactly.
  using ErrorSet = basq::TSet<std::pair<basq::String, int64_t>>;

  CFileSystemProxyRetryOnError(IBackupFileSystem* wrapped, const ErrorSet& errorsToRetry, basq::CTimeSpan retryWait);

  // CRetryBackupLaterError with the wrapped error as cause when that error's
  // (domain, code) is in the set.
  bool waitInitialized(int timeoutMillis) override;

 private:
  ErrorSet m_errorsToRetry;
  basq::CTimeSpan m_retryWait;
};

}  // namespace strx
