/*
 * Holds the appearance settings of a skinned control and fills them from a skin file. One template
 * carries all the code; the classes at the end only bind it to a control's states. A new skin has
 * usable defaults, and loadResource overwrites what the file names, first in the state skins and
 * then in the skin-wide fields. Border text has its own small parser, readBorder.
 */
#pragma once
// The look of one kind of skinned control: where its bitmap stands beside
// the text, content alignment, border, content, client and focus margins,
// the gap between bitmap and text, the focus rectangle, and one state skin
// per visual state.
//
// Skin file: INI text (wxFileConfig, encoding by byte-order mark, else
// UTF-8), all keys at the top level. Skin-wide keys: imagePos (left, top,
// right, bottom), contentHorzAlign, contentVertAlign (numbers), border
// ("none", "flat", or CSS-like "border-width: 1px 2px; border-style:
// dashed; border-color: #ff0000;"), contentMargins, clientMargins,
// focusMargins (basq::CMargins text), imageTextSpace (integer), focusRect
// (none, simple); keywords in any case. Per-state keys (SlickStateSkin.h)
// behind "all." and then behind the state's name and ".".
// User-interface thread only.

#include <wx/fileconf.h>
#include <wx/pen.h>
#include <wx/settings.h>

#include <array>

#include "basq/Error.h"
#include "basq/Margins.h"
#include "basq/Path.h"
#include "paneli/ResourceManager.h"
#include "paneli/SlickIntermediates.h"
#include "paneli/SlickStateSkin.h"
#include "paneli/WXStreams.h"
#include "paneli/WXString.h"

namespace paneli {

namespace skin_detail {
// "thin" 1, "medium" 3, "thick" 5, "<n>px" n; anything else 0.
int parseCssBorderWidth(const basq::String& text);
// Throws "Invalid value for '<key>': '<value>'."
[[noreturn]] void throwInvalidValue(const char* key, const basq::String& value);
}  // namespace skin_detail

// Intermediate must provide State, kStateCount and a static getStateName, with states numbered
// from 0 to kStateCount - 1.
template <class Intermediate>
class TSlickSkinBase : public basq::CBase {
 public:
  using State = typename Intermediate::State;
  static constexpr int kStateCount = Intermediate::kStateCount;

  enum Border { BorderNone = 0, BorderFlat = 1, BorderCSS = 2 };
  enum ImagePos { ImagePosLeft = 0, ImagePosRight = 1, ImagePosTop = 2, ImagePosBottom = 3 };

  // The colour comes from the system settings, so wx must be initialised before a skin is
  // constructed.
  TSlickSkinBase() : m_borderColor(wxSystemSettings::GetColour(wxSYS_COLOUR_3DDKSHADOW)) {}
  TSlickSkinBase(const TSlickSkinBase&) = default;
  TSlickSkinBase& operator=(const TSlickSkinBase&) = default;

  ImagePos getImagePos() { return m_imagePos; }
  double getContentHorzAlign() const { return m_contentHorzAlign; }
  double getContentVertAlign() const { return m_contentVertAlign; }
  Border getBorderType() const { return m_borderType; }
  basq::CMargins getBorderWidths() const { return m_borderWidths; }
  wxColour getBorderColor() const { return m_borderColor; }
  wxPenStyle getBorderStyle() const { return m_borderStyle; }
  basq::CMargins getContentMargins() const { return m_contentMargins; }
  basq::CMargins getClientMargins() const { return m_clientMargins; }
  basq::CMargins getFocusMargins() const { return m_focusMargins; }
  int getImageTextSpace() const { return m_imageTextSpace; }
  bool getDrawFocusRect() const { return m_drawFocusRect; }
  bool getLoadSuccessful() const { return m_loadSuccessful; }

  void setImagePos(ImagePos v) { m_imagePos = v; }
  void setContentHorzAlign(double v) { m_contentHorzAlign = v; }
  void setContentVertAlign(double v) { m_contentVertAlign = v; }
  void setBorderType(Border v) { m_borderType = v; }
  void setBorderWidths(const basq::CMargins& v) { m_borderWidths = v; }
  void setBorderColor(const wxColour& v) { m_borderColor = v; }
  void setBorderStyle(wxPenStyle v) { m_borderStyle = v; }
  void setContentMargins(const basq::CMargins& v) { m_contentMargins = v; }
  void setClientMargins(const basq::CMargins& v) { m_clientMargins = v; }
  void setFocusMargins(const basq::CMargins& v) { m_focusMargins = v; }
  void setImageTextSpace(int v) { m_imageTextSpace = v; }
  void setDrawFocusRect(bool v) { m_drawFocusRect = v; }
  void setLoadSuccessful(bool v) { m_loadSuccessful = v; }

