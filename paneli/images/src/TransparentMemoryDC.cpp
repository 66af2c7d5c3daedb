/*
 * Draws bitmaps into a target bitmap through a memory DC. The target is either a fully transparent
 * bitmap of its own or the caller's, which is held by pointer and must outlive this object.
 */
#include "paneli/TransparentMemoryDC.h"

#include <wx/image.h>

#include <cstring>

namespace paneli {

CTransparentMemoryDC::CTransparentMemoryDC(int width, int height) {
  wxImage image(width, height, true);
  image.InitAlpha();
  // InitAlpha leaves a picture without a mask opaque, so the alpha is cleared by hand.
  std::memset(image.GetAlpha(), 0, static_cast<size_t>(width) * height);
  m_ownBitmap = wxBitmap(image, -1, 1.0);
  construct(&m_ownBitmap);
}

CTransparentMemoryDC::CTransparentMemoryDC(wxBitmap* target) { construct(target); }

// The DC goes before the members are destroyed, as a bitmap must not die while selected.
CTransparentMemoryDC::~CTransparentMemoryDC() { m_memoryDC.reset(); }

void CTransparentMemoryDC::construct(wxBitmap* target) {
  m_target = target;
  m_memoryDC = std::make_unique<wxMemoryDC>(*m_target);
}

void CTransparentMemoryDC::drawBitmap(const wxBitmap& bitmap, int x, int y) { m_memoryDC->DrawBitmap(bitmap, x, y, false); }

wxBitmap& CTransparentMemoryDC::getBitmap() {
  // GTK writes the drawing back into the bitmap when the selection ends.
  m_memoryDC->SelectObject(wxNullBitmap);
  m_memoryDC->SelectObject(*m_target);
  return *m_target;
}

}  // namespace paneli
