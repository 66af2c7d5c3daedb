/*
 * Scales a picture in nine parts so that either its margins or its centre keep their size while
 * the rest stretches, chosen separately for each axis. The constructor trims the margins to the
 * picture and cuts it once into m_parts, row by row with the centre at index 4. createScaledImage
 * then works out the bands of both axes for a target size, scales each part to its cell and draws
 * them together. load builds such an image from a picture file and an optional parameter file
 * beside it.
 */
#include "paneli/CompositeScalingImage.h"

#include <wx/fileconf.h>
#include <wx/log.h>

#include <cmath>
#include <cstring>

#include "basq/Error.h"
#include "basq/Files.h"
#include "paneli/UIUtils.h"
#include "paneli/WXStreams.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// Where the bands of one axis start and how wide they are.
struct CAxis {
  int first, middle, last;
};

CAxis layoutAxis(bool marginsStretch, int before, int after, int middlePart, int target) {
  // Fixed margins of 10 and 20 in a target of 100 leave 70 for the middle. In a target of 20 the
  // middle is -10: it is not drawn, and the last band starts at 0 and covers the first.
  if (!marginsStretch) return {before, target - before - after, after};
  // Here the middle keeps its size and the margins share the rest in proportion. With margins 10
  // and 30, a middle of 40 and a target of 120, 80 is left and is split into 20 and 60. If the
  // target is smaller than the middle, both margins get 0 and drawOver clips the middle.
  const int avail = std::max(0, target - middlePart);
  const double ratio = before + after == 0 ? 0.5 : static_cast<double>(before) / (before + after);
  const int first = static_cast<int>(avail * ratio);
  // The last band takes the remainder, so truncation leaves no gap: 5 split in half gives 2 and 3.
  return {first, middlePart, avail - first};
}

// Draws src over dst at (x, y), clipped to dst; alpha composes "over".
void drawOver(wxImage& dst, const wxImage& src, int x, int y) {
  const int dw = dst.GetWidth(), dh = dst.GetHeight(), sw = src.GetWidth(), sh = src.GetHeight();
  unsigned char* drgb = dst.GetData();
  unsigned char* da = dst.HasAlpha() ? dst.GetAlpha() : nullptr;
  const unsigned char* srgb = src.GetData();
  const unsigned char* sa = src.HasAlpha() ? src.GetAlpha() : nullptr;
  // Negative positions do occur: a fixed last margin of 20 in a target of 15 starts at -5, so its
  // first 5 pixels are skipped.
  for (int sy = std::max(0, -y); sy < sh && y + sy < dh; ++sy) {
    for (int sx = std::max(0, -x); sx < sw && x + sx < dw; ++sx) {
      const size_t s = static_cast<size_t>(sy) * sw + sx, d = static_cast<size_t>(y + sy) * dw + (x + sx);
      const unsigned a = sa ? sa[s] : 255;
      // Without alpha in dst there is nothing to blend with, so even a half transparent pixel is
      // copied whole; only fully transparent ones are left out.
      if (a == 255 || !da) {
        if (a == 0 && sa) continue;
        std::memcpy(drgb + 3 * d, srgb + 3 * s, 3);
        if (da) da[d] = 255;
        continue;
      }
      if (a == 0) continue;
      const unsigned b = da[d];
      // Colours are not premultiplied, so each is weighted by its alpha and divided by the
      // result's. Example: 200 at alpha 128 over 100 at alpha 255 gives outA 255 and the colour
      // (25600 + 12700) / 255 = 150. outA is at least a, which is above 0 here, so the division is
      // defined.
      const unsigned outA = a + b * (255 - a) / 255;
      for (int c = 0; c < 3; ++c)
        drgb[3 * d + c] = static_cast<unsigned char>((srgb[3 * s + c] * a + drgb[3 * d + c] * b * (255 - a) / 255) / outA);
      da[d] = static_cast<unsigned char>(outA);
    }
  }
}

}  // namespace

CPath CCompositeScalingImage::getParamsFilePath(const CPath& picture) {
  basq::String name = picture.getName();
  const size_t dot = name.size() > 1 ? name.find(u'.', 1) : basq::String::npos;
  if (dot != basq::String::npos) name = name.left(dot);
  const size_t at = name.find(u'@');
  if (at != basq::String::npos) name = name.left(at);
  return picture.getParent() << (name + "_params.ini");
}

