#pragma once
// Facts of the screen that the widgets read: a window's content scale
// factor and the mouse position. Tests set them (a virtual display always
// answers 1.0); the overrides are process-wide. User-interface thread only.

#include <wx/gdicmn.h>
#include <wx/window.h>

#include <optional>

namespace paneli {

// The override when one is set, else the window's GetContentScaleFactor.
double getContentScaleFactor(const wxWindow* window);
void setContentScaleFactorOverride(std::optional<double> factor);

// Screen coordinates; the override when one is set, else wxGetMousePosition.
wxPoint getMousePosition();
void setMousePositionOverride(std::optional<wxPoint> position);

}  // namespace paneli
