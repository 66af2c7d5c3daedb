#pragma once
// A picture that follows the mouse while the user drags something: drawn by
// wxWidgets' drag image, or shown as a small child panel inside a containing
// window. User-interface thread only; neither can be copied, so no two
// objects own one platform drag image or panel.

#include <wx/bitmap.h>
#include <wx/cursor.h>
#include <wx/dragimag.h>
#include <wx/panel.h>

#include <memory>

#include "basq/Base.h"

namespace paneli {

class IDragImage : public virtual basq::IBase {
 public:
  // hotspot: the picture's point under the mouse; window: where the drag
  // happens (it captures the mouse); containingWindow: where the picture
  // is shown.
  virtual void beginDrag(const wxPoint& hotspot, wxWindow* window, wxWindow* containingWindow) = 0;
  // In the drag window's coordinates.
  virtual void move(const wxPoint& point) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void endDrag() = 0;
};

class CWXDragImage : public basq::CBase, public virtual IDragImage {
 public:
  CWXDragImage(wxBitmap bitmap, wxCursor cursor);
  ~CWXDragImage() override;
  CWXDragImage(const CWXDragImage&) = delete;
  CWXDragImage& operator=(const CWXDragImage&) = delete;

  void beginDrag(const wxPoint& hotspot, wxWindow* window, wxWindow* containingWindow) override;
  void move(const wxPoint& point) override;
  void show() override;
  void hide() override;
  void endDrag() override;

 private:
  std::unique_ptr<wxDragImage> m_dragImage;
};

class CWindowDragImage : public basq::CBase, public virtual IDragImage {
 public:
  // A null cursor leaves the window's cursor alone.
  CWindowDragImage(wxBitmap bitmap, wxCursor cursor);
  ~CWindowDragImage() override;
  CWindowDragImage(const CWindowDragImage&) = delete;
  CWindowDragImage& operator=(const CWindowDragImage&) = delete;

  // basq::CInvalidArgError without a containing window (after ending a
  // running drag).
  void beginDrag(const wxPoint& hotspot, wxWindow* window, wxWindow* containingWindow) override;
  void move(const wxPoint& point) override;
  void show() override;
  void hide() override;
  // Nothing when no drag runs. A window that had no cursor of its own gets
  // the default cursor back.
  void endDrag() override;

  wxPanel* getPanel() const { return m_panel; }

 private:
  wxBitmap m_bitmap;
  wxCursor m_cursor;
  wxPoint m_hotspot;
  wxPoint m_offset;  // the drag window's position in the containing window
  wxWindow* m_captureWindow = nullptr;
  wxCursor m_savedCursor;
  wxPanel* m_panel = nullptr;  // owned by the containing window
};

}  // namespace paneli