CCompositeScalingImage::CCompositeScalingImage(const wxImage& image, const basq::CMargins& margins, ScaleFocus focus)
    : CScalingImage(image), m_sliceMargins(margins), m_focus(focus) {
  const int W = getWidth(m_sourceImage), H = getHeight(m_sourceImage);
  basq::CMargins& m = m_sliceMargins;
  // Top wins over bottom, as left does over right below. At height 10, margins 7 and 6 become 7
  // and 3, and 12 and 6 become 10 and 0. This keeps the middle band from getting a negative size.
  if (m.getTop() + m.getBottom() > H) {
    if (m.getTop() <= H) {
      m.setBottom(H - m.getTop());
    } else {
      m.setTop(H);
      m.setBottom(0);
    }
  }
  if (m.getLeft() + m.getRight() > W) {
    if (m.getLeft() > W) {
      m.setLeft(W);
      m.setRight(0);
    } else {
      m.setRight(W - m.getLeft());
    }
  }
  // Settled before the parts are cut, because getSubImage reads it.
  m_needsAlpha = m_sourceImage.IsOk() && (m_sourceImage.HasAlpha() || m_sourceImage.HasMask());
  // Tells whether the bands meant to stretch are empty, so that a larger target would have spots
  // no part covers. Example: fixed margins of 15 and 15 on a width of 30 leave no middle, and a
  // target of 50 has 20 empty columns, which need alpha to be transparent.
  const auto uncovered = [](bool marginsStretch, int before, int after, int total) {
    return marginsStretch ? before == 0 && after == 0 : before + after >= total;
  };
  if (!m_needsAlpha)
    m_needsAlpha = uncovered(getHorzScaleFocus() == FocusMargins, m.getLeft(), m.getRight(), W) ||
                   uncovered(getVertScaleFocus() == FocusMargins, m.getTop(), m.getBottom(), H);
  const int xs[3] = {0, m.getLeft(), W - m.getRight()};
  const int ws[3] = {m.getLeft(), W - m.getLeft() - m.getRight(), m.getRight()};
  const int ys[3] = {0, m.getTop(), H - m.getBottom()};
  const int hs[3] = {m.getTop(), H - m.getTop() - m.getBottom(), m.getBottom()};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m_parts[r * 3 + c] = getSubImage(xs[c], ys[r], ws[c], hs[r]);
}

basq::P<CCompositeScalingImage> CCompositeScalingImage::create(const wxImage& image, const basq::CMargins& margins,
                                                               ScaleFocus focus) {
  // wxImage copies share their pixels, so Copy separates this object from the caller's image.
  return basq::P<CCompositeScalingImage>(new CCompositeScalingImage(image.Copy(), margins, focus));
}

CCompositeScalingImage::ScaleFocus CCompositeScalingImage::getHorzScaleFocus() const {
  // The focus names what stretches, here for the horizontal axis alone.
  return m_focus == FocusMargins || m_focus == FocusHorzMarginsVertCenter ? FocusMargins : FocusCenter;
}

CCompositeScalingImage::ScaleFocus CCompositeScalingImage::getVertScaleFocus() const {
  return m_focus == FocusMargins || m_focus == FocusHorzCenterVertMargins ? FocusMargins : FocusCenter;
}

wxImage CCompositeScalingImage::getSubImage(int32_t x, int32_t y, int32_t width, int32_t height) const {
  width = std::max(0, width);
  height = std::max(0, height);
  // A margin of 0 gives an invalid image, which createScaledPart passes on and createScaledImage
  // skips.
  if (width < 1 || height < 1 || !m_sourceImage.IsOk()) return wxImage();
  wxImage part(width, height, false);
  const int W = m_sourceImage.GetWidth();
  const unsigned char* src = m_sourceImage.GetData();
  for (int row = 0; row < height; ++row)
    std::memcpy(part.GetData() + static_cast<size_t>(row) * width * 3,
                src + (static_cast<size_t>(y + row) * W + x) * 3, static_cast<size_t>(width) * 3);
  if (m_needsAlpha) {
    part.InitAlpha();  // all 255
    unsigned char* alpha = part.GetAlpha();
    if (m_sourceImage.HasAlpha()) {
      const unsigned char* sa = m_sourceImage.GetAlpha();
      for (int row = 0; row < height; ++row)
        std::memcpy(alpha + static_cast<size_t>(row) * width, sa + static_cast<size_t>(y + row) * W + x,
                    static_cast<size_t>(width));
    } else if (m_sourceImage.HasMask()) {
      // The part carries no mask of its own, so pixels in the mask colour become transparent
      // through alpha.
      const unsigned char mr = m_sourceImage.GetMaskRed(), mg = m_sourceImage.GetMaskGreen(),
                          mb = m_sourceImage.GetMaskBlue();
      const unsigned char* rgb = part.GetData();
      for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
        if (rgb[3 * i] == mr && rgb[3 * i + 1] == mg && rgb[3 * i + 2] == mb) alpha[i] = 0;
    }
  }
  return part;
}

