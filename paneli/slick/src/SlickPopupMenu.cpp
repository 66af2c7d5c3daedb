/*
 * Builds a borderless popup holding a column of skinned buttons over stacked background pictures,
 * and hides it once the mouse is outside its areas. Entries are added disabled; show() enables
 * them and hide() disables them again, so one added while the popup is up waits for the next
 * show(). Auto-hide has to be activated after showing: a timer then tests the mouse against the
 * popup and the areas handed over, and ends in hide(), which also stops the timer.
 */
#include "paneli/SlickPopupMenu.h"

#include "basq/Log.h"
#include "paneli/ResourceManager.h"
#include "paneli/ScreenFacts.h"

wxBEGIN_EVENT_TABLE(paneli::CSlickPopupMenu, wxPopupWindow)
  EVT_TIMER(paneli::CSlickPopupMenu::kAutoHideTimerId, paneli::CSlickPopupMenu::onAutoHideCheckTimer)
wxEND_EVENT_TABLE()

namespace paneli {

CSlickPopupMenu::CSlickPopupMenu(wxWindow* parent, const basq::String& imageTitle, const basq::CMargins& margins,
                                 CSlickButtonSkin* buttonSkin)
    : m_buttonSkin(buttonSkin) {
  // The base class was built by its default constructor, so the native window exists from this
  // call on; the sizer and the panel need it and come after.
  wxPopupWindow::Create(parent, wxBORDER_NONE);
  Hide();
  m_autoHideTimer.SetOwner(this, kAutoHideTimerId);
  SetSizer(new wxBoxSizer(wxVERTICAL));
  m_backgroundPanel = new CGradientPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                         wxBORDER_NONE | wxTAB_TRAVERSAL, wxPanelNameStr);
  m_backgroundPanel->setGradient(new CNullGradient);
  GetSizer()->Add(m_backgroundPanel, 1, wxEXPAND);

  basq::P<CResourceManager> resources = CResourceManager::get();
  for (int i = 0;; ++i) {
    // For "menu" the titles run "menu", "menu2", "menu3" and so on. The first one that does not
    // load ends the search, so a gap in the numbers cuts off all that follows.
    const basq::String title = i == 0 ? imageTitle : imageTitle + basq::toString(i + 1);
    basq::P<IScalingImage> image = resources->loadScalingImageByTitle(title, -1.0);
    if (!image) break;
    m_backgroundPanel->addOverlay(image.get());
  }

  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  m_entrySizer = new wxBoxSizer(wxVERTICAL);
  column->AddSpacer(margins.getTop());
  column->Add(row, 1, wxEXPAND);
  column->AddSpacer(margins.getBottom());
  row->AddSpacer(margins.getLeft());
  row->Add(m_entrySizer, 1, wxEXPAND);
  row->AddSpacer(margins.getRight());
  m_backgroundPanel->SetSizer(column);
}

CSlickPopupMenu::~CSlickPopupMenu() { m_autoHideTimer.Stop(); }

CSlickButton* CSlickPopupMenu::addEntry(const basq::String& label, int proportion) {
  auto* button = new CSlickButton(m_backgroundPanel, wxID_ANY, toWX(label), wxDefaultPosition, wxDefaultSize,
                                  wxBU_AUTODRAW, wxDefaultValidator, wxButtonNameStr);
  button->setSkin(m_buttonSkin.get());
  m_entrySizer->Add(button, proportion, wxEXPAND, 0);
  button->Disable();
  m_entries.add(button);
  return button;
}

void CSlickPopupMenu::addSpacer(int size) { m_entrySizer->AddSpacer(size); }

void CSlickPopupMenu::addStretchSpacer(int proportion) { m_entrySizer->AddStretchSpacer(proportion); }

void CSlickPopupMenu::show(Anim anim) {
  for (CSlickButton* entry : m_entries) entry->Enable(true);
  Refresh();
  int flags = 0;
  if (getWindowsAnimateWindowFlags(anim, flags)) animateWindow(flags, kAnimationMs);
  Show(true);
}

void CSlickPopupMenu::hide(Anim anim) {
  // The owner is told while the popup is still shown. A later hide() finds IsShown() false and
  // sends no second notification.
  if (IsShown() && m_hideNotificationAction) performHideNotification();
  deactivateAutoHide();
  for (CSlickButton* entry : m_entries) {
    if (entry->getOwnHover()) entry->setOwnHover(false);
    entry->Disable();
  }
  int flags = 0;
  if (getWindowsAnimateWindowFlags(anim, flags)) animateWindow(flags | kAnimHide, kAnimationMs);
  Hide();
}

// A failing owner must not keep the popup on screen (the auto-hide timer
// would call it again every 100 ms): the failure is logged, hiding goes on.
void CSlickPopupMenu::performHideNotification() {
  basq::P<CAction> action = m_hideNotificationAction;
  try {
    action->performAction();
  } catch (const std::exception& e) {
    basq::logError(e, "The popup menu's hide notification failed");
  } catch (...) {
    basq::logError("The popup menu's hide notification failed with an unknown exception");
  }
}

// The windows are kept as bare pointers and asked for their rectangle at each tick, so they must
// stay alive until auto-hide ends. A call while it is active swaps the areas and leaves the timer
// running.
void CSlickPopupMenu::activateAutoHide(Anim anim, const basq::TArray<wxWindow*>& windows,
                                       const basq::TArray<wxRect>& rects) {
  if (!IsShown()) return;
  m_autoHideAnim = anim;
  m_autoHideRects = rects;
  m_autoHideWindows = windows;
  if (!m_autoHideActive) {
    m_autoHideActive = true;
    m_autoHideTimer.Start(100, wxTIMER_CONTINUOUS);
  }
}

void CSlickPopupMenu::deactivateAutoHide() {
  if (m_autoHideActive) m_autoHideTimer.Stop();
  m_autoHideActive = false;
  m_autoHideRects.clear();
  m_autoHideWindows.clear();
}

void CSlickPopupMenu::onAutoHideCheckTimer(wxTimerEvent&) {
  if (!m_autoHideActive || !IsShown()) return;
  const wxPoint mouse = getMousePosition();
  if (GetScreenRect().Contains(mouse)) return;
  for (const wxRect& r : m_autoHideRects)
    if (r.Contains(mouse)) return;
  for (wxWindow* w : m_autoHideWindows)
    if (w->GetScreenRect().Contains(mouse)) return;
  // hide() clears both area lists, so it must come after the loops over them.
  hide(m_autoHideAnim);
}

void CSlickPopupMenu::changeZorder(wxWindow* window) {
  Move(window->GetScreenRect().GetTopLeft());
  Raise();
}

// A result of 0 comes with flags at -1, which has every bit set: callers must test the result
// before they use the flags.
int CSlickPopupMenu::getWindowsAnimateWindowFlags(Anim anim, int& flags) const {
  switch (anim) {
    case AnimSlideRight: flags = kAnimSlide | kAnimHorPositive; return 1;
    case AnimSlideLeft: flags = kAnimSlide | kAnimHorNegative; return 1;
    case AnimSlideDown: flags = kAnimSlide | kAnimVerPositive; return 1;
    case AnimSlideUp: flags = kAnimSlide | kAnimVerNegative; return 1;
    default: flags = -1; return 0;
  }
}

// Does nothing here; show() and hide() change the visibility themselves, and an override receives
// the flags and the duration.
void CSlickPopupMenu::animateWindow(int, int) {}

}  // namespace paneli
