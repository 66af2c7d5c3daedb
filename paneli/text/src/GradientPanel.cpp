#include "paneli/GradientPanel.h"

#include <wx/dcclient.h>

#include "paneli/WXString.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CGradientPanel, wxPanel);
wxBEGIN_EVENT_TABLE(paneli::CGradientPanel, wxWindow)
  EVT_ERASE_BACKGROUND(paneli::CGradientPanel::OnEraseBackground)
  EVT_PAINT(paneli::CGradientPanel::OnPaint)
  EVT_WINDOW_CREATE(paneli::CGradientPanel::OnCreate)
wxEND_EVENT_TABLE()

namespace paneli {

// The table's base is wxWindow's: the panel's own erasing never runs.

CGradientPanel::CGradientPanel() { construct(); }

CGradientPanel::CGradientPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                               const wxString& name) {
  construct();
  wxPanel::Create(parent, id, pos, size, style, name);
  // GTK sends no create event to a window made in the constructor.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void CGradientPanel::construct() {
  m_defaultGradient = new CLinearGradient(wxColour(0, 0, 0), wxColour(0, 0, 0));
  SetOwnBackgroundColour(wxColour(255, 255, 255));
}

void CGradientPanel::addOverlay(IScalingImage* image) { m_overlays.add(Overlay{image, nullptr}); }

void CGradientPanel::changeOverlay(int index, IScalingImage* image) {
  Overlay& o = m_overlays.get(static_cast<size_t>(index));
  o.image = image;
  o.scaledImage = nullptr;
}

void CGradientPanel::addTextOverlay(const basq::String& text, const wxPoint& position, const wxFont& font,
                                    const wxColour& colour) {
  m_textOverlays.add(TextOverlay{text, position, font, colour});
}

void CGradientPanel::paint(wxDC& dc, const wxPoint& origin) {
  const wxSize size = getPaintSize();
  const wxRect rect(origin, size);
  IGradient* gradient = m_gradient.get();
  if (!gradient) {
    m_defaultGradient->setColors(GetForegroundColour(), GetBackgroundColour());
    gradient = m_defaultGradient.get();
  }
  gradient->paint(dc, rect);
  for (Overlay& o : m_overlays) {
    if (!o.image) {
      o.scaledImage = nullptr;
      continue;
    }
    if (!o.scaledImage || o.scaledImage->getSize() != size) o.scaledImage = o.image->getScaledVersion(size);
    o.scaledImage->paint(dc, origin);
  }
  if (m_textOverlays.isEmpty()) return;
  const wxFont previous = dc.GetFont();
  for (const TextOverlay& t : m_textOverlays) {
    dc.SetFont(t.font);
    dc.SetTextForeground(t.colour);
    dc.DrawText(toWX(t.text), origin + t.position);
  }
  if (previous.IsOk()) dc.SetFont(previous);
}

long CGradientPanel::handlePrintClient(wxDC& dc, int64_t flags) {
  if ((flags & kPrintCheckVisible) && !IsShown()) return 0;
  paint(dc, wxPoint(0, 0));
  return 1;
}

void CGradientPanel::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  paint(dc, wxPoint(0, 0));
}

void CGradientPanel::OnCreate(wxWindowCreateEvent& event) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  event.Skip();
}

}  // namespace paneli
