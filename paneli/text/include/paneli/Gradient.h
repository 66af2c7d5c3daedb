#pragma once
// Background painters for a rectangle: nothing, one flat colour, a vertical
// blend of two colours, or two painters stacked. User-interface thread only.

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/dc.h>

#include "basq/Base.h"

namespace paneli {

class IGradient : public virtual basq::IBase {
 public:
  virtual void paint(wxDC& dc, const wxRect& rect) = 0;
};

class CNullGradient : public basq::CBase, public virtual IGradient {
 public:
  void paint(wxDC&, const wxRect&) override {}
};

// Fills the rectangle, border included; the DC's pen and brush are restored.
class CSingleColorGradient : public basq::CBase, public virtual IGradient {
 public:
  explicit CSingleColorGradient(const wxColour& color = wxColour(0, 0, 0)) : m_color(color) {}
  void setColor(const wxColour& color) { m_color = color; }
  void paint(wxDC& dc, const wxRect& rect) override;

 private:
  wxColour m_color;
};

// Row y of a rectangle h rows high is top * (1 - y/h) + bottom * y/h per
// channel, truncated; alpha is not used. Drawn from a tile 64 pixels wide,
// made again only when the height or a colour changed.
class CLinearGradient : public basq::CBase, public virtual IGradient {
 public:
  static constexpr int kTileWidth = 64;

  explicit CLinearGradient(const wxColour& top = wxColour(0, 0, 0), const wxColour& bottom = wxColour(0, 0, 0))
      : m_top(top), m_bottom(bottom) {}
  void setColors(const wxColour& top, const wxColour& bottom);
  void paint(wxDC& dc, const wxRect& rect) override;

  const wxColour& getTopColor() const { return m_top; }
  const wxColour& getBottomColor() const { return m_bottom; }
  // How many times the tile was made; for tests of the cache.
  int getTileBuildCount() const { return m_tileBuilds; }

 protected:
  void setHeight(int height);
  void updateTileCache();

 private:
  wxColour m_top;
  wxColour m_bottom;
  int m_tileHeight = 0;
  wxBitmap m_tile;
  bool m_changed = true;
  int m_tileBuilds = 0;
};

// The top gradient gets (1 - bottomShare) of the height, truncated; the
// bottom one the rest. Neither may be null.
class CGradientCombiner : public basq::CBase, public virtual IGradient {
 public:
  CGradientCombiner(IGradient* top, IGradient* bottom, double bottomShare)
      : m_top(top), m_bottom(bottom), m_bottomShare(bottomShare) {}
  void paint(wxDC& dc, const wxRect& rect) override;

 private:
  basq::P<IGradient> m_top;
  basq::P<IGradient> m_bottom;
  double m_bottomShare;
};

}  // namespace paneli
