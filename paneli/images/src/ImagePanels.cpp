/*
 * Three panels that draw pictures: one stretches a bitmap to its client area, one asks a scaling
 * image for a view of its size, and one puts a bitmap beside a text. The first two keep the scaled
 * result between paints and fill with the background colour when they have no picture. Their paint
 * methods take an origin, so the same code serves the paint event and drawing into a child's DC. A
 * see-through image and text panel uses this to show the part of its parent's picture that lies
 * behind it.
 */
#include "paneli/ImagePanels.h"

#include <wx/dcclient.h>

#include <cmath>

#include "basq/Error.h"
#include "paneli/ScreenFacts.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CBitmapPanel, wxPanel);
wxBEGIN_EVENT_TABLE(paneli::CBitmapPanel, wxPanel)
  EVT_SIZE(paneli::CBitmapPanel::OnSize)
  EVT_ERASE_BACKGROUND(paneli::CBitmapPanel::OnEraseBackground)
  EVT_PAINT(paneli::CBitmapPanel::OnPaint)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CScalingImagePanel, wxPanel);
wxBEGIN_EVENT_TABLE(paneli::CScalingImagePanel, wxPanel)
  EVT_ERASE_BACKGROUND(paneli::CScalingImagePanel::OnEraseBackground)
  EVT_PAINT(paneli::CScalingImagePanel::OnPaint)
  EVT_WINDOW_CREATE(paneli::CScalingImagePanel::OnCreate)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CImageAndTextPanel, wxPanel);
wxBEGIN_EVENT_TABLE(paneli::CImageAndTextPanel, wxPanel)
  EVT_ERASE_BACKGROUND(paneli::CImageAndTextPanel::onEraseBackground)
  EVT_PAINT(paneli::CImageAndTextPanel::onPaint)
wxEND_EVENT_TABLE()

namespace paneli {




namespace {

void fillWithBackground(wxDC& dc, const wxRect& rect, const wxColour& colour) {
  // DrawRectangle outlines with the pen, so the pen needs the fill colour too, or the edge pixels
  // would differ.
  dc.SetPen(pixelPen(colour));
  dc.SetBrush(wxBrush(colour, wxBRUSHSTYLE_SOLID));
  dc.DrawRectangle(rect);
}

}  // namespace

// Paints the panel into a child's DC, shifted so that the child shows what lies behind it.
// Subtracting each position on the way up gives the panel's origin in child coordinates: a child
// at (6, 3) in a panel at (4, 2) gives (-10, -5), so its pixel (0, 0) shows the panel's (10, 5).
// Passing the panel itself as the child gives offset (0, 0).
bool printParentIntoChild(IWXPaintable& panel, wxWindow* panelWindow, wxDC& dc, wxWindow* child) {
  wxPoint offset(0, 0);
  for (wxWindow* w = child; w != panelWindow; w = w->GetParent()) {
    // Gives up before anything is painted when the child is not below the panel, or when a
    // top-level window lies between: its position is on the screen, not in its parent.
    if (!w || w->IsTopLevel()) return false;
    offset -= w->GetPosition();
  }
  panel.paint(dc, offset);
  return true;
}

// --- bitmap panel

CBitmapPanel::CBitmapPanel() { SetOwnBackgroundColour(wxColour(255, 255, 255, 255)); }

CBitmapPanel::CBitmapPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                           const wxString& name) {
  SetOwnBackgroundColour(wxColour(255, 255, 255, 255));
  Create(parent, id, pos, size, style, name);
}

bool CBitmapPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                          const wxString& name) {
  if (!wxPanel::Create(parent, id, pos, size, style, name)) return false;
  // Tells wx that the paint handler covers the whole area, so the background is not erased first,
  // which would flicker.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  return true;
}

void CBitmapPanel::SetBitmap(const wxBitmap& bitmap) {
  m_bitmap = bitmap;
  UpdateScaledBitmap();
}

