#pragma once
// Pictures drawn at a size known only at paint time.
//
// A scaling image keeps one full-resolution picture and hands out views
// resized to a pixel size. For every size in use exactly one scaled picture
// exists, shared by all views of that size and freed with the last of them.
//
// Threads: views may be made and released on any thread; the cache and the
// scaled pictures are guarded by the image's mutex. A view's bitmap is made
// from its picture on the user-interface thread, at the first getBitmap or
// paint (GTK bitmaps belong to that thread); a bitmap whose last view goes
// on another thread is handed to the user-interface thread to be freed.

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/image.h>

#include <memory>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/ThreadSafety.h"

namespace paneli {

// One view of a fixed pixel size.
class IImage : public virtual basq::IBase {
 public:
  virtual wxSize getSize() = 0;
  // User-interface thread.
  virtual void paint(wxDC& dc, const wxPoint& origin) = 0;
  // User-interface thread; shares the pixels (wx reference count).
  virtual wxBitmap getBitmap() = 0;
};

class IScalingImage : public virtual basq::IBase {
 public:
  virtual wxSize getBaseSize() = 0;
  // Any thread. A size below 1 in either dimension gives a view that paints
  // nothing.
  virtual basq::P<IImage> getScaledVersion(const wxSize& size) = 0;
};

class CScalingImage : public basq::CBase, public virtual IScalingImage {
 public:
  explicit CScalingImage(const wxImage& image);
  ~CScalingImage() override;
  CScalingImage(const CScalingImage&) = delete;
  CScalingImage& operator=(const CScalingImage&) = delete;

  wxSize getBaseSize() override;
  basq::P<IImage> getScaledVersion(const wxSize& size) override;

  const wxImage& getSourceImage() const { return m_sourceImage; }
  // Sizes that currently have a scaled picture.
  size_t getCachedSizeCount();

  class CScaledImageData;
  class CScaledImage;

 protected:
  // The picture for one size; any thread, under the cache lock. The plain
  // image resizes the whole picture (wxIMAGE_QUALITY_HIGH); an invalid
  // image for a size below 1.
  virtual wxImage createScaledImage(const wxSize& size);
  // User-interface thread: the picture of createScaledImage as a bitmap
  // (screen depth, content scale 1).
  wxBitmap createScaledBitmap(const wxSize& size);
  // Called by a dying data object, which dies under the cache lock (taken
  // by the view that releases it, where the analysis cannot follow).
  void onDestructScaledImageData(const wxSize& size) NO_THREAD_SAFETY_ANALYSIS;
  basq::CMutex& getMutex() RETURN_CAPABILITY(m_cacheMutex) { return m_cacheMutex; }

  static wxBitmap imageToBitmap(const wxImage& image);

  const wxImage m_sourceImage;

 private:
  struct ScaledImageKey {
    int32_t width, height;
    bool operator<(const ScaledImageKey& o) const {
      return width != o.width ? width < o.width : height < o.height;
    }
  };

  basq::CMutex m_cacheMutex;
  // Not owning: an entry lives exactly as long as its data object.
  basq::TMap<ScaledImageKey, CScaledImageData*> m_scaledImages GUARDED_BY(m_cacheMutex);
};

// The shared scaled picture of one size; holds its owner.
class CScalingImage::CScaledImageData : public basq::CBase {
 public:
  CScaledImageData(CScalingImage* owner, const wxImage& image, const wxSize& size);
  ~CScaledImageData() override;
  const wxSize& getSize() const { return m_size; }
  // User-interface thread; makes the bitmap on first use.
  wxBitmap getBitmap();

 private:
  basq::P<CScalingImage> m_ownerImage;
  wxSize m_size;
  wxImage m_image;                     // until the bitmap is made
  std::unique_ptr<wxBitmap> m_bitmap;  // freed on the user-interface thread
};

class CScalingImage::CScaledImage : public basq::CBase, public virtual IImage {
 public:
  CScaledImage(CScalingImage* owner, CScaledImageData* data);
  ~CScaledImage() override;
  CScaledImage(const CScaledImage&) = delete;
  CScaledImage& operator=(const CScaledImage&) = delete;

  wxSize getSize() override { return m_data->getSize(); }
  void paint(wxDC& dc, const wxPoint& origin) override;
  wxBitmap getBitmap() override;

 private:
  basq::P<CScalingImage> m_ownerImage;
  basq::P<CScaledImageData> m_data;
};

}  // namespace paneli
