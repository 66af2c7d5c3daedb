#pragma once
// Windows that paint themselves into any device context at an offset, so
// that see-through children can show them as their background; and the
// flags of printing a window into a foreign device context (the
// WM_PRINTCLIENT path of the original platform, here a public call).

#include <wx/dc.h>
#include <wx/gdicmn.h>

#include <cstdint>

namespace paneli {

class IWXPaintable {
 public:
  virtual ~IWXPaintable() = default;
  virtual wxSize getPaintSize() const = 0;
  virtual void paint(wxDC& dc, const wxPoint& origin) = 0;
};

// Print flags.
constexpr int64_t kPrintCheckVisible = 0x1;     // paint nothing when hidden
constexpr int64_t kPrintEraseBackground = 0x8;  // erase before painting

}  // namespace paneli
