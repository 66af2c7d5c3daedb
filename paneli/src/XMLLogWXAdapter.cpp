#include "paneli/XMLLogWXAdapter.h"

#include <unistd.h>

#include "basq/Error.h"
#include "paneli/WXString.h"

namespace paneli {

CXMLLogWXAdapter::CXMLLogWXAdapter() = default;

CXMLLogWXAdapter::CXMLLogWXAdapter(basq::ILogSink* target) : m_target(target) {}

CXMLLogWXAdapter::~CXMLLogWXAdapter() = default;

basq::LogLevel CXMLLogWXAdapter::logLevelFromWX(unsigned long level) {
  switch (level) {
    case wxLOG_FatalError: return basq::LogFatal;
    case wxLOG_Error: return basq::LogError;
    case wxLOG_Warning: return basq::LogWarning;
    case wxLOG_Debug:
    case wxLOG_Trace: return basq::LogDebug;
    default: return basq::LogInfo;  // message, status, info, progress, user levels
  }
}

void CXMLLogWXAdapter::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  basq::CPreserveLastSysError keepErrno;
  const basq::String message = fromWX(msg);
  const basq::LogLevel mapped = logLevelFromWX(level);
  if (!m_target) {
    basq::log(mapped, message);
    return;
  }
  basq::CLogRecord record;
  record.level = mapped;
  record.message = message;
  record.timeMicros = static_cast<int64_t>(info.timestampMS) * 1000;
  record.threadID = static_cast<uint64_t>(gettid());
  record.threadName = basq::getCurrentThreadLogName();
  m_target->write(record);
}

}  // namespace paneli
