#pragma once
// wxGTK sends no paint events to native buttons, check boxes and radio
// buttons: a skinned control over one paints through the toolkit's draw
// signal instead. The painter draws into a memory bitmap of the window's
// client size, which then replaces everything the native widget would
// draw. User-interface thread only.

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/window.h>

#include <functional>

namespace paneli {

// Counts the screen paints done; the result is for the disconnection,
// which the window's owner makes before the painter becomes invalid.
void* connectNativeDrawHook(wxWindow* window, std::function<void(wxDC&)> paint, int* paintCount);
void disconnectNativeDrawHook(wxWindow* window, void* hook);

// What a shown window looks like on the screen now (its whole area, frame
// decorations of the toolkit aside); invalid when it is not on screen.
wxBitmap grabWindowFromScreen(wxWindow* window);

}  // namespace paneli
