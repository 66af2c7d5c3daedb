#include "paneli/TextStyle.h"

#include <wx/settings.h>

#include <cstdio>
#include <vector>

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"
#include "paneli/WXString.h"

namespace paneli {

CTextStyle::CTextStyle(double heightFactor, bool bold, bool italic, bool underlined, bool antialias,
                       const wxColour& color, double horzAlign, bool wrapText, bool ellipsis, double vertAlign)
    : m_bold(bold),
      m_italic(italic),
      m_underlined(underlined),
      m_antialias(antialias),
      m_wrapText(wrapText),
      m_ellipsis(ellipsis),
      m_heightFactor(heightFactor),
      m_horzAlign(horzAlign),
      m_vertAlign(vertAlign),
      m_color(color) {}

namespace {

void applyFontFamily(CTextStyle& style, const basq::String& value) {
  basq::String face;
  wxFontFamily family = wxFONTFAMILY_SWISS;
  bool generic = false;
  for (const basq::String& raw : value.split(u',')) {
    const basq::String entry = raw.trim();
    if (entry.isEmpty()) continue;
    if (entry.size() >= 3 && entry[0] == u'"' && entry.last() == u'"') {
      if (face.isEmpty()) face = entry.mid(1, entry.size() - 2);
      continue;
    }
    if (generic) continue;
    static const std::pair<const char*, wxFontFamily> kGeneric[] = {{"sans-serif", wxFONTFAMILY_SWISS},
                                                                   {"monospace", wxFONTFAMILY_TELETYPE},
                                                                   {"serif", wxFONTFAMILY_ROMAN},
                                                                   {"cursive", wxFONTFAMILY_SCRIPT},
                                                                   {"fantasy", wxFONTFAMILY_DECORATIVE}};
    const basq::String lower = entry.toLower();
    for (const auto& [name, f] : kGeneric)
      if (lower == name) {
        family = f;
        generic = true;
      }
  }
  if (!face.isEmpty() || generic) style.setFontNameAndFamily(face, family);
}

// Sets flag for the first keyword, clears it for the second; other values
// leave it.
template <class Setter>
void applyKeyword(const basq::String& value, const char* off, const char* on, Setter set) {
  if (value == off) set(false);
  if (value == on) set(true);
}

}  // namespace

basq::P<CTextStyle> CTextStyle::fromCSSString(const basq::String& text) {
  basq::P<CTextStyle> style(new CTextStyle);
  CTextStyle& s = *style;
  for (const basq::String& piece : text.split(u';')) {
    const basq::String decl = piece.trim();
    const size_t colon = decl.find(u':');
    if (decl.isEmpty() || colon == basq::String::npos) continue;
    const basq::String name = decl.left(colon).trim();
    const basq::String value = decl.mid(colon + 1).trim();
    if (name == "font-style") {
      applyKeyword(value, "normal", "italic", [&](bool v) { s.setItalic(v); });
    } else if (name == "font-weight") {
      applyKeyword(value, "normal", "bold", [&](bool v) { s.setBold(v); });
    } else if (name == "text-decoration") {
      applyKeyword(value, "none", "underline", [&](bool v) { s.setUnderlined(v); });
    } else if (name == "font-smoothing") {
      applyKeyword(value, "none", "antialiased", [&](bool v) { s.setAntialias(v); });
    } else if (name == "font-size") {
      if (value.endsWith("%")) s.setHeightFactor(basq::parseSimpleDouble(value.left(value.size() - 1).trim()) / 100.0);
    } else if (name == "text-align") {
      if (value == "left") s.setHorzAlign(0.0);
      if (value == "center") s.setHorzAlign(0.5);
      if (value == "right") s.setHorzAlign(1.0);
    } else if (name == "vertical-align") {
      if (value == "top") s.setVertAlign(0.0);
      if (value == "middle") s.setVertAlign(0.5);
      if (value == "bottom") s.setVertAlign(1.0);
    } else if (name == "color") {
      if (value.startsWith("#")) s.setColor(wxColour(toWX(value)));
    } else if (name == "font-family") {
      applyFontFamily(s, value);
    } else if (name == "word-wrap") {
      s.setWrapText(value == "normal" || value == "break-words");
    } else if (name == "text-overflow") {
      s.setEllipsis(value.contains(basq::String("ellipsis")));
    }
  }
  return style;
}

basq::P<CTextStyle> CTextStyle::clone() const { return basq::P<CTextStyle>(new CTextStyle(*this)); }

wxFont CTextStyle::deriveFont(const wxFont& baseFont) const {
  const int height = m_heightFactor < 0 ? static_cast<int>(-m_heightFactor)
                                        : static_cast<int>(m_heightFactor * baseFont.GetPixelSize().GetHeight() + 0.5);
  int flags = 0;
  if (m_italic) flags |= wxFONTFLAG_ITALIC;
  if (m_bold) flags |= wxFONTFLAG_BOLD;
  if (m_underlined) flags |= wxFONTFLAG_UNDERLINED;
  if (m_antialias) flags |= wxFONTFLAG_ANTIALIASED;
  const bool ownFace = !m_fontName.isEmpty();
  wxFont* made = wxFont::New(wxSize(0, height), ownFace ? m_fontFamily : baseFont.GetFamily(), flags,
                             ownFace ? toWX(m_fontName) : baseFont.GetFaceName(), baseFont.GetEncoding());
  wxFont font = made ? *made : wxFont();
  delete made;
  return m_antialias ? fixFontAntialias(font) : font;
}

wxFont CTextStyle::fixFontAntialias(const wxFont& font) {
  const basq::String desc = fromWX(font.GetNativeFontInfoDesc());
  const std::vector<basq::String> fields = desc.split(u';');
  if (fields.empty() || fields[0] != "0") return font;
  basq::String rebuilt("0");
  for (size_t i = 1; i < fields.size(); ++i) rebuilt += ";" + (i == 12 ? basq::String("4") : fields[i]);
  return wxFont(toWX(rebuilt));
}

basq::String CTextStyle::getFontString() const {
  char factor[64];
  std::snprintf(factor, sizeof factor, "%f", m_heightFactor);
  basq::String key(factor);
  if (m_bold) key += u'b';
  if (m_italic) key += u'i';
  if (m_underlined) key += u'u';
  if (m_antialias) key += u'a';
  return key + ";" + basq::toString(static_cast<int>(m_fontFamily)) + ";" + m_fontName;
}

wxFont CTextStyleFontCache::getFontWithStyle(const CTextStyle& style) {
  const basq::String key = style.getFontString();
  if (const wxFont* f = m_fonts.find(key)) return *f;
  wxFont font = style.deriveFont(m_baseFont);
  m_fonts.set(key, font);
  return font;
}

void CTextStyleFontCache::changeBaseFont(const wxFont& font) {
  m_baseFont = font;
  m_fonts.clear();
}

void CTextStyleFontCache::dispose() {
  m_fonts.clear();
  m_baseFont = wxFont();
}

namespace {
struct CDefaultCacheHolder {
  basq::P<CTextStyleFontCache> cache;
};
basq::CSafeGlobalSlot g_defaultCacheSlot;
}  // namespace

CTextStyleFontCache* CTextStyleFontCache::createDefaultGUIFontCache() {
  return new CTextStyleFontCache(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
}

basq::P<CTextStyleFontCache>& CTextStyleFontCache::getDefaultGUIFontCache() {
  auto* holder = g_defaultCacheSlot.use<CDefaultCacheHolder>(
      [] {
        auto* h = new CDefaultCacheHolder;
        h->cache = createDefaultGUIFontCache();
        return static_cast<void*>(h);
      },
      [](void* p) { delete static_cast<CDefaultCacheHolder*>(p); });
  return holder->cache;
}

void CTextStyleFontCache::disposeGlobalInstance() { getDefaultGUIFontCache()->dispose(); }

}  // namespace paneli