  // Needs both a type other than none and at least one positive width. A CSS border with all
  // widths 0 therefore counts as no border.
  bool hasBorder() const {
    const basq::CMargins& w = m_borderWidths;
    return m_borderType != BorderNone && (w.getLeft() > 0 || w.getTop() > 0 || w.getRight() > 0 || w.getBottom() > 0);
  }

  CSlickStateSkin& getStateSkin(State state) {
    // An enum variable can hold a number outside its enumerators, and the value is used as an
    // array index below. For a button skin 0 to 2 pass, while 3 throws.
    if (static_cast<int>(state) < 0 || static_cast<int>(state) >= kStateCount)
      throw basq::CInvalidArgError("TSlickSkinBase::getStateSkin",
                                   "Invalid state value: " + basq::toString(static_cast<int>(state)));
    // Returns the stored object itself, so changes made through the reference alter this skin. It
    // must not be used after the skin is gone.
    return m_stateSkins[static_cast<size_t>(state)];
  }

  // False (nothing changed) when the resource manager finds no such file.
  bool loadResource(const basq::TPathImpl<basq::CWindowsPathTraits>& path);

 protected:
  // Forwards to the shared function, whose code does not depend on the template parameter.
  int parseCssBorderWidth(const basq::String& text) const { return skin_detail::parseCssBorderWidth(text); }

 private:
  void readBorder(const basq::String& raw);

