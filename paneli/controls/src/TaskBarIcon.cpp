/*
 * Keeps an icon in the notification area in step with the state wanted by the program, and turns
 * clicks on it into task-bar events. Show, hide and text changes store their values and go through
 * update(), which builds a full record and sends Add, Modify or Delete to the current notification
 * area. The default area drives a wxTaskBarIcon per owner and feeds its mouse events back through
 * handleWindowsMessage. A right-button release also opens the popup menu.
 */
#include "paneli/TaskBarIcon.h"

#include <wx/frame.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

#include <map>
#include <memory>

#include "basq/Error.h"
#include "basq/Log.h"
#include "paneli/ScreenFacts.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

// The code does not fit a positive int32_t; the cast gives the negative number -2147221164 with
// the same bits.
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);  // REGDB_E_CLASSNOTREG

// The toolkit's tray icon where a tray exists; its clicks come back as the
// notification area's messages.
class CToolkitNotificationArea : public INotificationArea {
 public:
  bool notifyIcon(CTaskBarIcon& owner, Message message, const CNotifyIconRecord& record) override {
    if (!wxTaskBarIcon::IsAvailable()) return false;
    // Indexing creates an empty entry for an owner not seen before. The branches below therefore
    // test the pointer, and Delete erases the entry even when it holds no icon.
    auto& tray = m_trays[&owner];
    if (message == Delete) {
      if (tray) tray->RemoveIcon();
      m_trays.erase(&owner);
      return true;
    }
    if (!tray) {
      tray = std::make_unique<wxTaskBarIcon>();
      // The returned handler keeps a reference to the owner and its own copy of the mouse number.
      // The numbers must match the kEvents table in handleWindowsMessage, or the click is ignored
      // there.
      const auto forward = [&owner](uint32_t mouse) {
        return [&owner, mouse](wxTaskBarIconEvent&) {
          intptr_t result = 0;
          owner.handleWindowsMessage(result, CNotifyIconRecord::kCallbackMessage, CNotifyIconRecord::kID, mouse);
        };
      };
      tray->Bind(wxEVT_TASKBAR_LEFT_DOWN, forward(0x201));
      tray->Bind(wxEVT_TASKBAR_LEFT_UP, forward(0x202));
      tray->Bind(wxEVT_TASKBAR_LEFT_DCLICK, forward(0x203));
      tray->Bind(wxEVT_TASKBAR_RIGHT_DOWN, forward(0x204));
      tray->Bind(wxEVT_TASKBAR_RIGHT_UP, forward(0x205));
      tray->Bind(wxEVT_TASKBAR_RIGHT_DCLICK, forward(0x206));
    }
    // Serves Add and Modify alike, as SetIcon replaces an icon already there.
    if (!tray->SetIcon(record.icon.IsOk() ? record.icon : wxIcon(), toWX(record.szTip))) return false;
    if (record.uFlags & CNotifyIconRecord::kFlagInfo && !record.szInfo.isEmpty()) {
      wxNotificationMessage balloon(toWX(record.szInfoTitle), toWX(record.szInfo));
      // The record holds milliseconds and the toolkit takes whole seconds: 2500 becomes 2.
      balloon.Show(static_cast<int>(record.uTimeout / 1000));
    }
    return true;
  }

 private:
  std::map<CTaskBarIcon*, std::unique_ptr<wxTaskBarIcon>> m_trays;
};

CToolkitNotificationArea g_toolkitArea;
INotificationArea* g_area = &g_toolkitArea;

basq::String cut(const basq::String& text, size_t n) { return text.size() > n ? text.left(n) : text; }

}  // namespace

INotificationArea& getNotificationArea() { return *g_area; }
// Null brings back the toolkit's area. The pointer is not owned, so the object must outlive its
// use here. An icon is removed through the area set at that moment, so switch while no icon is
// shown.
void setNotificationArea(INotificationArea* area) { g_area = area ? area : &g_toolkitArea; }

CTaskBarIcon::~CTaskBarIcon() {
  try {
    // Makes update() take the Delete branch. Exceptions are caught because one leaving a
    // destructor would end the program.
    m_visible = false;
    update(false);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("paneli::CTaskBarIcon");
  }
}

void CTaskBarIcon::show() {
  m_visible = true;
  update(false);
}

void CTaskBarIcon::hide() {
  m_visible = false;
  update(false);
}

void CTaskBarIcon::setIconAndToolTipText(const wxIcon& icon, const basq::String& text) {
  m_icon = icon;
  m_toolTipText = text;
  update(false);
}

