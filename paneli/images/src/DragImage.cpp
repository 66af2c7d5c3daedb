/*
 * Shows a picture that follows the mouse during a drag, in two ways. One class forwards its calls
 * to a wxDragImage; the other moves a borderless child panel with the bitmap inside a containing
 * window. For the latter, beginDrag makes the panel, captures the mouse and swaps the cursor, and
 * endDrag undoes that. Between the two, move, show and hide act on the panel; with no drag running
 * they do nothing.
 */
#include "paneli/DragImage.h"

#include <wx/statbmp.h>

#include "basq/Error.h"

namespace paneli {

CWXDragImage::CWXDragImage(wxBitmap bitmap, wxCursor cursor)
    : m_dragImage(std::make_unique<wxDragImage>(bitmap, cursor)) {}

CWXDragImage::~CWXDragImage() {
  try {
    m_dragImage.reset();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("paneli::CWXDragImage");
  }
}

void CWXDragImage::beginDrag(const wxPoint& hotspot, wxWindow* window, wxWindow* containingWindow) {
  m_dragImage->BeginDrag(hotspot, window, containingWindow);
}
void CWXDragImage::move(const wxPoint& point) { m_dragImage->Move(point); }
void CWXDragImage::show() { m_dragImage->Show(); }
void CWXDragImage::hide() { m_dragImage->Hide(); }
void CWXDragImage::endDrag() { m_dragImage->EndDrag(); }

CWindowDragImage::CWindowDragImage(wxBitmap bitmap, wxCursor cursor)
    : m_bitmap(std::move(bitmap)), m_cursor(std::move(cursor)) {}

CWindowDragImage::~CWindowDragImage() {
  try {
    endDrag();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("paneli::CWindowDragImage");
  }
}

void CWindowDragImage::beginDrag(const wxPoint& hotspot, wxWindow* window, wxWindow* containingWindow) {
  // Comes before the argument check, so a call refused for want of a container still ends the
  // running drag.
  endDrag();
  if (!containingWindow)
    throw basq::CInvalidArgError("CWindowDragImage::beginDrag", "A containing window cmust be specified.");
  m_hotspot = hotspot;
  m_panel = new wxPanel(containingWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  auto* picture = new wxStaticBitmap(m_panel, wxID_ANY, m_bitmap);
  if (m_bitmap.IsOk()) {
    m_panel->SetBackgroundColour(wxColour(255, 255, 255, 255));
    m_panel->SetSize(m_bitmap.GetWidth(), m_bitmap.GetHeight());
    picture->SetSize(m_bitmap.GetWidth(), m_bitmap.GetHeight());
  } else {
    m_panel->SetSize(0, 0);
  }
  m_captureWindow = window;
  m_offset = wxPoint(0, 0);
  // Adds up the positions from the window to the container, so that move can turn window
  // coordinates into container coordinates. A window at (10, 20) in a parent at (100, 50) gives
  // (110, 70); with hotspot (5, 5), point (0, 0) puts the panel at (105, 65).
  for (wxWindow* w = window; w && w != containingWindow; w = w->GetParent()) m_offset += w->GetPosition();
  if (m_captureWindow) m_captureWindow->CaptureMouse();
  if (m_cursor.IsOk() && m_captureWindow) {
    m_savedCursor = m_captureWindow->GetCursor();
    m_captureWindow->SetCursor(m_cursor);
  } else {
    m_savedCursor = wxNullCursor;
  }
}

void CWindowDragImage::move(const wxPoint& point) {
  if (m_panel) m_panel->Move(point - m_hotspot + m_offset);
}

void CWindowDragImage::show() {
  if (!m_panel) return;
  m_panel->Show();
  m_panel->Raise();
}

void CWindowDragImage::hide() {
  if (m_panel) m_panel->Hide();
}

void CWindowDragImage::endDrag() {
  if (m_panel) {
    // Takes the static bitmap along, as the panel is its parent.
    m_panel->Destroy();
    m_panel = nullptr;
  }
  if (!m_captureWindow) return;
  // The capture may already be gone, and wx asserts when a window releases one it does not hold.
  if (m_captureWindow->HasCapture()) m_captureWindow->ReleaseMouse();
  // Tests m_cursor as beginDrag does, so a cursor that was not replaced stays. An invalid saved
  // cursor means the window had none, and wxNullCursor brings that state back.
  if (m_cursor.IsOk()) m_captureWindow->SetCursor(m_savedCursor.IsOk() ? m_savedCursor : wxNullCursor);
  m_captureWindow = nullptr;
}

}  // namespace paneli
