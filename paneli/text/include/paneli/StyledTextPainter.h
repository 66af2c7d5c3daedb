#pragma once
// Measures and draws a multi-line text whose lines each have a text style:
// the style at a line's index, the last style for every further line.
//
// Lines are split at CR, LF or CR LF (a break at the very end adds no empty
// line). A style with ellipsis shortens its line to the width; a style that
// wraps breaks it at spaces, tabs and after hyphens, and breaks a word that
// is wider than the width by characters. An empty line measures with the
// height of "W". User-interface thread only.

#include <wx/dc.h>

#include "basq/Array.h"
#include "basq/Base.h"
#include "paneli/TextStyle.h"

namespace paneli {

class CLineBasedStyledTextPainter : public basq::CBase {
 public:
  // Styles and cache are shared (kept); an empty array gets one default
  // style. Neither the cache nor a style may be null.
  CLineBasedStyledTextPainter(const basq::TArray<basq::P<CTextStyle>>& lineStyles, CTextStyleFontCache* fontCache);

  // maxWidth -1: no limit for wrapping; an ellipsis line then measures as
  // "...".
  wxSize getTextSize(wxDC& dc, const basq::String& text, int maxWidth);
  // Lines are placed by the first line's vertical alignment and their own
  // horizontal alignment; nothing is clipped. The DC's font and text
  // colour are restored.
  void paintText(wxDC& dc, const wxRect& rect, const basq::String& text);

  const basq::TArray<basq::P<CTextStyle>>& getLineStyles() const { return m_lineStyles; }

 protected:
  bool getNextLineAndStyle(const basq::String& text, int& pos, int& lineIndex, basq::String& line,
                           basq::P<CTextStyle>& style) const;
  static bool getNextPartOfString(const basq::String& text, const basq::String& delimiters, int& pos,
                                  basq::String& part);
  bool getNextWord(const basq::String& text, int& pos, basq::String& word) const;
  wxSize getLineExtent(wxDC& dc, const basq::String& line, const wxFont& font) const;
  void wrapText(wxDC& dc, const basq::String& line, int maxWidth, const wxFont& font,
                basq::TArray<basq::String>& out) const;
  void ellipsisText(wxDC& dc, const basq::String& line, int maxWidth, const wxFont& font,
                    basq::TArray<basq::String>& out) const;

 private:
  // The output lines of one source line in its style.
  void layoutLine(wxDC& dc, const basq::String& line, const CTextStyle& style, const wxFont& font, int ellipsisWidth,
                  int wrapWidth, basq::TArray<basq::String>& out) const;

  basq::TArray<basq::P<CTextStyle>> m_lineStyles;
  basq::P<CTextStyleFontCache> m_fontCache;
};

}  // namespace paneli