// Stretches to the client size without keeping the aspect ratio: a 4 x 2 bitmap fills an 80 x 10
// panel. An invalid bitmap or an empty client area leaves wxNullBitmap, which sends paint to the
// background colour.
void CBitmapPanel::UpdateScaledBitmap() {
  const wxSize client = GetClientSize();
  if (m_bitmap.IsOk() && m_bitmap.GetWidth() > 0 && m_bitmap.GetHeight() > 0 && client.GetWidth() > 0 &&
      client.GetHeight() > 0) {
    wxImage image = m_bitmap.ConvertToImage();
    image = scaleImageHighQuality(image, client.GetWidth(), client.GetHeight());
    m_scaledBitmap = wxBitmap(image, 32, 1.0);
  } else {
    m_scaledBitmap = wxNullBitmap;
  }
}

void CBitmapPanel::paint(wxDC& dc, const wxPoint& origin) {
  if (m_scaledBitmap.IsOk() && m_scaledBitmap.GetWidth() > 0 && m_scaledBitmap.GetHeight() > 0)
    dc.DrawBitmap(m_scaledBitmap, origin, false);
  else
    fillWithBackground(dc, wxRect(origin, GetSize()), GetBackgroundColour());
}

bool CBitmapPanel::printChild(wxDC& dc, wxWindow* child) {
  // Presents the panel as an IWXPaintable for the length of this call. A local object is enough,
  // as printParentIntoChild keeps no reference to it.
  struct CAdapter : IWXPaintable {
    CBitmapPanel* panel;
    explicit CAdapter(CBitmapPanel* p) : panel(p) {}
    wxSize getPaintSize() const override { return panel->GetClientSize(); }
    void paint(wxDC& d, const wxPoint& o) override { panel->paint(d, o); }
  } adapter(this);
  return printParentIntoChild(adapter, this, dc, child);
}

void CBitmapPanel::OnSize(wxSizeEvent& event) {
  // Rescales before the refresh, so the next paint finds a bitmap of the new size.
  UpdateScaledBitmap();
  Refresh(true);
  event.Skip();
}

void CBitmapPanel::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  paint(dc, wxPoint(0, 0));
}

// --- scaling image panel

CScalingImagePanel::CScalingImagePanel() { SetOwnBackgroundColour(wxColour(255, 255, 255, 255)); }

CScalingImagePanel::CScalingImagePanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style, const wxString& name) {
  SetOwnBackgroundColour(wxColour(255, 255, 255, 255));
  wxPanel::Create(parent, id, pos, size, style, name);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void CScalingImagePanel::setImage(IScalingImage* image) {
  m_shownImage = image;
  // A view of the old image at the same size would stay on screen.
  m_scaledView = nullptr;
  // An image may be set before the window exists; there is nothing to refresh then, and the first
  // paint picks it up.
  if (GetHandle()) Refresh();
}

void CScalingImagePanel::paint(wxDC& dc, const wxPoint& origin) {
  const wxSize size = getPaintSize();
  if (m_shownImage) {
    // Asks for a new view only after a change of size or image. Two paints at 30 x 20 make one
    // request, and a paint at 31 x 20 makes the second.
    if (!m_scaledView || m_scaledView->getSize() != size) m_scaledView = m_shownImage->getScaledVersion(size);
    m_scaledView->paint(dc, origin);
  } else {
    fillWithBackground(dc, wxRect(origin, size), GetBackgroundColour());
  }
}

bool CScalingImagePanel::printChild(wxDC& dc, wxWindow* child) { return printParentIntoChild(*this, this, dc, child); }

void CScalingImagePanel::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  paint(dc, wxPoint(0, 0));
}

void CScalingImagePanel::OnCreate(wxWindowCreateEvent& event) {
  // Covers a panel made by the default constructor and created later, which misses the call in the
  // other constructor.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  event.Skip();
}

// --- image and text panel

CImageAndTextPanel::CImageAndTextPanel(const wxBitmap& bitmap, const basq::String& text, wxWindow* parent) {
  create(bitmap, text, parent);
}

CImageAndTextPanel::~CImageAndTextPanel() {
  try {
    m_overlayBitmap.reset();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("paneli::CImageAndTextPanel");
  }
}

void CImageAndTextPanel::create(const wxBitmap& bitmap, const basq::String& text, wxWindow* parent) {
  m_bitmap = bitmap;
  wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  if (parent) SetBackgroundColour(parent->GetBackgroundColour());
  // The text lives in the window label, where paintContents and DoGetBestSize read it.
  SetLabel(toWX(text));
}

