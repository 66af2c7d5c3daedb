#pragma once
// Errors of the file backup run.

#include "basq/Time.h"
#include "strx/BackupPath.h"
#include "strx/EngineErrors.h"

namespace strx {

// Asks to retry the backup after the wait; the wait also travels as the
// property paramWaitTime() in whole seconds.
class CRetryBackupLaterError : public CInterruptingError {
 public:
  CRetryBackupLaterError(const basq::String& message, basq::CTimeSpan wait, const basq::CError* cause = nullptr);
  static const char* errorCodeDomain() { return "retry"; }
  static const char* paramWaitTime() { return "waitTime"; }
  static int64_t errorCode() { return 1; }
  basq::CTimeSpan getWaitTime() const { return m_wait; }
  BASQ_ERROR_CLONE(CRetryBackupLaterError)

 private:
  basq::CTimeSpan m_wait;
};

class CMailBackupReportError : public basq::CError {
 public:
  explicit CMailBackupReportError(const basq::CError* cause = nullptr)
      : basq::CError("Error sending backup report via email", backupErrorDomain(), errorCode(), basq::CProps(),
                     cause) {}
  static int64_t errorCode() { return 3; }
  BASQ_ERROR_CLONE(CMailBackupReportError)
};

class CEncryptedFileUnsupportedError : public basq::CError {
 public:
  explicit CEncryptedFileUnsupportedError(const basq::CProps& props = basq::CProps())
      : basq::CError("Encrypted files are not supported", backupErrorDomain(), errorCode(), props) {}
  // "itempath" names the item.
  CEncryptedFileUnsupportedError(const CBackupPath& itemPath, const basq::CError* cause)
      : basq::CError("Encrypted files are not supported", backupErrorDomain(), errorCode(),
                     basq::CProps{{"itempath", itemPath.getPath()}}, cause) {}
  static int64_t errorCode() { return 16; }
  BASQ_ERROR_CLONE(CEncryptedFileUnsupportedError)
};

}  // namespace strx
