#include "paneli/ScreenFacts.h"

#include <wx/utils.h>

namespace paneli {

namespace {
std::optional<double> g_scaleOverride;
std::optional<wxPoint> g_mouseOverride;
}  // namespace

double getContentScaleFactor(const wxWindow* window) {
  if (g_scaleOverride) return *g_scaleOverride;
  return window ? window->GetContentScaleFactor() : 1.0;
}

void setContentScaleFactorOverride(std::optional<double> factor) { g_scaleOverride = factor; }

wxPoint getMousePosition() { return g_mouseOverride ? *g_mouseOverride : wxGetMousePosition(); }

void setMousePositionOverride(std::optional<wxPoint> position) { g_mouseOverride = position; }

}  // namespace paneli
