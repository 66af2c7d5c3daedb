/*
 * Forwards wxWidgets log records to a held log target, which it keeps alive through its reference
 * count.
 */
#include "paneli/BASQLogHolder.h"

#include "basq/Error.h"

namespace paneli {

CBASQLogHolder::CBASQLogHolder(basq::IBase* forwardLog) {
  wxLog* log = dynamic_cast<wxLog*>(forwardLog);
  // Checked before addRef, so a throw leaves the count unchanged. Null is allowed; records are
  // then dropped.
  if (forwardLog && !log)
    throw basq::CInvalidArgError("CBASQLogHolder::CBASQLogHolder", "pForwardLog is not derived from wxLog");
  m_heldObject = forwardLog;
  m_heldLog = log;
  if (m_heldObject) m_heldObject->addRef();
  // Keeps records from the previously active target.
  PassMessages(false);
}

CBASQLogHolder::~CBASQLogHolder() {
  if (m_heldObject) m_heldObject->release();
}

void CBASQLogHolder::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  // LogRecord is wxLog's public way into another target's DoLogRecord.
  if (m_heldLog) m_heldLog->LogRecord(level, msg, info);
}

}  // namespace paneli
