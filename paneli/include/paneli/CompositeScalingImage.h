#pragma once
// A scaling image cut into a three-by-three grid by four margins, so that
// frames and faces keep sharp corners at any size. Per axis either the
// middle band stretches and the margins keep their size (focus center), or
// the margins stretch and the middle keeps its size (focus margins).
//
// Parameters file: beside the picture, named after its name up to the
// first "." from index 1 on and up to the first "@", then "_params.ini"
// (frame.png and frame@2.png read frame_params.ini); INI keys at the top
// level: scaleMargins (margins at factor 1.0, basq::CMargins text) and
// scaleFocus ("center", "margins", "horzCenterVertMargins",
// "horzMarginsVertCenter", case-sensitive).
//
// Composition happens on images, so views may be made on any thread
// (ScalingImage.h).

#include "basq/Margins.h"
#include "basq/Path.h"
#include "paneli/ScalingImage.h"

namespace paneli {

class CCompositeScalingImage : public CScalingImage {
 public:
  enum ScaleFocus : int32_t {
    FocusCenter = 0,
    FocusMargins = 1,
    FocusHorzCenterVertMargins = 2,
    FocusHorzMarginsVertCenter = 3,
  };

  // Margins larger than the picture are clamped to it.
  CCompositeScalingImage(const wxImage& image, const basq::CMargins& margins, ScaleFocus focus);

  static basq::P<CCompositeScalingImage> create(const wxImage& image, const basq::CMargins& margins,
                                                ScaleFocus focus);
  // Loads the picture made for imageFactor, resized to targetFactor
  // (sizes rounded up), with its parameters file; margins are scaled by
  // targetFactor. basq::CError "Error loading composite scaling image: "
  // or "Invalid value for scaleFocus in '...'."; a parameters file that
  // cannot be opened gives its basq::CIOError.
  static basq::P<CCompositeScalingImage> load(const basq::TPathImpl<basq::CWindowsPathTraits>& path,
                                              double imageFactor, double targetFactor);
  static basq::TPathImpl<basq::CWindowsPathTraits> getParamsFilePath(
      const basq::TPathImpl<basq::CWindowsPathTraits>& picture);

  const basq::CMargins& getSliceMargins() const { return m_sliceMargins; }
  ScaleFocus getScaleFocus() const { return m_focus; }
  ScaleFocus getHorzScaleFocus() const;
  ScaleFocus getVertScaleFocus() const;
  bool getNeedsAlpha() const { return m_needsAlpha; }

 protected:
  wxImage createScaledImage(const wxSize& size) override;
  // One part resized; an invalid image for an invalid part or a size
  // below 1, the part itself at its own size.
  wxImage createScaledPart(const wxImage& part, int width, int height) const;
  wxImage getSubImage(int32_t x, int32_t y, int32_t width, int32_t height) const;
  static int getWidth(const wxImage& image) { return image.IsOk() ? image.GetWidth() : 0; }
  static int getHeight(const wxImage& image) { return image.IsOk() ? image.GetHeight() : 0; }

 private:
  basq::CMargins m_sliceMargins;
  ScaleFocus m_focus;
  wxImage m_parts[9];  // row by row from the top-left corner
  bool m_needsAlpha = false;
};

}  // namespace paneli
