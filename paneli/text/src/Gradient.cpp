#include "paneli/Gradient.h"

#include <wx/dcmemory.h>
#include <wx/image.h>

#include <algorithm>

#include "paneli/UIUtils.h"

namespace paneli {

void CSingleColorGradient::paint(wxDC& dc, const wxRect& rect) {
  const wxPen pen = dc.GetPen();
  const wxBrush brush = dc.GetBrush();
  dc.SetPen(pixelPen(m_color));
  dc.SetBrush(wxBrush(m_color, wxBRUSHSTYLE_SOLID));
  dc.DrawRectangle(rect);
  dc.SetPen(pen);
  dc.SetBrush(brush);
}

void CLinearGradient::setColors(const wxColour& top, const wxColour& bottom) {
  if (top != m_top || bottom != m_bottom) m_changed = true;
  m_top = top;
  m_bottom = bottom;
}

void CLinearGradient::setHeight(int height) {
  if (height == m_tileHeight) return;
  m_tileHeight = height;
  m_changed = true;
}

void CLinearGradient::updateTileCache() {
  ++m_tileBuilds;
  m_changed = false;
  if (m_tileHeight < 1) {
    m_tile = wxNullBitmap;
    return;
  }
  wxImage image(kTileWidth, m_tileHeight, false);
  unsigned char* rgb = image.GetData();
  for (int y = 0; y < m_tileHeight; ++y) {
    const double f = static_cast<double>(y) / m_tileHeight;
    const auto mix = [f](unsigned char a, unsigned char b) {
      return static_cast<unsigned char>(a * (1 - f) + b * f);
    };
    const unsigned char r = mix(m_top.Red(), m_bottom.Red());
    const unsigned char g = mix(m_top.Green(), m_bottom.Green());
    const unsigned char b = mix(m_top.Blue(), m_bottom.Blue());
    for (int x = 0; x < kTileWidth; ++x, rgb += 3) {
      rgb[0] = r;
      rgb[1] = g;
      rgb[2] = b;
    }
  }
  m_tile = wxBitmap(image, -1, 1.0);
}

void CLinearGradient::paint(wxDC& dc, const wxRect& rect) {
  setHeight(rect.GetHeight());
  if (m_changed) updateTileCache();
  if (!m_tile.IsOk() || m_tile.GetWidth() < 1 || m_tile.GetHeight() < 1) return;
  wxMemoryDC tileDC(m_tile);
  const int w = m_tile.GetWidth();
  for (int x = 0; x < rect.GetWidth(); x += w)
    dc.Blit(rect.GetLeft() + x, rect.GetTop(), std::min(w, rect.GetWidth() - x), m_tile.GetHeight(), &tileDC, 0, 0,
            wxCOPY, false);
}

void CGradientCombiner::paint(wxDC& dc, const wxRect& rect) {
  const int topHeight = static_cast<int>((1 - m_bottomShare) * rect.GetHeight());
  m_top->paint(dc, wxRect(rect.GetLeft(), rect.GetTop(), rect.GetWidth(), topHeight));
  m_bottom->paint(dc, wxRect(rect.GetLeft(), rect.GetTop() + topHeight, rect.GetWidth(), rect.GetHeight() - topHeight));
}

}  // namespace paneli
