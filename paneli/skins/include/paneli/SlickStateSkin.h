#pragma once
// What a skinned control draws differently in one visual state: three
// picture layers, text and halo colours, a background colour or a vertical
// blend, see-through, the opacity of the control's bitmap and the styles of
// the label's lines. Filled from a skin file's keys behind a prefix
// ("all.", "hover."): absent keys leave their field, so a second prefix
// overrides exactly what it names; line styles accumulate.
// User-interface thread only.

#include <wx/colour.h>
#include <wx/config.h>

#include "basq/Array.h"
#include "paneli/Gradient.h"
#include "paneli/ScalingImage.h"
#include "paneli/TextStyle.h"

namespace paneli {

class CSlickStateSkin : public basq::CBase {
 public:
  CSlickStateSkin() = default;
  CSlickStateSkin(const CSlickStateSkin& o) = default;
  CSlickStateSkin& operator=(const CSlickStateSkin& o) = default;

  basq::P<IScalingImage> getUnderlayImage() const { return m_underlay; }
  basq::P<IScalingImage> getOverlayImage() const { return m_overlay; }
  basq::P<IScalingImage> getOverlay2Image() const { return m_overlay2; }
  void setUnderlayImage(IScalingImage* image) { m_underlay = image; }
  void setOverlayImage(IScalingImage* image) { m_overlay = image; }
  void setOverlay2Image(IScalingImage* image) { m_overlay2 = image; }
  bool getSeeThrough() const { return m_seeThrough; }
  void setSeeThrough(bool v) { m_seeThrough = v; }
  // Stored as given; users clamp it to 0..1.
  double getImageOpacity() const { return m_imageOpacity; }
  void setImageOpacity(double v) { m_imageOpacity = v; }
  wxColour getTextColor() const { return m_textColor; }
  void setTextColor(const wxColour& c) { m_textColor = c; }
  wxColour getTextHaloColor() const { return m_textHaloColor; }
  void setTextHaloColor(const wxColour& c) { m_textHaloColor = c; }
  wxColour getBackgroundColor() const { return m_backColor; }
  void setBackgroundColor(const wxColour& c) { m_backColor = c; }
  basq::P<IGradient> getBackgroundGradient() const { return m_backGradient; }
  void setBackgroundGradient(IGradient* g) { m_backGradient = g; }
  basq::TArray<basq::P<CTextStyle>>& getTextLineStyles() { return m_textLineStyles; }
  const basq::TArray<basq::P<CTextStyle>>& getTextLineStyles() const { return m_textLineStyles; }

  // Images by title through the resource manager (at its default factor);
  // a title that is not found clears the layer. Errors of images, styles
  // and numbers propagate; fields read before stay set.
  void loadFromConfig(wxConfigBase& config, const basq::String& prefix);
  // Trimmed, then basq::parseSimpleDouble; untouched when absent.
  static void readDouble(wxConfigBase& config, const basq::String& key, double& value);

 private:
  basq::P<IScalingImage> m_underlay;
  basq::P<IScalingImage> m_overlay;
  basq::P<IScalingImage> m_overlay2;
  bool m_seeThrough = false;
  double m_imageOpacity = 1.0;
  wxColour m_textColor{0, 0, 0, 255};
  wxColour m_textHaloColor;
  wxColour m_backColor;
  basq::P<IGradient> m_backGradient;
  basq::TArray<basq::P<CTextStyle>> m_textLineStyles;
};

}  // namespace paneli
