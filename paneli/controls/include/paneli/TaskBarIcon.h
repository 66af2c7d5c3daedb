#pragma once
// An icon with a tooltip in the notification area, balloon notifications
// from it, clicks on it and the application's context menu there; and the
// application window's task-bar button (progress, overlay icon, thumbnail
// tooltip). A derived class supplies onTaskBarEvent, createPopupMenu and
// the menu's commands. The shell calls go through seams: the notification
// area (INotificationArea, the toolkit's tray icon where a tray exists) and
// the task-bar list, which cannot be created here. User-interface thread
// only.

#include <wx/event.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/window.h>

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"
#include "paneli/EventConnection.h"

namespace paneli {

// The notification-area record, member by member.
struct CNotifyIconRecord {
  static constexpr uint32_t kSize = 952;
  static constexpr uint32_t kID = 42;
  static constexpr uint32_t kCallbackMessage = 0x8539;  // WM_APP + 0x539
  static constexpr uint32_t kFlagMessage = 0x1, kFlagIcon = 0x2, kFlagTip = 0x4, kFlagInfo = 0x10;

  uint32_t cbSize = 0;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  wxIcon icon;                  // invalid: no icon
  basq::String szTip;           // at most 127 characters
  basq::String szInfo;          // at most 255
  basq::String szInfoTitle;     // at most 63
  uint32_t dwInfoFlags = 0;
  uint32_t uTimeout = 0;
};

class CTaskBarIcon;

class INotificationArea {
 public:
  enum Message { Add = 0, Modify = 1, Delete = 2 };
  virtual ~INotificationArea() = default;
  // False when the shell refused.
  virtual bool notifyIcon(CTaskBarIcon& owner, Message message, const CNotifyIconRecord& record) = 0;
};
INotificationArea& getNotificationArea();
// Null restores the toolkit's.
void setNotificationArea(INotificationArea* area);

class CTaskBarIcon : public wxEvtHandler, public TEventConnectorMixin<CTaskBarIcon>, public basq::CBase {
 public:
  enum TaskBarEvent {
    LeftButtonDown = 0,
    LeftButtonUp = 1,
    LeftButtonDoubleClick = 2,
    RightButtonDown = 3,
    RightButtonUp = 4,
    RightButtonDoubleClick = 5,
    BalloonClicked = 6,
  };
  enum TaskBarProgressState {
    ProgressNone = 0,
    ProgressIndeterminate = 1,
    ProgressNormal = 2,
    ProgressError = 4,
    ProgressPaused = 8,
  };
  enum NotifyIcon { NotifyIconNone = 0, NotifyIconInfo = 1, NotifyIconWarning = 2, NotifyIconError = 3 };

  CTaskBarIcon() = default;
  ~CTaskBarIcon() override;

  void show();
  void hide();
  bool isVisible() const { return m_visible; }
  void setIconAndToolTipText(const wxIcon& icon, const basq::String& text);
  wxIcon getIcon() const { return m_icon; }
  basq::String getToolTipText() const { return m_toolTipText; }
  bool showNotification(const basq::String& title, const basq::String& text, NotifyIcon icon, int timeoutMs);

  virtual bool initWindowsTaskBarFeatures(wxWindow* window);
  bool areWindowsTaskBarFeaturesActivated() const { return m_taskbarList && m_taskBarWindow; }
  bool setTaskBarProgress(double fraction);
  bool setTaskBarProgressState(TaskBarProgressState state);
  bool setTaskBarButtonImageAndToolTipText(const wxIcon* icon, const basq::String& text);

  // A message of the notification area (the callback message with the
  // mouse or balloon message as lParam); false lets the default handling
  // follow.
  virtual bool handleWindowsMessage(intptr_t& result, uint32_t message, uintptr_t wParam, intptr_t lParam);

 protected:
  virtual void onTaskBarEvent(TaskBarEvent) {}
  // Owned by the caller; null: no menu.
  virtual wxMenu* createPopupMenu() { return nullptr; }
  bool update(bool withNotification);
  void windowsShowPopupMenu();

 private:
  basq::String m_notificationTitle, m_notificationText;
  NotifyIcon m_notificationIcon = NotifyIconNone;
  int m_notificationTimeout = 0;
  bool m_popupMenuShown = false;
  wxWindow* m_taskBarWindow = nullptr;
  void* m_taskbarList = nullptr;  // never made here: the task-bar list cannot be created
  bool m_visible = false;
  bool m_iconAdded = false;
  wxIcon m_icon;
  basq::String m_toolTipText;
};

}  // namespace paneli
