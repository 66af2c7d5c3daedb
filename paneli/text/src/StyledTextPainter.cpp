#include "paneli/StyledTextPainter.h"

#include <wx/control.h>

#include "paneli/WXString.h"

namespace paneli {

namespace {

basq::String withoutTrailingSpace(const basq::String& s) { return s.trimRight(); }

struct CLaidOutLine {
  const CTextStyle* style;
  wxFont font;
  basq::String text;
  wxSize size;
};

}  // namespace

CLineBasedStyledTextPainter::CLineBasedStyledTextPainter(const basq::TArray<basq::P<CTextStyle>>& lineStyles,
                                                         CTextStyleFontCache* fontCache)
    : m_lineStyles(lineStyles), m_fontCache(fontCache) {
  if (m_lineStyles.isEmpty()) m_lineStyles.add(basq::P<CTextStyle>(new CTextStyle));
}

bool CLineBasedStyledTextPainter::getNextPartOfString(const basq::String& text, const basq::String& delimiters,
                                                      int& pos, basq::String& part) {
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return false;
  size_t end = text.findFirstOf(delimiters, static_cast<size_t>(pos));
  if (end == basq::String::npos) end = text.size();
  part = text.mid(static_cast<size_t>(pos), end - static_cast<size_t>(pos));
  pos = static_cast<int>(end);
  return true;
}

bool CLineBasedStyledTextPainter::getNextLineAndStyle(const basq::String& text, int& pos, int& lineIndex,
                                                      basq::String& line, basq::P<CTextStyle>& style) const {
  if (!getNextPartOfString(text, u"\r\n", pos, line)) return false;
  const size_t n = m_lineStyles.size();
  style = m_lineStyles[static_cast<size_t>(lineIndex) < n ? static_cast<size_t>(lineIndex) : n - 1];
  ++lineIndex;
  const size_t p = static_cast<size_t>(pos);
  if (p < text.size()) {
    if (text[p] == u'\r' && p + 1 < text.size() && text[p + 1] == u'\n')
      pos += 2;
    else
      pos += 1;
  }
  return true;
}

bool CLineBasedStyledTextPainter::getNextWord(const basq::String& text, int& pos, basq::String& word) const {
  if (!getNextPartOfString(text, u"\t -", pos, word)) return false;
  const size_t p = static_cast<size_t>(pos);
  if (p < text.size()) {
    if (text[p] == u'-') word += u'-';
    ++pos;
  }
  return true;
}

wxSize CLineBasedStyledTextPainter::getLineExtent(wxDC& dc, const basq::String& line, const wxFont& font) const {
  wxCoord w = 0, h = 0;
  dc.GetTextExtent(toWX(line), &w, &h, nullptr, nullptr, &font);
  if (h == 0) {
    dc.GetTextExtent("W", &w, &h, nullptr, nullptr, &font);
    return wxSize(0, h);
  }
  return wxSize(w, h);
}

void CLineBasedStyledTextPainter::ellipsisText(wxDC& dc, const basq::String& line, int maxWidth, const wxFont& font,
                                               basq::TArray<basq::String>& out) const {
  out.clear();
  if (maxWidth < 0) {
    out.add(line);
    return;
  }
  if (maxWidth == 0) {
    out.add(basq::String("..."));
    return;
  }
  const wxFont previous = dc.GetFont();
  dc.SetFont(font);
  const basq::String shortened =
      fromWX(wxControl::Ellipsize(toWX(line), dc, wxELLIPSIZE_END, maxWidth, wxELLIPSIZE_FLAGS_DEFAULT));
  if (previous.IsOk()) dc.SetFont(previous);
  if (!shortened.isEmpty()) out.add(shortened);
}

void CLineBasedStyledTextPainter::wrapText(wxDC& dc, const basq::String& line, int maxWidth, const wxFont& font,
                                           basq::TArray<basq::String>& out) const {
  out.clear();
  if (maxWidth < 1) {
    out.add(line);
    return;
  }
  basq::String current;
  int running = 0;
  const int spaceWidth = getLineExtent(dc, " ", font).GetWidth();
  const auto closeLine = [&]() {
    current = withoutTrailingSpace(current);
    if (!current.isEmpty()) out.add(current);
    current.clear();
    running = 0;
  };
  int pos = 0;
  basq::String word;
  while (getNextWord(line, pos, word)) {
    if (word.isEmpty()) continue;
    const int wordWidth = getLineExtent(dc, word, font).GetWidth();
    bool add = false;
    if (running > 0) {
      if (running + wordWidth <= maxWidth)
        add = true;
      else
        closeLine();
    }
    if (!add) {
      if (wordWidth <= maxWidth) {
        add = true;
      } else {
        basq::String piece;
        for (char16_t c : word) {
          basq::String wider = piece;
          wider += c;
          if (getLineExtent(dc, wider, font).GetWidth() > maxWidth) {
            current += piece;
            closeLine();
            piece.clear();
          }
          piece += c;
        }
        if (!piece.isEmpty()) {
          current += piece;
          running = getLineExtent(dc, piece, font).GetWidth();
        }
      }
    }
    if (add) {
      running += wordWidth;
      current += word;
    }
    if (running < 1) continue;
    if (current.endsWith("-") && running <= maxWidth) continue;
    running += spaceWidth;
    if (running >= maxWidth)
      closeLine();
    else
      current += u' ';
  }
  closeLine();
}

void CLineBasedStyledTextPainter::layoutLine(wxDC& dc, const basq::String& line, const CTextStyle& style,
                                             const wxFont& font, int ellipsisWidth, int wrapWidth,
                                             basq::TArray<basq::String>& out) const {
  if (style.getEllipsis()) {
    ellipsisText(dc, line, ellipsisWidth, font, out);
  } else if (style.getWrapText()) {
    wrapText(dc, line, wrapWidth, font, out);
  } else {
    out.clear();
    out.add(line);
  }
}

wxSize CLineBasedStyledTextPainter::getTextSize(wxDC& dc, const basq::String& text, int maxWidth) {
  int width = 0, height = 0;
  int pos = 0, index = 0;
  basq::String line;
  basq::P<CTextStyle> style;
  basq::TArray<basq::String> out;
  while (getNextLineAndStyle(text, pos, index, line, style)) {
    const wxFont font = m_fontCache->getFontWithStyle(*style);
    layoutLine(dc, line, *style, font, maxWidth == -1 ? 0 : maxWidth, maxWidth, out);
    for (const basq::String& o : out) {
      const wxSize size = getLineExtent(dc, o, font);
      width = std::max(width, size.GetWidth());
      height += size.GetHeight();
    }
  }
  return wxSize(width, height);
}

void CLineBasedStyledTextPainter::paintText(wxDC& dc, const wxRect& rect, const basq::String& text) {
  const wxFont previousFont = dc.GetFont();
  const wxColour previousColour = dc.GetTextForeground();
  std::vector<CLaidOutLine> lines;
  int total = 0;
  double vertAlign = 0.0;
  int pos = 0, index = 0;
  basq::String line;
  basq::P<CTextStyle> style;
  basq::TArray<basq::String> out;
  while (getNextLineAndStyle(text, pos, index, line, style)) {
    if (index == 1) vertAlign = style->getVertAlign();
    const wxFont font = m_fontCache->getFontWithStyle(*style);
    layoutLine(dc, line, *style, font, rect.GetWidth() + 1, rect.GetWidth() + 1, out);
    for (const basq::String& o : out) {
      const wxSize size = getLineExtent(dc, o, font);
      lines.push_back({style.get(), font, o, size});
      total += size.GetHeight();
    }
  }
  int top = rect.GetTop() + static_cast<int>((rect.GetHeight() - total) * vertAlign);
  for (const CLaidOutLine& l : lines) {
    const int left = rect.GetLeft() + static_cast<int>((rect.GetWidth() - l.size.GetWidth()) * l.style->getHorzAlign());
    dc.SetFont(l.font);
    const wxColour colour = l.style->getColor();
    dc.SetTextForeground(colour.IsOk() ? colour : previousColour);
    dc.DrawText(toWX(l.text), left, top);
    top += l.size.GetHeight();
  }
  if (previousFont.IsOk()) dc.SetFont(previousFont);
  dc.SetTextForeground(previousColour);
}

}  // namespace paneli
