#pragma once
// A panel painted wholly by a gradient, with scaling images laid over it
// (each stretched to the whole panel) and short texts drawn on top. Without
// a gradient of its own it blends from its foreground colour (top) to its
// background colour (bottom). Setters do not repaint. User-interface thread
// only.

#include <wx/panel.h>

#include "basq/Array.h"
#include "paneli/Gradient.h"
#include "paneli/Paintable.h"
#include "paneli/ScalingImage.h"

namespace paneli {

class CGradientPanel : public wxPanel, public IWXPaintable {
 public:
  struct Overlay {
    basq::P<IScalingImage> image;
    basq::P<IImage> scaledImage;  // the last view made, at the panel's size
  };
  struct TextOverlay {
    basq::String text;
    wxPoint position;
    wxFont font;
    wxColour colour;
  };

  // For two-step creation (resources).
  CGradientPanel();
  CGradientPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL | wxNO_BORDER,
                 const wxString& name = wxPanelNameStr);

  // Null returns to the default blend.
  void setGradient(IGradient* gradient) { m_gradient = gradient; }
  void addOverlay(IScalingImage* image);
  // index must name an existing overlay.
  void changeOverlay(int index, IScalingImage* image);
  void addTextOverlay(const basq::String& text, const wxPoint& position, const wxFont& font, const wxColour& colour);

  wxSize getPaintSize() const override { return GetClientSize(); }
  void paint(wxDC& dc, const wxPoint& origin) override;
  // 0 without painting for a hidden panel asked with kPrintCheckVisible.
  long handlePrintClient(wxDC& dc, int64_t flags);

  const basq::TArray<Overlay>& getOverlays() const { return m_overlays; }

 protected:
  void construct();

 private:
  void OnEraseBackground(wxEraseEvent&) {}
  void OnPaint(wxPaintEvent&);
  void OnCreate(wxWindowCreateEvent&);

  basq::P<CLinearGradient> m_defaultGradient;
  basq::P<IGradient> m_gradient;
  basq::TArray<Overlay> m_overlays;
  basq::TArray<TextOverlay> m_textOverlays;

  wxDECLARE_DYNAMIC_CLASS(CGradientPanel);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace paneli