bool CTaskBarIcon::showNotification(const basq::String& title, const basq::String& text, NotifyIcon icon,
                                    int timeoutMs) {
  m_notificationTitle = title;
  m_notificationText = text;
  m_notificationIcon = icon;
  m_notificationTimeout = timeoutMs;
  return update(true);
}

bool CTaskBarIcon::update(bool withNotification) {
  CNotifyIconRecord r;
  r.cbSize = CNotifyIconRecord::kSize;
  r.uID = CNotifyIconRecord::kID;
  r.uCallbackMessage = CNotifyIconRecord::kCallbackMessage;
  r.uFlags = CNotifyIconRecord::kFlagMessage | CNotifyIconRecord::kFlagIcon | CNotifyIconRecord::kFlagTip;
  if (m_icon.IsOk()) r.icon = m_icon;
  // Longer texts are cut, not refused: a tooltip of 200 characters goes out as its first 127.
  r.szTip = cut(m_toolTipText, 127);
  if (withNotification) {
    r.uFlags |= CNotifyIconRecord::kFlagInfo;
    r.szInfo = cut(m_notificationText, 255);
    r.szInfoTitle = cut(m_notificationTitle, 63);
    if (!m_notificationText.isEmpty()) {
      r.dwInfoFlags = static_cast<uint32_t>(m_notificationIcon);
      r.uTimeout = static_cast<uint32_t>(m_notificationTimeout);
    }
  }
  // m_visible is the state wanted and m_iconAdded the state reached. The second changes only after
  // the area reports success, so a failed Add is tried as an Add again on the next update, and a
  // failed Delete as a Delete.
  if (m_visible) {
    const bool ok = getNotificationArea().notifyIcon(*this, m_iconAdded ? INotificationArea::Modify
                                                                        : INotificationArea::Add, r);
    if (ok) m_iconAdded = true;
    return ok;
  }
  if (m_iconAdded) {
    const bool ok = getNotificationArea().notifyIcon(*this, INotificationArea::Delete, r);
    if (ok) m_iconAdded = false;
    return ok;
  }
  // Not wanted and not added: there is nothing to take away, which counts as success.
  return true;
}

// Returns false for its own messages too, so the result does not tell whether an event was raised.
bool CTaskBarIcon::handleWindowsMessage(intptr_t&, uint32_t message, uintptr_t, intptr_t lParam) {
  if (message != CNotifyIconRecord::kCallbackMessage) return false;
  static const std::pair<intptr_t, TaskBarEvent> kEvents[] = {
      {0x201, LeftButtonDown},  {0x202, LeftButtonUp},         {0x203, LeftButtonDoubleClick},
      {0x204, RightButtonDown}, {0x205, RightButtonUp},        {0x206, RightButtonDoubleClick},
      {0x405, BalloonClicked}};
  for (const auto& [mouse, event] : kEvents)
    if (lParam == mouse) {
      onTaskBarEvent(event);
      // The program hears of the release before the menu opens, because opening it blocks until
      // the menu closes.
      if (event == RightButtonUp) windowsShowPopupMenu();
    }
  return false;
}

void CTaskBarIcon::windowsShowPopupMenu() {
  // PopupMenu runs a loop of its own in which another right click can arrive. The flag stops a
  // second menu from opening over the first.
  if (m_popupMenuShown) return;
  wxMenu* menu = createPopupMenu();
  if (!menu) return;
  m_popupMenuShown = true;
  // A frame never shown carries the menu; its commands reach this icon.
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxEmptyString, getMousePosition(), wxDefaultSize, 0);
  frame->PushEventHandler(this);
  menu->UpdateUI();
  frame->PopupMenu(menu, 0, 0);
  // False means the handler is not deleted, as it is this icon. It has to come off before the
  // frame is destroyed, since a window must not go with a foreign handler still pushed on it.
  frame->PopEventHandler(false);
  m_popupMenuShown = false;
  frame->Destroy();
}

bool CTaskBarIcon::initWindowsTaskBarFeatures(wxWindow* window) {
  m_taskBarWindow = window;
  if (m_taskbarList) return true;
  // The task-bar list object does not exist on this system.
  basq::logWarning(basq::createHRESULTError(kClassNotRegistered), "Cannot init ITaskbarList instance");
  return false;
}

// The task-bar list is never created here (initWindowsTaskBarFeatures), so
// the button has nothing to drive.
bool CTaskBarIcon::setTaskBarProgress(double) { return false; }

bool CTaskBarIcon::setTaskBarProgressState(TaskBarProgressState) { return false; }

bool CTaskBarIcon::setTaskBarButtonImageAndToolTipText(const wxIcon*, const basq::String&) { return false; }

}  // namespace paneli