  ImagePos m_imagePos = ImagePosLeft;
  double m_contentHorzAlign = 0.5;
  double m_contentVertAlign = 0.5;
  Border m_borderType = BorderFlat;
  basq::CMargins m_borderWidths{1, 1, 1, 1};
  wxColour m_borderColor;
  wxPenStyle m_borderStyle = wxPENSTYLE_SOLID;
  basq::CMargins m_contentMargins{3, 3, 3, 3};
  basq::CMargins m_clientMargins{0, 0, 0, 0};
  basq::CMargins m_focusMargins;
  int m_imageTextSpace = 4;
  bool m_drawFocusRect = true;
  // Stays false until a load has run to its end or a caller sets it.
  bool m_loadSuccessful = false;
  // Indexed by the numeric value of State.
  std::array<CSlickStateSkin, kStateCount> m_stateSkins;
};

template <class Intermediate>
bool TSlickSkinBase<Intermediate>::loadResource(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  basq::P<CResourceManager> manager = CResourceManager::get();
  const auto found = manager->findResource(path);
  // Leaves before any field is touched, which is what makes a false result free of side effects.
  if (found.isEmpty()) return false;
  CWXFileInStream in(found);
  wxFileConfig config(*in.getWXStream(), wxConvAuto());
  for (int s = 0; s < kStateCount; ++s) {
    // The shared "all." keys are applied first so that the keys of the single state can override
    // them. The reverse order would let the general values win.
    m_stateSkins[static_cast<size_t>(s)].loadFromConfig(config, "all.");
    m_stateSkins[static_cast<size_t>(s)].loadFromConfig(config, Intermediate::getStateName(static_cast<State>(s)) + ".");
  }
  wxString text;
  // Read returns false for an absent key, and the present value then stays. The field initialisers
  // thus serve as defaults on a first load.
  if (config.Read("imagePos", &text)) {
    // Lower-cased before comparing, so "Left" and "LEFT" work; an error message shows the
    // lower-cased text too.
    const basq::String v = fromWX(text).toLower();
    if (v == "left")
      m_imagePos = ImagePosLeft;
    else if (v == "top")
      m_imagePos = ImagePosTop;
    else if (v == "right")
      m_imagePos = ImagePosRight;
    else if (v == "bottom")
      m_imagePos = ImagePosBottom;
    else
      skin_detail::throwInvalidValue("imagePos", v);
  }
  CSlickStateSkin::readDouble(config, "contentHorzAlign", m_contentHorzAlign);
  CSlickStateSkin::readDouble(config, "contentVertAlign", m_contentVertAlign);
  if (config.Read("border", &text)) readBorder(fromWX(text));
  const std::pair<const char*, basq::CMargins*> margins[] = {
      {"contentMargins", &m_contentMargins}, {"clientMargins", &m_clientMargins}, {"focusMargins", &m_focusMargins}};
  // All three keys share one format, and each one that is absent leaves its own margins alone.
  for (const auto& [key, field] : margins)
    if (config.Read(key, &text)) *field = basq::CMargins::parseString(fromWX(text));
  // wxFileConfig reads integers as long, so the value goes through a local variable before it is
  // narrowed to int.
  long space = 0;
  if (config.Read("imageTextSpace", &space)) m_imageTextSpace = static_cast<int>(space);
  // Unlike the other keys, an absent focusRect is not neutral: it sets the field to true, even
  // after setDrawFocusRect(false).
  bool focusRect = true;
  if (config.Read("focusRect", &text)) {
    const basq::String v = fromWX(text).toLower();
    if (v == "none")
      focusRect = false;
    else if (v != "simple")
      skin_detail::throwInvalidValue("focusRect", v);
  }
  m_drawFocusRect = focusRect;
  // Set last, so an exception from a bad value leaves the flag as it was.
  m_loadSuccessful = true;
  return true;
}

template <class Intermediate>
void TSlickSkinBase<Intermediate>::readBorder(const basq::String& raw) {
  const basq::String value = raw.toLower();
  // Only the type changes here. Widths, colour and style keep their values, and hasBorder is false
  // because of the type alone.
  if (value == "none" || value == "none;") {
    m_borderType = BorderNone;
    return;
  }
  if (value == "flat" || value == "flat;") {
    // Puts back the same four values a new skin starts with, so nothing remains of an earlier CSS
    // border.
    m_borderType = BorderFlat;
    m_borderWidths = basq::CMargins(1, 1, 1, 1);
    m_borderColor = wxSystemSettings::GetColour(wxSYS_COLOUR_3DDKSHADOW);
    m_borderStyle = wxPENSTYLE_SOLID;
    return;
  }
  // The semicolon is what marks CSS-like text. "border-width: 2px;" is accepted, while the same
  // text without the semicolon throws.
  if (value.isEmpty() || !value.contains(u';')) skin_detail::throwInvalidValue("border", value);
  // Widths and style restart from a solid 1 pixel line, so declarations left out get these values.
  // The colour is not reset and keeps its current value unless border-color sets it.
  m_borderType = BorderCSS;
  m_borderWidths = basq::CMargins(1, 1, 1, 1);
  m_borderStyle = wxPENSTYLE_SOLID;
  // Declarations take effect in the order written. "border-width: 2px; border-style: dashed;"
  // first sets all widths to 2, then the pen style.
  for (const basq::String& piece : value.split(u';')) {
    const basq::String decl = piece.trim();
    const size_t colon = decl.find(u':');
    // Skips the empty piece after the last semicolon, and pieces without a colon.
    if (decl.isEmpty() || colon == basq::String::npos) continue;
    const basq::String name = decl.left(colon).trim(), v = decl.mid(colon + 1).trim();
    if (name == "border-width") {
      // A single word applies to all four sides: "3px" gives 3, 3, 3, 3.
      if (!v.contains(u' ')) {
        const int w = parseCssBorderWidth(v);
        m_borderWidths = basq::CMargins(w, w, w, w);
        continue;
      }
      const std::vector<basq::String> words = v.split(u' ', true);
      if (words.size() > 4) continue;
      int w[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < words.size(); ++i) w[i] = parseCssBorderWidth(words[i].trim());
      m_borderWidths = basq::CMargins(w[0], w[1], w[2], w[3]);
    } else if (name == "border-style") {
      // No line is expressed through zero widths, since the type remains BorderCSS; hasBorder then
      // returns false. A border-width that follows sets the widths again.
      if (v == "none" || v == "hidden") m_borderWidths = basq::CMargins(0, 0, 0, 0);
      if (v == "solid") m_borderStyle = wxPENSTYLE_SOLID;
      if (v == "dotted") m_borderStyle = wxPENSTYLE_DOT;
      if (v == "dashed") m_borderStyle = wxPENSTYLE_SHORT_DASH;
    } else if (name == "border-color") {
      // Only the "#" notation is taken; a colour name leaves the current colour in place.
      if (v.startsWith("#")) m_borderColor = wxColour(toWX(v));
    }
  }
}

class CSlickButtonSkin : public TSlickSkinBase<CSlickButtonIntermediate> {};
class CSlickCheckBoxSkin : public TSlickSkinBase<CSlickCheckBoxIntermediate> {};
class CSlickRadioButtonSkin : public TSlickSkinBase<CSlickRadioButtonIntermediate> {};
class CSlickOverlaySkin : public TSlickSkinBase<CSlickOverlayIntermediate> {};

}  // namespace paneli
