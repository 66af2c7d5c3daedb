#pragma once
// Small user-interface helpers of the library: message boxes, the modal
// dialog hook, window and sizer walks, and geometry as text. Main thread
// only.

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/pen.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include "basq/String.h"
#include "paneli/EventSource.h"

namespace paneli {

// A dialog about to run modally. Listeners of g_ShowModalEvent run it (or
// not) and leave the modal result in the record.
struct ShowModalEvent {
  wxDialog* dialog = nullptr;
  int result = 0;
};

extern TEventSource<ShowModalEvent> g_ShowModalEvent;

// wxMessageBox, with every empty line of the text given one space (some
// platforms drop empty lines from message boxes): messageBoxText(text).
// The box runs through showModal; the result is wxOK, wxYES, wxNO,
// wxCANCEL or wxHELP, as wxMessageBox gives it.
basq::String messageBoxText(const basq::String& text);
int messageBox(const basq::String& text, const basq::String& caption, int style = wxOK | wxCENTRE,
               wxWindow* parent = nullptr, int x = wxDefaultCoord, int y = wxDefaultCoord);

// The dialog's own ShowModal, unless listeners of g_ShowModalEvent take over:
// then they alone run it and their result is returned.
int showModal(wxDialog* dialog);

// The window itself when top-level, else its nearest top-level ancestor,
// else its outermost ancestor; null for null.
wxWindow* getTopLevelParentWindow(wxWindow* window);

// Gives every static box in the tree its parent's background colour.
void fixStaticBoxBackgroundColors(wxWindow* window);

// Valid bitmaps are the same when they share the native handle; two
// invalid bitmaps are the same.
bool isSameBitmap(const wxBitmap& a, const wxBitmap& b);

// A pen with square caps and mitred joins: its lines and frames cover whole
// pixels up to their end points and corners, as the original platform's
// pens did; wx's default round ends left corner pixels partly covered.
wxPen pixelPen(const wxColour& colour, int width = 1, wxPenStyle style = wxPENSTYLE_SOLID);

// wxImage::Scale with wxIMAGE_QUALITY_HIGH, except that a picture whose
// alpha is one value keeps it: wx truncates resampled alpha, so an opaque
// picture came out with 254 here and there and let the background through.
wxImage scaleImageHighQuality(const wxImage& image, int width, int height);

// Sizer searches go depth first in item order and count a window item as
// holding the window's own sizer.
wxSizerItem* findItemForSizer(wxSizer* root, wxSizer* target);
wxSizer* findParentSizer(wxSizer* root, wxSizer* target, wxSizerItem** item = nullptr);
wxSizer* findParentSizer(wxSizer* root, wxSizerItem* item);
// Searches the window's containing sizer only; index -1 when not found.
wxSizerItem* findSizerItemForWindow(wxWindow* window, int* index = nullptr);
// Hides the target's windows, then removes (destroys) the target sizer.
void removeSizerAndHideWindows(wxSizer* root, wxSizer* target);
void reparentControlsInSizer(wxSizer* sizer, wxWindow* newParent);
void showAllWindowsInSizer(wxSizer* sizer, bool show);
void setReserveSpaceIfHiddenFlag(wxSizerItem* item, bool set);
void setReserveSpaceIfHiddenFlag(wxWindow* window, bool set);
void setReserveSpaceIfHiddenFlagForDirectChildren(wxSizer* sizer, bool set);

basq::String toString(const wxPoint& p);
basq::String toString(const wxSize& s);
basq::String toString(const wxRect& r);

}  // namespace paneli
