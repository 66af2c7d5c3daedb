#pragma once
// A memory device context over a bitmap; the size constructor makes a new
// bitmap that starts fully transparent. User-interface thread only.

#include <wx/bitmap.h>
#include <wx/dcmemory.h>

#include <memory>

#include "basq/Base.h"

namespace paneli {

class CTransparentMemoryDC : public basq::CBase {
 public:
  CTransparentMemoryDC(int width, int height);
  // The caller keeps the bitmap alive while the DC exists.
  explicit CTransparentMemoryDC(wxBitmap* target);
  ~CTransparentMemoryDC() override;
  CTransparentMemoryDC(const CTransparentMemoryDC&) = delete;
  CTransparentMemoryDC& operator=(const CTransparentMemoryDC&) = delete;

  // Without its mask.
  void drawBitmap(const wxBitmap& bitmap, int x, int y);
  // Ends the selection first, so the pixels drawn are in the bitmap.
  wxBitmap& getBitmap();
  wxMemoryDC& getDC() { return *m_memoryDC; }

 protected:
  void construct(wxBitmap* target);

 private:
  wxBitmap m_ownBitmap;
  wxBitmap* m_target = nullptr;
  std::unique_ptr<wxMemoryDC> m_memoryDC;
};

}  // namespace paneli