wxImage CCompositeScalingImage::createScaledPart(const wxImage& part, int width, int height) const {
  if (!part.IsOk() || width < 1 || height < 1) return wxImage();
  // Parts that keep their size, such as the corners between fixed margins, are not resampled and
  // stay sharp.
  if (part.GetWidth() == width && part.GetHeight() == height) return part.Copy();
  return scaleImageHighQuality(part, width, height);
}

wxImage CCompositeScalingImage::createScaledImage(const wxSize& size) {
  const basq::CMargins& m = m_sliceMargins;
  const CAxis h = layoutAxis(getHorzScaleFocus() == FocusMargins, m.getLeft(), m.getRight(), getWidth(m_parts[4]),
                             size.GetWidth());
  const CAxis v = layoutAxis(getVertScaleFocus() == FocusMargins, m.getTop(), m.getBottom(), getHeight(m_parts[4]),
                             size.GetHeight());
  if (size.GetWidth() < 1 || size.GetHeight() < 1) return wxImage();
  const int widths[3] = {h.first, h.middle, h.last};
  const int heights[3] = {v.first, v.middle, v.last};
  wxImage result(size.GetWidth(), size.GetHeight(), true);
  if (m_needsAlpha) {
    result.InitAlpha();
    // InitAlpha makes everything opaque; zeroing it leaves the spots that no part covers
    // transparent.
    std::memset(result.GetAlpha(), 0, static_cast<size_t>(size.GetWidth()) * size.GetHeight());
  }
  const int xs[3] = {0, h.first, h.first + h.middle};
  int y = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const wxImage part = createScaledPart(m_parts[r * 3 + c], widths[c], heights[r]);
      // Drawn row by row, so where bands overlap in a small target, the later part lies on top.
      if (part.IsOk()) drawOver(result, part, xs[c], y);
    }
    y += heights[r];
  }
  return result;
}

basq::P<CCompositeScalingImage> CCompositeScalingImage::load(const CPath& path, double imageFactor,
                                                             double targetFactor) {
  // Checked first, since imageFactor is a divisor and the quotient sets the picture's size.
  if (!(std::isfinite(imageFactor) && imageFactor > 0 && std::isfinite(targetFactor) && targetFactor > 0))
    throw basq::CInvalidArgError("CCompositeScalingImage::load", "Resolution factors must be finite and above 0");
  wxImage image;
  {
    wxLogNull quiet;  // a bad file is our error, not a box
    if (!image.LoadFile(toWX(basq::String(basq::toHostPath(path))), wxBITMAP_TYPE_ANY, -1) || !image.IsOk())
      throw basq::CError("Error loading composite scaling image: " + path.getString());
  }
  // A picture made for factor 2 and shown at 3 grows by 1.5: a width of 21 becomes 31.5 and is
  // rounded up to 32. Rounding up also keeps at least one pixel when shrinking.
  const double factor = targetFactor / imageFactor;
  if (factor != 1.0)
    image = scaleImageHighQuality(image, static_cast<int>(std::ceil(image.GetWidth() * factor)),
                                  static_cast<int>(std::ceil(image.GetHeight() * factor)));
  basq::CMargins margins;
  ScaleFocus focus = FocusCenter;
  const CPath params = getParamsFilePath(path);
  if (basq::fileExists(params)) {
    CWXFileInStream in(params);
    wxFileConfig config(*in.getWXStream(), wxConvAuto());
    wxString text;
    // Margins are scaled by targetFactor alone, not by the picture's factor: the shared file gives
    // them for factor 1, so 4 becomes 8 at target factor 2 whichever picture was loaded.
    if (config.Read("scaleMargins", &text)) margins = basq::CMargins::parseString(fromWX(text)).toScaled(targetFactor);
    if (config.Read("scaleFocus", &text)) {
      static const std::pair<const char*, ScaleFocus> kWords[] = {{"center", FocusCenter},
                                                                  {"margins", FocusMargins},
                                                                  {"horzCenterVertMargins", FocusHorzCenterVertMargins},
                                                                  {"horzMarginsVertCenter", FocusHorzMarginsVertCenter}};
      // A missing key keeps the centre focus, but an unknown word is an error. The comparison is
      // case-sensitive.
      bool known = false;
      for (const auto& [word, value] : kWords)
        if (text == word) {
          focus = value;
          known = true;
        }
      if (!known) throw basq::CError("Invalid value for scaleFocus in '" + params.getString() + "'.");
    }
  }
  return basq::P<CCompositeScalingImage>(new CCompositeScalingImage(image, margins, focus));
}

}  // namespace paneli
