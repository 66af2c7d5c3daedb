#include "strx/BackupReportMailers.h"

namespace strx {

basq::P<IOperation> CBackupReportMailer_SMTP::mailLog(netloom::IAsyncNetRequestManager*) {
  throw basq::CError("Mailing via SMTP is not supported");
}

}  // namespace strx
