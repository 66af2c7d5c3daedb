#include "paneli/ScalingImage.h"

#include <wx/thread.h>

#include "basq/Error.h"
#include "paneli/Action.h"
#include "paneli/UIUtils.h"

namespace paneli {

CScalingImage::CScalingImage(const wxImage& image) : m_sourceImage(image) {}

// By the ownership rules no view or data object is left at this point.
CScalingImage::~CScalingImage() = default;

wxSize CScalingImage::getBaseSize() {
  return m_sourceImage.IsOk() ? wxSize(m_sourceImage.GetWidth(), m_sourceImage.GetHeight()) : wxSize(0, 0);
}

size_t CScalingImage::getCachedSizeCount() {
  basq::CMutexLock lock(m_cacheMutex);
  return m_scaledImages.size();
}

basq::P<IImage> CScalingImage::getScaledVersion(const wxSize& size) {
  basq::CMutexLock lock(m_cacheMutex);
  const ScaledImageKey key{size.GetWidth(), size.GetHeight()};
  basq::P<CScaledImageData> data;
  if (CScaledImageData** found = m_scaledImages.find(key)) {
    data = *found;
  } else {
    data = new CScaledImageData(this, createScaledImage(size), size);
    m_scaledImages.set(key, data.get());
  }
  return basq::P<IImage>(new CScaledImage(this, data.get()));
}

wxImage CScalingImage::createScaledImage(const wxSize& size) {
  if (!m_sourceImage.IsOk() || size.GetWidth() < 1 || size.GetHeight() < 1) return wxImage();
  // Scale answers the same size with a shared copy; the view's picture must
  // share nothing with the source, whose count another thread may touch.
  if (size.GetWidth() == m_sourceImage.GetWidth() && size.GetHeight() == m_sourceImage.GetHeight())
    return m_sourceImage.Copy();
  return scaleImageHighQuality(m_sourceImage, size.GetWidth(), size.GetHeight());
}

wxBitmap CScalingImage::createScaledBitmap(const wxSize& size) {
  basq::CMutexLock lock(m_cacheMutex);
  return imageToBitmap(createScaledImage(size));
}

wxBitmap CScalingImage::imageToBitmap(const wxImage& image) {
  return image.IsOk() ? wxBitmap(image, -1, 1.0) : wxBitmap();
}

void CScalingImage::onDestructScaledImageData(const wxSize& size) {
  m_scaledImages.remove(ScaledImageKey{size.GetWidth(), size.GetHeight()});
}

CScalingImage::CScaledImageData::CScaledImageData(CScalingImage* owner, const wxImage& image, const wxSize& size)
    : m_ownerImage(owner), m_size(size), m_image(image) {}

CScalingImage::CScaledImageData::~CScaledImageData() {
  m_ownerImage->onDestructScaledImageData(m_size);
  if (m_bitmap && !wxIsMainThread()) {
    // Nothing on this thread may touch a GTK bitmap, not even its count.
    wxBitmap* bitmap = m_bitmap.release();
    basq::P<CAction>(new CLambdaAction([bitmap] { delete bitmap; }))->post();
  }
}

wxBitmap CScalingImage::CScaledImageData::getBitmap() {
  basq::CMutexLock lock(m_ownerImage->getMutex());
  if (!m_bitmap) {
    m_bitmap = std::make_unique<wxBitmap>(imageToBitmap(m_image));
    m_image = wxImage();
  }
  return *m_bitmap;
}

CScalingImage::CScaledImage::CScaledImage(CScalingImage* owner, CScaledImageData* data)
    : m_ownerImage(owner), m_data(data) {}

CScalingImage::CScaledImage::~CScaledImage() {
  try {
    basq::CMutexLock lock(m_ownerImage->getMutex());
    m_data = nullptr;
  } catch (...) {
    basq::onExceptionInDestructorIgnored("paneli::CScalingImage::CScaledImage");
  }
}

void CScalingImage::CScaledImage::paint(wxDC& dc, const wxPoint& origin) {
  const wxBitmap bitmap = m_data->getBitmap();
  if (bitmap.IsOk()) dc.DrawBitmap(bitmap, origin, false);
}

wxBitmap CScalingImage::CScaledImage::getBitmap() { return m_data->getBitmap(); }

}  // namespace paneli
