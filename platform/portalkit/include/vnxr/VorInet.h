#pragma once
// CVorInet: the in-app service channel, one instance per process. Its menu
// labels are a fixed table per language; what its checks and menu entries
// answer comes from the machine root's portalkit.ini:
//   [menu]    type1Count=2        entries of menu type 1 (0 by default)
//   [results] check=0             what startAllChecks answers
//             menu.<number>=7     what processMenuItem answers (0 by default)
//   [outbox]  folder=/host/path   where sent reports go (portalkit/outbox)
// A problem report is sent by writing it to the outbox: one zip archive,
// "problemreport-<UTC time>-<n>.zip", holding "problemreport.xml" (the
// product, its language and version, the parent window, the files) and
// then the attached files under their names, in the order attached.

#include <cstdint>
#include <string>
#include <vector>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "win/WindowApi.h"

namespace vnxr {

// Answers of processMenuItem and startAllChecks the caller tells apart.
enum : int32_t { VRINET_OK = 0, VRINET_CloseApp = 1, VRINET_RestartApplication = 7 };

class CVorInet : public basq::CBase {
 public:
  static basq::P<CVorInet> get();

  void setProductLang(const basq::String& language);
  void setProductVersion(const basq::String& version);

  int32_t getMenuItemsCount(int32_t menuType);
  // The label of a menu number in the language last set (English for
  // languages it has no table of); empty for an unknown number.
  basq::String getMenuItemsTextByMenuID(int32_t menuNumber);
  int32_t processMenuItem(win::HWND window, int32_t menuNumber);
  int32_t startAllChecks(win::HWND window);

  void problemReportClearFiles();
  // A Windows path; the file must stay until the report is sent.
  void problemReportAddFile(const basq::String& path);
  // 0 once the report is in the outbox; a basq::CError otherwise.
  int32_t problemReportSend(win::HWND window);

 private:
  basq::CMutex m_mutex;
  basq::String m_language GUARDED_BY(m_mutex) = u"en";
  basq::String m_version GUARDED_BY(m_mutex);
  std::vector<basq::String> m_files GUARDED_BY(m_mutex);
  int m_sent GUARDED_BY(m_mutex) = 0;
};

}  // namespace vnxr