void CImageAndTextPanel::setOverlayBitmap(const wxBitmap* bitmap) {
  // Keeps its own copy, so the caller's bitmap need not outlive the call; null removes the
  // overlay.
  m_overlayBitmap.reset(bitmap ? new wxBitmap(*bitmap) : nullptr);
}

double CImageAndTextPanel::getUICoordScaleFactor() {
  // Zero stands for not yet asked; after that the first answer is reused.
  if (m_uiScaleFactor == 0.0) m_uiScaleFactor = getContentScaleFactor(this);
  return m_uiScaleFactor;
}

int CImageAndTextPanel::scaleInt(int value, double factor) const {
  // Rounds up, so a fraction never shrinks the gap: 10 at 1.5 gives 15, and 5 at 1.25 gives 7.
  return static_cast<int>(std::ceil(value * factor));
}

wxSize CImageAndTextPanel::getBitmapSize(const wxBitmap& bitmap) const {
  return bitmap.IsOk() ? bitmap.GetSize() : wxSize(0, 0);
}

// Draws the bitmap at the left edge and the text after the scaled gap, both centred vertically.
// With a 16 x 16 bitmap, height 30, gap 10 and factor 1.5, the bitmap is at y = 7 and the text at
// x = 31. Without a bitmap the text starts at 0 and the overlay is left out.
void CImageAndTextPanel::paintContents(wxDC& dc) {
  dc.SetFont(GetFont());
  const wxSize client = GetClientSize();
  const double f = getUICoordScaleFactor();
  const wxSize b = getBitmapSize(m_bitmap);
  int x = 0;
  if (b.GetHeight() > 0) {
    const int y = (client.GetHeight() - b.GetHeight()) / 2;
    dc.DrawBitmap(m_bitmap, 0, y, true);
    if (m_overlayBitmap) dc.DrawBitmap(*m_overlayBitmap, 0, y, true);
    x = scaleInt(m_imageTextSpace, f) + b.GetWidth();
  }
  const wxString label = GetLabel();
  if (GetForegroundColour() != wxNullColour) dc.SetTextForeground(GetForegroundColour());
  wxCoord tw = 0, th = 0;
  dc.GetMultiLineTextExtent(label, &tw, &th);
  dc.DrawText(label, x, (client.GetHeight() - th) / 2);
}

// Draws the parent's picture shifted back by this panel's position, so the two line up. False
// means nothing was drawn and the caller must supply the background: onEraseBackground skips the
// event, handlePrintClient clears with the panel's own colour.
bool CImageAndTextPanel::handleEraseBackground(wxDC& dc) {
  auto* paintable = dynamic_cast<IWXPaintable*>(GetParent());
  if (!m_seeThrough || !paintable) return false;
  const wxPoint pos = GetPosition();
  paintable->paint(dc, wxPoint(-pos.x, -pos.y));
  return true;
}

void CImageAndTextPanel::onEraseBackground(wxEraseEvent& event) {
  if (event.GetDC() && handleEraseBackground(*event.GetDC())) return;
  event.Skip();
}

bool CImageAndTextPanel::handlePrintClient(wxDC& dc, int64_t flags) {
  // Without the erase flag the contents go on top of whatever the DC already holds.
  if ((flags & kPrintEraseBackground) && !handleEraseBackground(dc)) {
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
  }
  paintContents(dc);
  return true;
}

void CImageAndTextPanel::onPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  paintContents(dc);
}

// Must use the same gap and scaling as paintContents, or the text would be cut off. A 16 pixel
// wide bitmap at factor 1.5 with gap 10 gives 31 plus the text width. The const_cast is needed
// because the scale factor is cached on first use and wxClientDC takes a non-const window.
wxSize CImageAndTextPanel::DoGetBestSize() const {
  auto* self = const_cast<CImageAndTextPanel*>(this);
  const double f = self->getUICoordScaleFactor();
  const wxSize b = getBitmapSize(m_bitmap);
  wxClientDC dc(self);
  dc.SetFont(GetFont());
  wxCoord tw = 0, th = 0;
  dc.GetMultiLineTextExtent(GetLabel(), &tw, &th);
  if (b.GetWidth() > 0) return wxSize(scaleInt(m_imageTextSpace, f) + tw + b.GetWidth(), std::max(b.GetHeight(), th));
  return wxSize(tw, th);
}

}  // namespace paneli
