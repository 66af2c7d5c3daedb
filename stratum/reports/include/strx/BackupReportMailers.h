#pragma once
// The mailers of a run's report.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/String.h"
#include "strx/BackupReportWriter.h"
#include "strx/SmtpParams.h"

namespace strx {

// Builds the e-mail of a backup report.
class IBackupReportEmailCreator : public virtual basq::IBase {};

// Mailing through an SMTP server is not part of this product: every
// mailing fails with "Mailing via SMTP is not supported".
class CBackupReportMailer_SMTP : public basq::CBase, public virtual ILogMailer {
 public:
  CBackupReportMailer_SMTP(IBackupReportEmailCreator* emailCreator, const CSmtpParams& smtpParams,
                           const basq::String& text, const basq::TArray<basq::String>& texts)
      : m_emailCreator(emailCreator), m_smtpParams(smtpParams), m_text(text), m_texts(texts) {}

  basq::P<IOperation> mailLog(netloom::IAsyncNetRequestManager* requestManager) override;

 private:
  basq::P<IBackupReportEmailCreator> m_emailCreator;
  CSmtpParams m_smtpParams;
  basq::String m_text;
  basq::TArray<basq::String> m_texts;
};

}  // namespace strx
