#pragma once
// Panels that show pictures in dialogs and pages: a bitmap stretched over
// the whole panel, a scaling image at the panel's size (a paintable
// background for see-through children), and a bitmap with an optional
// overlay and the label beside it. Printing into a child's or a foreign
// device context (the printing paths of the original platform) are public
// calls here. User-interface thread only.

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <memory>

#include "paneli/Paintable.h"
#include "paneli/ScalingImage.h"

namespace paneli {

class CBitmapPanel : public wxPanel {
 public:
  CBitmapPanel();
  CBitmapPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL, const wxString& name = wxPanelNameStr);
  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL, const wxString& name = wxPanelNameStr);

  // Does not refresh.
  void SetBitmap(const wxBitmap& bitmap);
  void UpdateScaledBitmap();
  // Paints the panel shifted by the child's offset into the child's DC;
  // false (nothing painted) when a top-level window lies between them.
  bool printChild(wxDC& dc, wxWindow* child);

 protected:
  void paint(wxDC& dc, const wxPoint& origin);

 private:
  void OnSize(wxSizeEvent& event);
  void OnEraseBackground(wxEraseEvent&) {}
  void OnPaint(wxPaintEvent&);

  wxBitmap m_bitmap;
  wxBitmap m_scaledBitmap;

  wxDECLARE_DYNAMIC_CLASS(CBitmapPanel);
  wxDECLARE_EVENT_TABLE();
};

class CScalingImagePanel : public wxPanel, public IWXPaintable {
 public:
  CScalingImagePanel();
  CScalingImagePanel(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                     const wxString& name = wxPanelNameStr);

  // Drops the view of the previous image and refreshes.
  void setImage(IScalingImage* image);
  IScalingImage* getImage() const { return m_shownImage.get(); }

  wxSize getPaintSize() const override { return GetClientSize(); }
  void paint(wxDC& dc, const wxPoint& origin) override;
  bool printChild(wxDC& dc, wxWindow* child);

 private:
  void OnEraseBackground(wxEraseEvent&) {}
  void OnPaint(wxPaintEvent&);
  void OnCreate(wxWindowCreateEvent& event);

  basq::P<IScalingImage> m_shownImage;
  basq::P<IImage> m_scaledView;

  wxDECLARE_DYNAMIC_CLASS(CScalingImagePanel);
  wxDECLARE_EVENT_TABLE();
};

class CImageAndTextPanel : public wxPanel {
 public:
  CImageAndTextPanel() = default;
  CImageAndTextPanel(const wxBitmap& bitmap, const basq::String& text, wxWindow* parent);
  ~CImageAndTextPanel() override;

  void create(const wxBitmap& bitmap, const basq::String& text, wxWindow* parent);

  const wxBitmap& getBitmap() const { return m_bitmap; }
  void setBitmap(const wxBitmap& bitmap) { m_bitmap = bitmap; }
  // Null when there is none.
  const wxBitmap* getOverlayBitmap() const { return m_overlayBitmap.get(); }
  void setOverlayBitmap(const wxBitmap* bitmap);
  // Logical pixels at factor 1.0.
  int getImageTextSpace() const { return m_imageTextSpace; }
  void setImageTextSpace(int space) { m_imageTextSpace = space; }
  bool getSeeThrough() const { return m_seeThrough; }
  void setSeeThrough(bool seeThrough) { m_seeThrough = seeThrough; }
  // Fetched once per panel.
  double getUICoordScaleFactor();

  bool ShouldInheritColours() const override { return true; }
  // Paints into a foreign DC; with kPrintEraseBackground the background
  // first.
  bool handlePrintClient(wxDC& dc, int64_t flags);
  void paintContents(wxDC& dc);

 protected:
  wxSize DoGetBestSize() const override;
  int scaleInt(int value, double factor) const;
  wxSize getBitmapSize(const wxBitmap& bitmap) const;

 private:
  // True when a paintable parent painted the background.
  bool handleEraseBackground(wxDC& dc);
  void onEraseBackground(wxEraseEvent& event);
  void onPaint(wxPaintEvent&);

  double m_uiScaleFactor = 0.0;
  wxBitmap m_bitmap;
  std::unique_ptr<wxBitmap> m_overlayBitmap;
  int32_t m_imageTextSpace = 10;
  bool m_seeThrough = false;

  wxDECLARE_DYNAMIC_CLASS(CImageAndTextPanel);
  wxDECLARE_EVENT_TABLE();
};

// Paints `panel` into the DC of its descendant `child`, shifted by the
// child's offset; false when the chain is broken by a top-level window.
bool printParentIntoChild(IWXPaintable& panel, wxWindow* panelWindow, wxDC& dc, wxWindow* child);

}  // namespace paneli
