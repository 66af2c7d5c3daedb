#pragma once
// A wxWidgets log target that writes every record into our XML log, mapping
// wxWidgets' levels to basq's. It is counted like our other objects, so a
// CBASQLogHolder can keep it alive while it is wxWidgets' active target.

#include <wx/log.h>

#include "basq/Base.h"
#include "basq/Log.h"
#include "basq/XMLLog.h"

namespace paneli {

class CXMLLogWXAdapter : public wxLog, public basq::CBase {
 public:
  // Into that log (the process's global XML log, as a rule), with the time
  // stamp wxWidgets gave the record. Without one, into the process log:
  // every sink of basq's log, the global XML log among them.
  explicit CXMLLogWXAdapter(basq::CXMLLog* log = nullptr);
  ~CXMLLogWXAdapter() override;
  CXMLLogWXAdapter(const CXMLLogWXAdapter&) = delete;
  CXMLLogWXAdapter& operator=(const CXMLLogWXAdapter&) = delete;

  // 0..2 keep their meaning; message, status and info are information;
  // debug and trace are debug; progress and user levels are information.
  static basq::LogLevel logLevelFromWX(unsigned long level);

 protected:
  // Never changes the last system error the caller will read next; errors
  // of the target pass out unchanged.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  basq::P<basq::CXMLLog> m_log;  // null: the process log
};

}  // namespace paneli
