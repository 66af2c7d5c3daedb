#include "strx/BackupReportMailers.h"

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "netloom/AsyncNetRequestThread.h"

namespace strx {

using basq::P;
using basq::String;

CBackupReportMailer_BackupAPI::CBackupReportMailer_BackupAPI(basq::TPathImpl<basq::CWindowsPathTraits> summaryLogPath,
                                                             basq::TPathImpl<basq::CWindowsPathTraits> reportLogPath,
                                                             CRemoteChestOwner* owner, const String& explicitLanguage)
    : m_owner(owner),
      m_summaryLogPath(std::move(summaryLogPath)),
      m_reportLogPath(std::move(reportLogPath)),
      m_explicitLanguage(explicitLanguage) {}

void CBackupReportMailer_BackupAPI::addFile(basq::IOutStream& out, const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  P<basq::CWindowsFileInStream> in(new basq::CWindowsFileInStream(path));
  // Copied in chunks of at most 10000 bytes on the stack: no large file is held whole.
  char chunk[10000];
  for (;;) {
    const int64_t n = in->readLax(chunk, sizeof chunk);
    if (n <= 0) break;
    out.write(chunk, n);
  }
}

P<basq::TBuffer<unsigned char>> CBackupReportMailer_BackupAPI::createReport() const {
  P<basq::TBuffer<unsigned char>> body(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(body);
  addFile(stream, m_summaryLogPath);
  if (basq::fileExists(m_reportLogPath)) addFile(stream, m_reportLogPath);
  return body;
}

P<IOperation> CBackupReportMailer_BackupAPI::mailLog(netloom::IAsyncNetRequestManager* requestManager) {
  P<netloom::IAsyncNetRequestManager> manager = requestManager;
  if (!manager) {
    P<netloom::CAsyncNetRequestThread> thread(new netloom::CAsyncNetRequestThread(nullptr));
    thread->start();
    manager = thread;
  }
  P<basq::TBuffer<unsigned char>> body = createReport();
  basq::CProps props;
  props.add("mailReportUserName", m_owner->getUserName());
  props.add("mailReportDataSize", basq::toString(static_cast<int64_t>(body->getUsed())));
  try {
    basq::logInfo("Mailing backup report via backup API (explicitLang: '" + m_explicitLanguage + "')");
    String relativeURL = "mailreport";
    if (!m_explicitLanguage.isEmpty()) relativeURL += "/" + m_explicitLanguage;
    P<netloom::CNetRequest> request =
        m_owner->newNetRequest(relativeURL, body, "application/x-basq-report-structlog");
    // Five minutes: the server may take long to answer a large report; the other time-outs keep
    // the HTTP client's defaults.
    request->setReceiveTimeout(basq::CTimeSpan::fromSeconds(300));
    return new CMailOp(request, manager, props);
  } catch (basq::CError& e) {
    for (const auto& p : props) e.setProp(p.first, p.second);
    throw;
  }
}

CBackupReportMailer_BackupAPI::CMailOp::CMailOp(netloom::CNetRequest* request,
                                                netloom::IAsyncNetRequestManager* manager, const basq::CProps& props)
    : m_manager(manager), m_request(request), m_props(props) {
  m_manager->addRequest(m_request);
}

CBackupReportMailer_BackupAPI::CMailOp::~CMailOp() {
  try {
    m_manager->removeRequest(m_request);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupReportMailer_BackupAPI::CMailOp");
  }
}

bool CBackupReportMailer_BackupAPI::CMailOp::waitFinished(int timeoutMillis) {
  if (!m_request->waitAsyncDone(timeoutMillis)) return false;
  try {
    m_request->checkAsyncResult();
  } catch (basq::CError& e) {
    for (const auto& p : m_props) e.setProp(p.first, p.second);
    throw;
  }
  return true;
}

basq::P<IOperation> CBackupReportMailer_SMTP::mailLog(netloom::IAsyncNetRequestManager*) {
  throw basq::CError("Mailing via SMTP is not supported");
}

}  // namespace strx
