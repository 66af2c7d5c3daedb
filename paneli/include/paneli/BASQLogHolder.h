#pragma once
// While it exists, wxWidgets' active log target: it hands every record,
// unchanged, to the log it holds (by one counted reference) and passes
// nothing to the target that was active before. Destroying it makes that
// previous target active again.

#include <wx/log.h>

#include "basq/Base.h"

namespace paneli {

class CBASQLogHolder : public wxLogInterposer {
 public:
  // forwardLog must also be a wxLog (a CXMLLogWXAdapter, say); anything
  // else is refused with basq::CInvalidArgError and nothing stays installed.
  explicit CBASQLogHolder(basq::IBase* forwardLog);
  ~CBASQLogHolder() override;
  CBASQLogHolder(const CBASQLogHolder&) = delete;
  CBASQLogHolder& operator=(const CBASQLogHolder&) = delete;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  basq::IBase* m_heldObject = nullptr;  // one reference
  wxLog* m_heldLog = nullptr;           // the same object as a wx log target
};

}  // namespace paneli
