#include <gtest/gtest.h>

#include <wx/dcmemory.h>

#include <algorithm>
#include <memory>

#include "TestSupport.h"
#include "paneli/StyledTextPainter.h"
#include "paneli/TextStyle.h"

namespace {

using paneli::CTextStyle;
using paneli::CTextStyleFontCache;

// What a style text gives, as one line per field.
std::string describe(const CTextStyle& s) {
  char buf[400];
  const wxColour c = s.getColor();
  std::snprintf(buf, sizeof buf, "b%d i%d u%d a%d w%d e%d h%.2f ha%.1f va%.1f c%s f'%s' fam%d", s.getBold(),
                s.getItalic(), s.getUnderlined(), s.getAntialias(), s.getWrapText(), s.getEllipsis(),
                s.getHeightFactor(), s.getHorzAlign(), s.getVertAlign(),
                c.IsOk() ? c.GetAsString(wxC2S_HTML_SYNTAX).ToStdString().c_str() : "-",
                s.getFontName().toUTF8().c_str(), static_cast<int>(s.getFontFamily()));
  return buf;
}

TEST(TextStyleTest, ReadsCSSText) {
  const std::string plain = describe(CTextStyle());
  EXPECT_EQ(plain, "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'' fam70");
  const struct {
    const char* css;
    const char* expected;  // null: the default style
  } cases[] = {
      {"", nullptr},
      {" ; ;; ", nullptr},
      {"font-weight: bold; font-weight: normal", nullptr},
      {"Font-Weight: bold; font-weight: BOLD", nullptr},
      {"font-size: 12px", nullptr},
      {"color: red", nullptr},
      {"font-family: Arial, Verdana", nullptr},
      {"font-family: 'Arial'", nullptr},
      {"font-family: \"\"", nullptr},
      {"no colon here; text-align", nullptr},
      {"font-weight:bold;font-style:italic;text-decoration:underline;font-smoothing:antialiased",
       "b1 i1 u1 a1 w0 e0 h1.00 ha0.0 va0.0 c- f'' fam70"},
      {"font-size: 80 %", "b0 i0 u0 a0 w0 e0 h0.80 ha0.0 va0.0 c- f'' fam70"},
      {"font-size: 150%; text-align: center; vertical-align: bottom",
       "b0 i0 u0 a0 w0 e0 h1.50 ha0.5 va1.0 c- f'' fam70"},
      {"text-align: right; vertical-align: middle", "b0 i0 u0 a0 w0 e0 h1.00 ha1.0 va0.5 c- f'' fam70"},
      {"color: #00FF00", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c#00FF00 f'' fam70"},
      {"color: #00FF00; color: #nothing", nullptr},
      {"word-wrap: normal", "b0 i0 u0 a0 w1 e0 h1.00 ha0.0 va0.0 c- f'' fam70"},
      {"word-wrap: break-words", "b0 i0 u0 a0 w1 e0 h1.00 ha0.0 va0.0 c- f'' fam70"},
      {"word-wrap: normal; word-wrap: break-word", nullptr},
      {"word-wrap: normal; word-wrap: nowrap", nullptr},
      {"text-overflow: clip ellipsis", "b0 i0 u0 a0 w0 e1 h1.00 ha0.0 va0.0 c- f'' fam70"},
      {"text-overflow: ellipsis; text-overflow: clip", nullptr},
      {"font-family: monospace", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'' fam76"},
      {"font-family: \"DejaVu Serif\", serif", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'DejaVu Serif' fam72"},
      {"font-family: \"One\", \"Two\", Fantasy", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'One' fam71"},
      {"font-family: \"Mono Face\"", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'Mono Face' fam74"},
      {"font-family: cursive, serif", "b0 i0 u0 a0 w0 e0 h1.00 ha0.0 va0.0 c- f'' fam73"},
      {"color: #0000ff: extra", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(*CTextStyle::fromCSSString(c.css)), c.expected ? c.expected : plain) << c.css;
  EXPECT_THROW(CTextStyle::fromCSSString("font-size: big%"), basq::CParseError);
}

TEST(TextStyleTest, FontKeyHoldsOnlyWhatMakesTheFont) {
  EXPECT_EQ(CTextStyle().getFontString(), "1.000000;70;");
  CTextStyle s(1.5, true, true, true, true);
  s.setFontNameAndFamily("DejaVu Sans", wxFONTFAMILY_SWISS);
  EXPECT_EQ(s.getFontString(), "1.500000biua;74;DejaVu Sans");
  CTextStyle other(1.0, false, false, false, false, *wxRED, 1.0, true, true, 1.0);
  EXPECT_EQ(other.getFontString(), CTextStyle().getFontString());
  const auto copy = s.clone();
  EXPECT_EQ(describe(*copy), describe(s));
}

class UITextStyleTest : public paneli_test::UIFixture {};

TEST_F(UITextStyleTest, DerivesFontsFromTheBaseFont) {
  const wxFont base(wxFontInfo(wxSize(0, 15)).FaceName("DejaVu Sans"));
  // GTK keeps font sizes in points, so a font is compared with one asked
  // for by the expected pixel height.
  const auto sameHeight = [&](const wxFont& font, int pixels) {
    return font.GetPixelSize() == wxFont(wxFontInfo(wxSize(0, pixels)).FaceName("DejaVu Sans")).GetPixelSize();
  };
  const struct {
    double factor;
    int height;
  } heights[] = {{1.0, 15}, {1.5, 23}, {-14, 14}, {0.5, 8}};
  for (const auto& h : heights) EXPECT_TRUE(sameHeight(CTextStyle(h.factor).deriveFont(base), h.height)) << h.factor;
  wxFont bold = CTextStyle(1.0, true, true, true).deriveFont(base);
  EXPECT_EQ(bold.GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(bold.GetStyle(), wxFONTSTYLE_ITALIC);
  EXPECT_TRUE(bold.GetUnderlined());
  EXPECT_EQ(bold.GetFaceName(), "DejaVu Sans");
  // A family without a face keeps the base font's face.
  EXPECT_EQ(CTextStyle::fromCSSString("font-family: monospace")->deriveFont(base).GetFaceName(), "DejaVu Sans");
  EXPECT_EQ(CTextStyle::fromCSSString("font-family: \"DejaVu Serif\", serif")->deriveFont(base).GetFaceName(),
            "DejaVu Serif");
  // A description in another format than the Windows one stays as it is.
  EXPECT_TRUE(CTextStyle::fixFontAntialias(base) == base);

  basq::P<CTextStyleFontCache> cache(new CTextStyleFontCache(base));
  CTextStyle red(1.0, false, false, false, false, *wxRED, 0.5, true, true, 1.0);
  const wxFont first = cache->getFontWithStyle(CTextStyle());
  EXPECT_TRUE(cache->getFontWithStyle(red).IsSameAs(first));
  EXPECT_EQ(cache->getFontCount(), 1u);
  cache->getFontWithStyle(CTextStyle(1.0, true));
  EXPECT_EQ(cache->getFontCount(), 2u);
  cache->changeBaseFont(wxFont(wxFontInfo(wxSize(0, 20)).FaceName("DejaVu Sans")));
  EXPECT_EQ(cache->getFontCount(), 0u);
  EXPECT_TRUE(sameHeight(cache->getFontWithStyle(CTextStyle()), 20));
  cache->dispose();
  EXPECT_FALSE(cache->getBaseFont().IsOk());
  EXPECT_TRUE(paneli::CTextStyleFontCache::getDefaultGUIFontCache()->getBaseFont().IsOk());
}

// The painter's protected steps, for the tables below.
class CPainterProbe : public paneli::CLineBasedStyledTextPainter {
 public:
  using CLineBasedStyledTextPainter::CLineBasedStyledTextPainter;
  using CLineBasedStyledTextPainter::ellipsisText;
  using CLineBasedStyledTextPainter::getLineExtent;
  using CLineBasedStyledTextPainter::getNextLineAndStyle;
  using CLineBasedStyledTextPainter::getNextWord;
  using CLineBasedStyledTextPainter::wrapText;
};

std::string joined(const basq::TArray<basq::String>& lines) {
  std::string out;
  for (const auto& l : lines) out += "[" + l.toUTF8() + "]";
  return out;
}

TEST(StyledTextPainterTest, SplitsLinesAndWords) {
  basq::TArray<basq::P<CTextStyle>> styles{new CTextStyle(1.0), new CTextStyle(2.0), new CTextStyle(3.0)};
  CPainterProbe painter(styles, nullptr);
  const struct {
    const char* text;
    const char* lines;  // each line with its style's factor
  } cases[] = {
      {"", ""},
      {"a", "[a:1]"},
      {"a\n", "[a:1]"},
      {"\n", "[:1]"},
      {"\na", "[:1][a:2]"},
      {"a\r\nb", "[a:1][b:2]"},
      {"a\n\rb", "[a:1][:2][b:3]"},
      {"1\n2\n3\n4\n5", "[1:1][2:2][3:3][4:3][5:3]"},
      {"a\rb\n\nc", "[a:1][b:2][:3][c:3]"},
  };
  for (const auto& c : cases) {
    std::string got;
    int pos = 0, index = 0;
    basq::String line;
    basq::P<CTextStyle> style;
    while (painter.getNextLineAndStyle(c.text, pos, index, line, style))
      got += "[" + line.toUTF8() + ":" + std::to_string(static_cast<int>(style->getHeightFactor())) + "]";
    EXPECT_EQ(got, c.lines) << c.text;
  }
  std::string words;
  int pos = 0;
  basq::String word;
  while (painter.getNextWord("well-known  a\tb-", pos, word)) words += "[" + word.toUTF8() + "]";
  EXPECT_EQ(words, "[well-][known][][a][b-]");
  // An empty array still gives every line a style.
  CPainterProbe bare(basq::TArray<basq::P<CTextStyle>>(), nullptr);
  EXPECT_EQ(bare.getLineStyles().size(), 1u);
}

class UIStyledTextPainterTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    if (IsSkipped()) return;
    m_bitmap = wxBitmap(400, 200, 24);
    m_dcHolder = std::make_unique<wxMemoryDC>(m_bitmap);
    m_font = wxFont(wxFontInfo(wxSize(0, 14)).FaceName("DejaVu Sans"));
    dc().SetFont(m_font);
    m_cache = new CTextStyleFontCache(m_font);
  }
  wxMemoryDC& dc() { return *m_dcHolder; }
  int width(const char* text) { return dc().GetTextExtent(text).GetWidth(); }

  wxBitmap m_bitmap;
  std::unique_ptr<wxMemoryDC> m_dcHolder;  // made only with a display
  wxFont m_font;
  basq::P<CTextStyleFontCache> m_cache;
};

TEST_F(UIStyledTextPainterTest, WrapsAndShortensLines) {
  CPainterProbe painter({}, m_cache.get());
  basq::TArray<basq::String> out;
  const auto wrap = [&](const char* text, int w) {
    painter.wrapText(dc(), text, w, m_font, out);
    return joined(out);
  };
  EXPECT_EQ(wrap("one two three", 0), "[one two three]");
  EXPECT_EQ(wrap("one two three", -5), "[one two three]");
  EXPECT_EQ(wrap("one two three", 1000), "[one two three]");
  EXPECT_EQ(wrap("  one \t  two", 1000), "[one two]");
  EXPECT_EQ(wrap("one two three", width("one two") + 1), "[one two][three]");
  // A hyphen stays at the end of its line; no space follows it.
  EXPECT_EQ(wrap("well-known", 1000), "[well-known]");
  ASSERT_GT(width("known"), width("well-"));
  EXPECT_EQ(wrap("well-known", width("known") + 1), "[well-][known]");
  // A word wider than the width is broken by characters.
  const std::string broken = wrap("abcdefghij", width("abcd"));
  EXPECT_EQ(broken, "[abcd][efgh][ij]");
  EXPECT_EQ(wrap("WWW", 1), "[W][W][W]");
  EXPECT_EQ(wrap("", 50), "");

  const auto ellipsis = [&](const char* text, int w) {
    painter.ellipsisText(dc(), text, w, m_font, out);
    return joined(out);
  };
  EXPECT_EQ(ellipsis("a long text", -1), "[a long text]");
  EXPECT_EQ(ellipsis("a long text", 0), "[...]");
  EXPECT_EQ(ellipsis("a long text", 1000), "[a long text]");
  const std::string shortened = ellipsis("a long text that does not fit", width("a long te"));
  EXPECT_TRUE(shortened.size() > 5 && shortened.substr(shortened.size() - 4) == "...]") << shortened;
  EXPECT_EQ(ellipsis("", 50), "");
  EXPECT_EQ(painter.getLineExtent(dc(), "", m_font), wxSize(0, dc().GetTextExtent("W").GetHeight()));
}

TEST_F(UIStyledTextPainterTest, MeasuresAndPaintsStyledLines) {
  const int lineHeight = dc().GetTextExtent("W").GetHeight();
  basq::P<CTextStyle> plain(new CTextStyle), wrapping(CTextStyle::fromCSSString("word-wrap: normal")),
      shortening(CTextStyle::fromCSSString("text-overflow: ellipsis"));
  paneli::CLineBasedStyledTextPainter painter({plain, wrapping, shortening}, m_cache.get());
  EXPECT_EQ(painter.getTextSize(dc(), "", -1), wxSize(0, 0));
  EXPECT_EQ(painter.getTextSize(dc(), "\n", -1), wxSize(0, lineHeight));
  // -1: the wrapping line stays whole, the ellipsis line measures as "...".
  EXPECT_EQ(painter.getTextSize(dc(), "ab\nccc ccc\nlong", -1),
            wxSize(width("ccc ccc"), 3 * lineHeight));
  EXPECT_EQ(painter.getTextSize(dc(), "x\nccc ccc\nab", width("ccc") + 1),
            wxSize(std::max({width("x"), width("ccc"), width("ab")}), 4 * lineHeight));
  // Empty wrapping or shortened lines add nothing.
  EXPECT_EQ(painter.getTextSize(dc(), "a\n\n", 100), wxSize(width("a"), lineHeight));

  // Painting keeps the DC's font and colour and draws a style without a
  // colour in the DC's colour.
  basq::P<CTextStyle> red(CTextStyle::fromCSSString("color: #ff0000; text-align: right"));
  paneli::CLineBasedStyledTextPainter twoColours({red, plain}, m_cache.get());
  dc().SetBackground(*wxWHITE_BRUSH);
  dc().Clear();
  dc().SetTextForeground(wxColour(0, 0, 255));
  twoColours.paintText(dc(), wxRect(0, 0, 200, 100), "WWW\nWWW");
  EXPECT_EQ(dc().GetTextForeground(), wxColour(0, 0, 255));
  EXPECT_TRUE(dc().GetFont() == m_font);
  const int www = width("WWW");
  dc().SelectObject(wxNullBitmap);
  const wxImage image = m_bitmap.ConvertToImage();
  bool redRight = false, blueLeft = false, redLeft = false;
  for (int y = 0; y < 2 * lineHeight; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool isRed = image.GetRed(x, y) > 200 && image.GetBlue(x, y) < 60 && image.GetGreen(x, y) < 60;
      const bool isBlue = image.GetBlue(x, y) > 200 && image.GetRed(x, y) < 60 && image.GetGreen(x, y) < 60;
      if (isRed && y < lineHeight && x >= 200 - www) redRight = true;
      if (isRed && x < 100) redLeft = true;
      if (isBlue && y >= lineHeight && x < www) blueLeft = true;
    }
  EXPECT_TRUE(redRight);
  EXPECT_FALSE(redLeft);
  EXPECT_TRUE(blueLeft);
}

}  // namespace
