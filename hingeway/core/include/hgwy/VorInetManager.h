#pragma once
// VorInetManager: the in-app service channel of the API core (the channel
// library's process-wide instance, portalkit). Its menu, the check the user
// interface runs once after it has started, and the triggering of one
// entry, whose dialogs are parented to the interface's main window; the
// contact-support entry sends a problem report (ProblemReport.h).
//
// The interface's process id is recorded by the check and read by the
// triggers, which run on other task threads: it is atomic.

#include <atomic>
#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"
#include "hgwy/Enums.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/LongTask.h"
#include "win/WindowApi.h"

namespace hgwy {

// The first window of the process, in the system's order, that is visible
// and has a non-empty rectangle; null when there is none.
win::HWND findMainUiWindow(int64_t processId);

class VorInetManager : public basq::CBase {
 public:
  void setProductLanguage(const basq::String& language);
  void setProductVersion(const basq::String& version);

  // "updateCheck", "marketplace" and "moreDownloads" when the channel
  // offers entries of menu type 1, "serviceChannelSettings",
  // "contactSupport".
  Ziza::VorInetMenuItemList getMenuItems();
  // Records the interface's process id and runs the channel's checks
  // against its main window.
  Ziza::VorInetAppCommand runCheck(int64_t uiProcessId);
  // Refused before the check ran and without a main window.
  Ziza::VorInetAppCommand triggerMenuItem(const Ziza::VorInetMenuItemId& id);
  // Builds and sends a problem report; 0 whatever happened.
  int32_t sendProblemReport(win::HWND parent);

  static int32_t toChannelMenuNumber(const Ziza::VorInetMenuItemId& id);
  int64_t getUiProcessId() const { return m_uiProcessId.load(); }

 private:
  std::shared_ptr<Ziza::VorInetMenuItem> makeMenuItem(const Ziza::VorInetMenuItemId& id);

  std::atomic<int64_t> m_uiProcessId{-1};
};

// The channel check and the trigger of one entry; without a manager (no
// in-app channel) both answer "continue" (Ziza::VorInetCheckResult).
class VorInetCheckTask : public ThreadTask {
 public:
  VorInetCheckTask(VorInetManager* manager, int64_t uiProcessId);
};

class VorInetTriggerMenuItemTask : public ThreadTask {
 public:
  VorInetTriggerMenuItemTask(VorInetManager* manager, const Ziza::VorInetMenuItemId& id);
};

}  // namespace hgwy
