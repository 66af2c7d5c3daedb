#pragma once
// A borderless popup of skinned buttons over stacked background pictures.
// The owner adds entries, shows it, reacts to the entries' wxEVT_BUTTON
// and may let it hide itself once the mouse leaves a set of areas. Entries
// are enabled only while the popup is shown. User-interface thread only.

#include <wx/popupwin.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "basq/Array.h"
#include "basq/Margins.h"
#include "paneli/Action.h"
#include "paneli/GradientPanel.h"
#include "paneli/SlickControls.h"

namespace paneli {

class CSlickPopupMenu : public wxPopupWindow {
 public:
  enum Anim { AnimNone = 0, AnimSlideRight = 1, AnimSlideLeft = 2, AnimSlideDown = 3, AnimSlideUp = 4 };
  static constexpr int kAutoHideTimerId = 123;
  static constexpr int kAnimationMs = 150;

  // The background pictures are imageTitle, imageTitle2, imageTitle3 ... as
  // far as the resource manager finds them. Without a button skin every
  // entry keeps a default skin of its own.
  CSlickPopupMenu(wxWindow* parent, const basq::String& imageTitle, const basq::CMargins& margins,
                  CSlickButtonSkin* buttonSkin);
  ~CSlickPopupMenu() override;

  CSlickButton* addEntry(const basq::String& label, int proportion = 0);
  void addSpacer(int size);
  void addStretchSpacer(int proportion = 1);

  void show(Anim anim = AnimNone);
  // Tells the hide notification first when the popup was shown.
  void hide(Anim anim = AnimNone);
  // Only while shown: hides with `anim` once the mouse is outside the popup,
  // the rectangles (screen coordinates) and the windows.
  void activateAutoHide(Anim anim, const basq::TArray<wxWindow*>& windows, const basq::TArray<wxRect>& rects);
  void onAutoHideCheckTimer(wxTimerEvent& event);
  void setHideNotificationAction(CAction* action) { m_hideNotificationAction = action; }
  // Moves the popup to the window's top-left corner, above other windows.
  void changeZorder(wxWindow* window);

  const basq::TArray<CSlickButton*>& getEntries() const { return m_entries; }
  CGradientPanel* getBackgroundPanel() const { return m_backgroundPanel; }
  bool isAutoHideActive() const { return m_autoHideActive; }

 protected:
  void deactivateAutoHide();
  // The slide flags of an animation (returns 1), or -1 (returns 0).
  int getWindowsAnimateWindowFlags(Anim anim, int& flags) const;
  // The toolkit has no window animation: the popup shows and hides at once.
  // A hook for the flags asked for.
  virtual void animateWindow(int flags, int durationMs);

 private:
  void performHideNotification();

  basq::P<CSlickButtonSkin> m_buttonSkin;
  CGradientPanel* m_backgroundPanel = nullptr;  // owned by the window
  wxBoxSizer* m_entrySizer = nullptr;           // owned by the panel's sizer
  basq::TArray<CSlickButton*> m_entries;        // owned by the panel
  wxTimer m_autoHideTimer;
  bool m_autoHideActive = false;
  Anim m_autoHideAnim = AnimNone;
  basq::TArray<wxRect> m_autoHideRects;
  basq::TArray<wxWindow*> m_autoHideWindows;
  basq::P<CAction> m_hideNotificationAction;

  wxDECLARE_EVENT_TABLE();
};

// AnimateWindow's flags.
constexpr int kAnimSlide = 0x40000;
constexpr int kAnimHide = 0x10000;
constexpr int kAnimHorPositive = 0x1;
constexpr int kAnimHorNegative = 0x2;
constexpr int kAnimVerPositive = 0x4;
constexpr int kAnimVerNegative = 0x8;

}  // namespace paneli
