/*
 * Maps theme classes, parts and state numbers to calls of the toolkit's native renderer, and holds
 * the renderer that the controls ask for. The active one can be replaced, or set to null to have
 * no themed drawing; null is therefore a result every caller has to test.
 */
#include "paneli/ThemeRenderer.h"

#include <wx/renderer.h>
#include <wx/settings.h>

namespace paneli {

namespace {

// The toolkit's look for each part the controls ask for.
class CNativeThemeRenderer : public IThemeRenderer {
 public:
  bool drawPart(wxWindow* window, wxDC& dc, const std::string& themeClass, int part, int state,
                const wxRect& rect) override {
    wxRendererNative& native = wxRendererNative::Get();
    if (themeClass == "BUTTON" && part == theme::kRadioButtonPart) {
      // States 1-4 unselected (normal, hot, pressed, disabled), 5-8 selected.
      int flags = state >= 5 ? int(wxCONTROL_CHECKED) : 0;
      // Folds both halves onto 0 to 3: state 6 gives kind 1, selected and hot, and state 8 gives
      // kind 3, selected and disabled.
      const int kind = (state - 1) % 4;
      if (kind == 1) flags |= wxCONTROL_CURRENT;
      if (kind == 2) flags |= wxCONTROL_PRESSED;
      if (kind == 3) flags |= wxCONTROL_DISABLED;
      native.DrawRadioBitmap(window, dc, rect, flags);
      return true;
    }
    if (themeClass == "BUTTON" && part == theme::kGroupBoxPart) {
      dc.SetPen(wxPen(wxSystemSettings::GetColour(state == 2 ? wxSYS_COLOUR_GRAYTEXT : wxSYS_COLOUR_3DSHADOW)));
      // The transparent brush leaves only the outline, so the contents of the group box stay
      // visible.
      dc.SetBrush(*wxTRANSPARENT_BRUSH);
      dc.DrawRectangle(rect);
      return true;
    }
    if (themeClass == "EDIT" || themeClass == "LISTBOX" || themeClass == "LISTVIEW") {
      // Disabled is tested first because 4 is also above 1. The focused states 2 and 3 of the
      // different classes end up the same, while 0 and 1 are plain.
      const int flags = state == 4 ? int(wxCONTROL_DISABLED) : state > 1 ? int(wxCONTROL_FOCUSED) : 0;
      dc.SetBrush(*wxTRANSPARENT_BRUSH);
      native.DrawTextCtrl(window, dc, rect, flags);
      return true;
    }
    // An unknown part draws nothing, and the caller learns that it has to manage without.
    return false;
  }
  void drawFocusRect(wxWindow* window, wxDC& dc, const wxRect& rect) override {
    wxRendererNative::Get().DrawFocusRect(window, dc, rect);
  }
};

CNativeThemeRenderer g_native;
IThemeRenderer* g_active = &g_native;

}  // namespace

IThemeRenderer* getActiveThemeRenderer() { return g_active; }
// The pointer is not owned: the renderer must live until another one is set.
void setActiveThemeRenderer(IThemeRenderer* renderer) { g_active = renderer; }
void restoreDefaultThemeRenderer() { g_active = &g_native; }

}  // namespace paneli
