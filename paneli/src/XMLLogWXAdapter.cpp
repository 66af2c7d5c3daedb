#include "paneli/XMLLogWXAdapter.h"

#include "basq/Error.h"
#include "paneli/WXString.h"

namespace paneli {

CXMLLogWXAdapter::CXMLLogWXAdapter(basq::CXMLLog* log) : m_log(log) {}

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
  if (!m_log) {
    basq::log(mapped, message);
    return;
  }
  const int64_t seconds = static_cast<int64_t>(info.timestampMS / 1000);
  m_log->writeEntry(mapped, message, &seconds);
}

}  // namespace paneli
