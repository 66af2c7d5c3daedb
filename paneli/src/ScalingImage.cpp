#include "paneli/ScalingImage.h"

#include <wx/fileconf.h>

#include <cmath>

#include "basq/Error.h"
#include "basq/Files.h"
#include "paneli/WXStreams.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

// frame.png and frame@2.png both read frame_params.ini.
basq::TPathImpl<basq::CWindowsPathTraits> paramsFileOf(const basq::TPathImpl<basq::CWindowsPathTraits>& picture) {
  basq::String name = picture.getName();
  const size_t dot = name.size() > 1 ? name.find(u'.', 1) : basq::String::npos;
  if (dot != basq::String::npos) name = name.left(dot);
  const size_t at = name.find(u'@');
  if (at != basq::String::npos) name = name.left(at);
  return picture.getParent() << (name + "_params.ini");
}

}  // namespace

basq::P<CCompositeScalingImage> CCompositeScalingImage::load(const basq::TPathImpl<basq::CWindowsPathTraits>& path,
                                                             double imageFactor, double targetFactor) {
  if (!(std::isfinite(imageFactor) && imageFactor > 0 && std::isfinite(targetFactor) && targetFactor > 0))
    throw basq::CInvalidArgError("CCompositeScalingImage::load", "Resolution factors must be finite and above 0");
  wxImage image;
  if (!image.LoadFile(toWX(basq::String(basq::toHostPath(path))), wxBITMAP_TYPE_ANY, -1) || !image.IsOk())
    throw basq::CError("Error loading composite scaling image: " + path.getString());
  const double factor = targetFactor / imageFactor;
  if (factor != 1.0) {
    image.Rescale(static_cast<int>(std::ceil(image.GetWidth() * factor)),
                  static_cast<int>(std::ceil(image.GetHeight() * factor)), wxIMAGE_QUALITY_HIGH);
  }
  ScaleFocus focus = FocusCenter;
  const auto params = paramsFileOf(path);
  if (basq::fileExists(params)) {
    CWXFileInStream in(params);
    wxFileConfig config(*in.getWXStream(), wxConvAuto());
    wxString word;
    if (config.Read("scaleFocus", &word)) {
      static const std::pair<const char*, ScaleFocus> kWords[] = {{"center", FocusCenter},
                                                                  {"margins", FocusMargins},
                                                                  {"horzCenterVertMargins", FocusHorzCenterVertMargins},
                                                                  {"horzMarginsVertCenter", FocusHorzMarginsVertCenter}};
      bool known = false;
      for (const auto& [text, value] : kWords)
        if (word == text) {
          focus = value;
          known = true;
        }
      if (!known) throw basq::CError("Invalid value for scaleFocus in '" + params.getString() + "'.");
    }
  }
  return new CCompositeScalingImage(image, focus);
}

}  // namespace paneli
