#pragma once
// Images drawn scaled for a resolution factor. The resource manager only
// loads, caches and hands these out; drawing them (the nine-part
// composition of frames and buttons) belongs to the widgets.

#include <wx/image.h>

#include "basq/Base.h"
#include "basq/Path.h"

namespace paneli {

class IScalingImage : public virtual basq::IBase {};

class CCompositeScalingImage : public basq::CBase, public virtual IScalingImage {
 public:
  // Which bands stretch when the image is drawn larger or smaller.
  enum ScaleFocus : int32_t {
    FocusCenter = 0,
    FocusMargins = 1,
    FocusHorzCenterVertMargins = 2,
    FocusHorzMarginsVertCenter = 3,
  };

  CCompositeScalingImage(const wxImage& image, ScaleFocus focus) : m_image(image), m_focus(focus) {}

  // Loads the picture (any image type) made for imageFactor, rescaled to
  // targetFactor when the two differ, with the parameters file beside it
  // (the picture's title up to its first "@", then "_params.ini").
  // Throws basq::CError when the picture does not load or a parameter is
  // invalid.
  static basq::P<CCompositeScalingImage> load(const basq::TPathImpl<basq::CWindowsPathTraits>& path,
                                              double imageFactor, double targetFactor);

  const wxImage& getImage() const { return m_image; }
  ScaleFocus getScaleFocus() const { return m_focus; }

 private:
  wxImage m_image;
  ScaleFocus m_focus;
};

}  // namespace paneli
