#pragma once
// The mailers of a run's report.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/NetRequest.h"
#include "strx/BackupReportWriter.h"
#include "strx/RemoteChestOwner.h"
#include "strx/SmtpParams.h"

namespace strx {

// Posts the run's summary and report logs to the web backup API of the
// user's online account, which mails them.
class CBackupReportMailer_BackupAPI : public basq::CBase, public virtual ILogMailer {
 public:
  CBackupReportMailer_BackupAPI(basq::TPathImpl<basq::CWindowsPathTraits> summaryLogPath,
                                basq::TPathImpl<basq::CWindowsPathTraits> reportLogPath, CRemoteChestOwner* owner,
                                const basq::String& explicitLanguage);

  // Without a manager the mailer runs a request thread of its own, which the
  // operation keeps alive.
  basq::P<IOperation> mailLog(netloom::IAsyncNetRequestManager* requestManager) override;

  // The request queued while the operation lives; removed when released.
  class CMailOp : public basq::CBase, public virtual IOperation {
   public:
    CMailOp(netloom::CNetRequest* request, netloom::IAsyncNetRequestManager* manager, const basq::CProps& props);
    ~CMailOp() override;
    // Throws the request's error with the operation's properties added.
    bool waitFinished(int timeoutMillis) override;
    basq::P<basq::IBase> getResult() override { return nullptr; }

   private:
    const basq::P<netloom::IAsyncNetRequestManager> m_manager;
    const basq::P<netloom::CNetRequest> m_request;
    const basq::CProps m_props;
  };

 protected:
  // The summary log, then the report log when it exists.
  basq::P<basq::TBuffer<unsigned char>> createReport() const;
  static void addFile(basq::IOutStream& out, const basq::TPathImpl<basq::CWindowsPathTraits>& path);

 private:
  const basq::P<CRemoteChestOwner> m_owner;
  const basq::TPathImpl<basq::CWindowsPathTraits> m_summaryLogPath;
  const basq::TPathImpl<basq::CWindowsPathTraits> m_reportLogPath;
  const basq::String m_explicitLanguage;
};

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
