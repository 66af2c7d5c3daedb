#pragma once
// What the plain controls draw with the system's visual style: the radio
// glyph, the borders of list boxes, edit boxes and list views, and the
// group box frame. The original platform opened theme data per window and
// class; here a renderer draws the parts through wxRendererNative. Tests
// put a recording renderer in its place. User-interface thread only.

#include <wx/dc.h>
#include <wx/window.h>

#include <string>

namespace paneli {

class IThemeRenderer {
 public:
  virtual ~IThemeRenderer() = default;
  // One themed part of a window, drawn into the rectangle; false when the
  // theme has no data for that window and class (nothing drawn).
  virtual bool drawPart(wxWindow* window, wxDC& dc, const std::string& themeClass, int part, int state,
                        const wxRect& rect) = 0;
  virtual void drawFocusRect(wxWindow* window, wxDC& dc, const wxRect& rect) = 0;
};

// The active visual theme's renderer; null when no theme is active.
IThemeRenderer* getActiveThemeRenderer();
// Replaces the renderer (tests); null turns the visual theme off, and
// restoreDefaultThemeRenderer brings the toolkit's back.
void setActiveThemeRenderer(IThemeRenderer* renderer);
void restoreDefaultThemeRenderer();

// Theme classes, parts and states the controls use.
namespace theme {
constexpr int kRadioButtonPart = 2;  // "BUTTON"
constexpr int kGroupBoxPart = 4;     // "BUTTON"
constexpr int kListBoxBorderPart = 2;
constexpr int kEditBorderPart = 9;
constexpr int kListViewPart = 2;
}  // namespace theme

// Print flags of a window printed into a foreign DC (besides those of
// Paintable.h).
constexpr int64_t kPrintNonClient = 0x2;
constexpr int64_t kPrintClient = 0x4;

}  // namespace paneli
