#pragma once
// How one line of a label is drawn, and the fonts derived for styles.
//
// A style holds no font: it derives one from a base font on demand, and a
// font cache keeps the derived fonts per base font, keyed by the parts of
// the style that affect the font (getFontString). User-interface thread
// only.
//
// CSS-like text (fromCSSString): "name: value" declarations separated by
// ";", names and keywords compared case-sensitively, later declarations
// win, unknown ones are skipped. Properties: font-style (normal, italic),
// font-weight (normal, bold), text-decoration (none, underline),
// font-smoothing (none, antialiased), font-size ("150%": a factor of the
// base font's height), text-align (left, center, right), vertical-align
// (top, middle, bottom), color ("#rrggbb"), font-family (a list: the first
// double-quoted face name and the first generic family among sans-serif,
// monospace, serif, cursive, fantasy), word-wrap (normal or break-words
// wrap), text-overflow (ellipsis anywhere in the value).

#include <wx/colour.h>
#include <wx/font.h>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"

namespace paneli {

class CTextStyle : public basq::CBase {
 public:
  // heightFactor >= 0 scales the base font's pixel height; a negative value
  // is an absolute pixel height. Alignments are fractions of the free space
  // (0 left/top, 0.5 centre, 1 right/bottom). An invalid colour draws in the
  // device context's current text colour.
  explicit CTextStyle(double heightFactor = 1.0, bool bold = false, bool italic = false, bool underlined = false,
                      bool antialias = false, const wxColour& color = wxNullColour, double horzAlign = 0.0,
                      bool wrapText = false, bool ellipsis = false, double vertAlign = 0.0);
  CTextStyle(const CTextStyle& o) = default;
  CTextStyle& operator=(const CTextStyle& o) = default;

  // Never null; a "font-size" that is no number throws basq::CParseError.
  static basq::P<CTextStyle> fromCSSString(const basq::String& text);
  basq::P<CTextStyle> clone() const;

  wxFont deriveFont(const wxFont& baseFont) const;
  // Forces anti-aliased quality in a Windows font description (version
  // "0"); any other description is returned unchanged.
  static wxFont fixFontAntialias(const wxFont& font);
  // Height factor ("%f"), flags "biua", ";" family ";" face name.
  basq::String getFontString() const;

  bool getBold() const { return m_bold; }
  void setBold(bool v) { m_bold = v; }
  bool getItalic() const { return m_italic; }
  void setItalic(bool v) { m_italic = v; }
  bool getUnderlined() const { return m_underlined; }
  void setUnderlined(bool v) { m_underlined = v; }
  bool getAntialias() const { return m_antialias; }
  void setAntialias(bool v) { m_antialias = v; }
  bool getWrapText() const { return m_wrapText; }
  void setWrapText(bool v) { m_wrapText = v; }
  // Takes precedence over wrapping.
  bool getEllipsis() const { return m_ellipsis; }
  void setEllipsis(bool v) { m_ellipsis = v; }
  double getHeightFactor() const { return m_heightFactor; }
  void setHeightFactor(double v) { m_heightFactor = v; }
  double getHorzAlign() const { return m_horzAlign; }
  void setHorzAlign(double v) { m_horzAlign = v; }
  double getVertAlign() const { return m_vertAlign; }
  void setVertAlign(double v) { m_vertAlign = v; }
  wxColour getColor() const { return m_color; }
  void setColor(const wxColour& c) { m_color = c; }
  // An empty face name keeps the base font's face and family.
  const basq::String& getFontName() const { return m_fontName; }
  wxFontFamily getFontFamily() const { return m_fontFamily; }
  void setFontNameAndFamily(const basq::String& name, wxFontFamily family) {
    m_fontName = name;
    m_fontFamily = family;
  }

 private:
  bool m_bold;
  bool m_italic;
  bool m_underlined;
  bool m_antialias;
  bool m_wrapText;
  bool m_ellipsis;
  double m_heightFactor;
  double m_horzAlign;
  double m_vertAlign;
  wxColour m_color;
  basq::String m_fontName;
  wxFontFamily m_fontFamily = wxFONTFAMILY_DEFAULT;
};

// Fonts derived from one base font, one per font key; no limit, no
// eviction until the base font changes.
class CTextStyleFontCache : public basq::CBase {
 public:
  explicit CTextStyleFontCache(const wxFont& baseFont) : m_baseFont(baseFont) {}
  CTextStyleFontCache(const CTextStyleFontCache& o) : CBase(), m_baseFont(o.m_baseFont), m_fonts(o.m_fonts) {}
  CTextStyleFontCache& operator=(const CTextStyleFontCache& o) {
    m_baseFont = o.m_baseFont;
    m_fonts = o.m_fonts;
    return *this;
  }

  wxFont getFontWithStyle(const CTextStyle& style);
  void changeBaseFont(const wxFont& font);
  // Empties the cache and drops the base font.
  void dispose();
  const wxFont& getBaseFont() const { return m_baseFont; }
  size_t getFontCount() const { return m_fonts.size(); }

  // The process-wide cache on the system's default GUI font.
  static basq::P<CTextStyleFontCache>& getDefaultGUIFontCache();

 protected:
  static CTextStyleFontCache* createDefaultGUIFontCache();
  // Empties the process-wide cache; the instance stays.
  static void disposeGlobalInstance();

 private:
  wxFont m_baseFont;
  basq::TMap<basq::String, wxFont> m_fonts;
};

}  // namespace paneli
