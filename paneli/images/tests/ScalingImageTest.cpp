/*
 * Tests scaling images: how views share and release cached pictures, also across threads, how a
 * composite image lays out its nine parts, and how it loads with its parameter file. The layout
 * tests need no bitmaps: grid paints a picture whose red values tell the parts apart, and runs
 * turns a row or column of the result into a short string to compare. Cases that make bitmaps or
 * read picture files use the UI fixture and its temporary directory.
 */
#include <gtest/gtest.h>

#include <wx/dcmemory.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "basq/Error.h"
#include "paneli/CompositeScalingImage.h"
#include "paneli/TransparentMemoryDC.h"

namespace {

using namespace paneli;
using basq::CMargins;

// Counts the pictures made; exposes the composition for the tables.
class CCountingScaledImage : public CScalingImage {
 public:
  using CScalingImage::CScalingImage;
  // Atomic because the thread test makes pictures from eight workers at once.
  std::atomic<int> made{0};

 protected:
  wxImage createScaledImage(const wxSize& size) override {
    ++made;
    return CScalingImage::createScaledImage(size);
  }
};

// Makes createScaledImage callable from the tests, which can then look at the picture without
// making a view or a bitmap.
class CCompositeProbe : public CCompositeScalingImage {
 public:
  using CCompositeScalingImage::CCompositeScalingImage;
  using CCompositeScalingImage::createScaledImage;
};

TEST(ScalingImageTest, OneScaledPictureLivesPerSizeInUse) {
  basq::P<CCountingScaledImage> image(new CCountingScaledImage(wxImage(10, 10, true)));
  basq::P<IImage> a = image->getScaledVersion(wxSize(20, 5));
  basq::P<IImage> b = image->getScaledVersion(wxSize(20, 5));
  // Every request returns a view object of its own, but views of one size share one picture, so
  // the count of made pictures stays at 1.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(image->made, 1);
  basq::P<IImage> c = image->getScaledVersion(wxSize(20, 6));
  EXPECT_EQ(image->made, 2);
  EXPECT_EQ(image->getCachedSizeCount(), 2u);
  // View b still holds the 20 x 5 picture, so the cache keeps both sizes. Once b goes too, only 20
  // x 6 is left, and the next request for 20 x 5 has to make a third picture.
  a = nullptr;
  EXPECT_EQ(image->getCachedSizeCount(), 2u);
  b = nullptr;
  EXPECT_EQ(image->getCachedSizeCount(), 1u);
  b = image->getScaledVersion(wxSize(20, 5));
  EXPECT_EQ(image->made, 3);
  EXPECT_EQ(b->getSize(), wxSize(20, 5));
  // A view keeps its image alive after the creator let it go.
  CCountingScaledImage* raw = image.get();
  image = nullptr;
  // Reading through raw is valid only because b and c still hold the image; their sizes, 20 x 5
  // and 20 x 6, are the two counted.
  EXPECT_EQ(raw->getCachedSizeCount(), 2u);
  // An invalid wxImage is accepted and reports an empty base size.
  EXPECT_EQ(basq::P<IScalingImage>(new CScalingImage(wxImage()))->getBaseSize(), wxSize(0, 0));
  // Sizes below 1 are cached like any other and make no picture.
  basq::P<CScalingImage> plain(new CScalingImage(wxImage(4, 4)));
  basq::P<IImage> none = plain->getScaledVersion(wxSize(0, 7));
  EXPECT_EQ(plain->getCachedSizeCount(), 1u);
  EXPECT_EQ(none->getSize(), wxSize(0, 7));
}

// Views made and released on many threads at once; no bitmap is ever made,
// as a worker must not make one.
TEST(ScalingImageTest, ViewsComeAndGoOnWorkerThreads) {
  basq::P<CCountingScaledImage> image(new CCountingScaledImage(wxImage(16, 16, true)));
  std::vector<std::thread> workers;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Widths run from 4 to 8, so there are five sizes, and the thread number shifts the start
        // so that threads work on different and on equal sizes at once.
        const wxSize size(4 + (i + t) % 5, 4);
        basq::P<IImage> view = image->getScaledVersion(size);
        if (view->getSize() != size) ok = false;
        // Asks again while the first view lives. Both go at the end of the pass, so a size can
        // leave the cache and be made anew while other threads ask for it.
        basq::P<IImage> again = image->getScaledVersion(size);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(image->getCachedSizeCount(), 0u);
  // Five sizes need at least five pictures; how many more are made depends on how the threads
  // interleave.
  EXPECT_GE(image->made, 5);
}

// A picture of nine one-coloured parts: part i has red 20 * (i + 1).
wxImage grid(int w, int h, const CMargins& m) {
  wxImage image(w, h);
  // Column and row borders of the parts. A 30 x 20 picture with margins 10, 5, 10, 5 gives 0, 10,
  // 20, 30 and 0, 5, 15, 20. Zero margins leave the outer parts empty, so the whole picture is the
  // middle part with red 20 * 5 = 100.
  const int xs[4] = {0, m.getLeft(), w - m.getRight(), w};
  const int ys[4] = {0, m.getTop(), h - m.getBottom(), h};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int y = ys[r]; y < ys[r + 1]; ++y)
        for (int x = xs[c]; x < xs[c + 1]; ++x) image.SetRGB(x, y, 20 * (r * 3 + c + 1), 7, 9);
  return image;
}

// The parts' red values along a row or a column, run-length coded: "20x10 40x80 60x10".
std::string runs(const wxImage& image, bool row, int at) {
  std::string out;
  const int n = row ? image.GetWidth() : image.GetHeight();
  int last = -1, count = 0;
  // Runs one step past the end, where v = -2 matches no pixel and so writes out the last run. At
  // the start the count of 0 keeps the initial -1 from being written.
  for (int i = 0; i <= n; ++i) {
    int v = -2;
    if (i < n) {
      const int x = row ? i : at, y = row ? at : i;
      // Fully transparent pixels read as 0, which cannot be mistaken for a part, as the lowest red
      // value in grid is 20.
      v = image.HasAlpha() && image.GetAlpha(x, y) == 0 ? 0 : image.GetRed(x, y);
    }
    if (v == last) {
      ++count;
      continue;
    }
    if (count) out += (out.empty() ? "" : " ") + std::to_string(last) + "x" + std::to_string(count);
    last = v;
    count = 1;
  }
  return out;
}

TEST(ScalingImageTest, CompositeLaysOutNineParts) {
  const CMargins m(10, 5, 10, 5);
  const wxImage picture = grid(30, 20, m);
  // With FocusCenter the margins keep their size and the middle takes the rest: 100 x 40 leaves
  // 100 - 20 = 80 columns and 40 - 10 = 30 rows. With FocusMargins the middle stays 10 x 10 and
  // the margins share the rest: (100 - 10) / 2 = 45 columns and (40 - 10) / 2 = 15 rows on either
  // side. The mixed values apply one rule per direction.
  const struct {
    CCompositeScalingImage::ScaleFocus focus;
    wxSize size;
    const char* row;     // along the middle row
    const char* column;  // along the middle column
  } cases[] = {
      {CCompositeScalingImage::FocusCenter, {100, 40}, "80x10 100x80 120x10", "40x5 100x30 160x5"},
      {CCompositeScalingImage::FocusMargins, {100, 40}, "80x45 100x10 120x45", "40x15 100x10 160x15"},
      {CCompositeScalingImage::FocusHorzCenterVertMargins, {100, 40}, "80x10 100x80 120x10", "40x15 100x10 160x15"},
      {CCompositeScalingImage::FocusHorzMarginsVertCenter, {100, 40}, "80x45 100x10 120x45", "40x5 100x30 160x5"},
      {CCompositeScalingImage::FocusCenter, {30, 20}, "80x10 100x10 120x10", "40x5 100x10 160x5"},
      // Narrower than both margins: the right column covers the left one.
      {CCompositeScalingImage::FocusCenter, {15, 20}, "80x5 120x10", "60x5 120x10 180x5"},
      // Narrower than the middle part: it stands at 0 at its own width.
      {CCompositeScalingImage::FocusMargins, {6, 20}, "100x6", "40x5 100x10 160x5"},
  };
  for (const auto& c : cases) {
    basq::P<CCompositeProbe> image(new CCompositeProbe(picture, m, c.focus));
    const wxImage out = image->createScaledImage(c.size);
    ASSERT_TRUE(out.IsOk());
    EXPECT_EQ(runs(out, true, out.GetHeight() / 2), c.row) << c.focus << " " << c.size.x;
    // At width 15 the column read is x = 7, which already lies in the right part starting at x =
    // 5; that is why 60, 120 and 180 are expected there.
    EXPECT_EQ(runs(out, false, out.GetWidth() / 2), c.column) << c.focus << " " << c.size.x;
  }
  basq::P<CCompositeProbe> image(new CCompositeProbe(picture, m, CCompositeScalingImage::FocusCenter));
  // An opaque picture whose parts cover the whole target needs no alpha channel.
  EXPECT_FALSE(image->getNeedsAlpha());
  EXPECT_FALSE(image->createScaledImage(wxSize(0, 10)).IsOk());
  EXPECT_FALSE(image->createScaledImage(wxSize(10, -1)).IsOk());
}

TEST(ScalingImageTest, CompositeClampsMarginsAndKeepsTransparency) {
  const wxImage picture = grid(30, 20, CMargins(0, 0, 0, 0));
  // Left and top are limited first, to the picture's size, and the opposite side gets at most what
  // remains. At width 30, 25 and 10 become 25 and 5, while 40 and 5 become 30 and 0.
  const struct {
    CMargins given, clamped;
  } clamps[] = {
      {{25, 0, 10, 0}, {25, 0, 5, 0}},
      {{40, 0, 5, 0}, {30, 0, 0, 0}},
      {{0, 15, 0, 10}, {0, 15, 0, 5}},
      {{0, 25, 0, 3}, {0, 20, 0, 0}},
  };
  for (const auto& c : clamps)
    EXPECT_EQ(basq::P<CCompositeProbe>(new CCompositeProbe(picture, c.given, CCompositeScalingImage::FocusCenter))
                  ->getSliceMargins(),
              c.clamped);
  // Margins stretch but there are none: the bands beside the middle stay
  // transparent.
  basq::P<CCompositeProbe> bare(new CCompositeProbe(picture, CMargins(), CCompositeScalingImage::FocusMargins));
  EXPECT_TRUE(bare->getNeedsAlpha());
  const wxImage out = bare->createScaledImage(wxSize(50, 20));
  // The middle keeps its 30 columns, and the remaining 20 split into 10 transparent ones on either
  // side.
  EXPECT_EQ(runs(out, true, 10), "0x10 100x30 0x10");
  // A mask colour becomes transparent in every part.
  wxImage masked = grid(30, 20, CMargins(10, 5, 10, 5));
  masked.SetMaskColour(100, 7, 9);  // the middle part's colour
  basq::P<CCompositeProbe> frame(new CCompositeProbe(masked, CMargins(10, 5, 10, 5), CCompositeScalingImage::FocusCenter));
  EXPECT_TRUE(frame->getNeedsAlpha());
  // The masked middle is stretched to 40 - 20 = 20 columns and stays transparent, between margins
  // that keep their 10.
  EXPECT_EQ(runs(frame->createScaledImage(wxSize(40, 20)), true, 10), "80x10 0x20 120x10");
}

class UIScalingImageTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // A skip in the base SetUp only leaves that function, so the rest has to be left here as well.
    if (IsSkipped()) return;
    // A static initialiser, so the handlers that PNG files need are added once per process and not
    // once per test.
    static const bool handlers = (wxInitAllImageHandlers(), true);
    (void)handlers;
  }
  using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  // Puts a drive in front of the temporary file's name, to give the Windows path traits a path
  // with a drive.
  CPath path(const std::string& name) { return CPath(basq::String("C:" + m_dir.file(name)), true); }
  void save(const wxImage& image, const std::string& name) { ASSERT_TRUE(image.SaveFile(m_dir.file(name), wxBITMAP_TYPE_PNG)); }
  void write(const std::string& name, const std::string& text) { paneli_test::writeFile(m_dir.file(name), text); }
  paneli_test::TempDir m_dir;
};

TEST_F(UIScalingImageTest, LoadsPicturesWithTheirParameters) {
  EXPECT_EQ(CCompositeScalingImage::getParamsFilePath(path("frame.png")).getName(), "frame_params.ini");
  // In these cases the scale suffix and everything from the first dot on are dropped before the
  // ending is added, except that a leading dot belongs to the name.
  EXPECT_EQ(CCompositeScalingImage::getParamsFilePath(path("frame@1_5.png")).getName(), "frame_params.ini");
  EXPECT_EQ(CCompositeScalingImage::getParamsFilePath(path(".hidden.png")).getName(), ".hidden_params.ini");
  EXPECT_EQ(CCompositeScalingImage::getParamsFilePath(path("a.b.png")).getName(), "a_params.ini");

  save(grid(101, 20, CMargins()), "wide.png");
  write("wide_params.ini", "scaleMargins=10\n");
  // The picture is sized by the last argument over the one before it: 101 x 20 at 1.0 / 2.0 gives
  // 51 x 10, with 50.5 rounded up. The margins follow the last argument alone, so the single value
  // 10 stays 10 on each side until the bottom is clamped.
  auto half = CCompositeScalingImage::load(path("wide.png"), 2.0, 1.0);
  EXPECT_EQ(half->getBaseSize(), wxSize(51, 10));
  EXPECT_EQ(half->getSliceMargins(), CMargins(10, 10, 10, 0));  // bottom clamped to the 10 rows
  save(grid(20, 20, CMargins()), "small.png");
  write("small_params.ini", "scaleMargins=4,2,4,2\nscaleFocus=horzMarginsVertCenter\n");
  // Here 1.5 / 1.0 turns 20 x 20 into 30 x 30, and the margins 4 and 2 into 6 and 3.
  auto larger = CCompositeScalingImage::load(path("small.png"), 1.0, 1.5);
  EXPECT_EQ(larger->getBaseSize(), wxSize(30, 30));
  EXPECT_EQ(larger->getSliceMargins(), CMargins(6, 3, 6, 3));
  EXPECT_EQ(larger->getScaleFocus(), CCompositeScalingImage::FocusHorzMarginsVertCenter);
  save(grid(20, 20, CMargins()), "plain.png");
  // There is no parameter file for this picture: that is no error, and the defaults are no margins
  // and FocusCenter.
  auto plain = CCompositeScalingImage::load(path("plain.png"), 1.0, 1.0);
  EXPECT_EQ(plain->getSliceMargins(), CMargins());
  EXPECT_EQ(plain->getScaleFocus(), CCompositeScalingImage::FocusCenter);

  write("small_params.ini", "scaleFocus=Margins\n");
  try {
    CCompositeScalingImage::load(path("small.png"), 1.0, 1.0);
    // Reached only if load did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    // The message names the parameter file, not the picture that was asked for.
    EXPECT_EQ(e.getMessage(), "Invalid value for scaleFocus in '" + path("small_params.ini").getString() + "'.");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getDomain().isEmpty());
  }
  write("broken.png", "no picture");
  try {
    CCompositeScalingImage::load(path("broken.png"), 1.0, 1.0);
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Error loading composite scaling image: " + path("broken.png").getString());
  }
  EXPECT_THROW(CCompositeScalingImage::load(path("missing.png"), 1.0, 1.0), basq::CError);
}

TEST_F(UIScalingImageTest, ViewsPaintTheirBitmaps) {
  basq::P<CCountingScaledImage> image(new CCountingScaledImage(grid(10, 10, CMargins())));
  basq::P<IImage> a = image->getScaledVersion(wxSize(8, 8)), b = image->getScaledVersion(wxSize(8, 8));
  // Views of one size share the bitmap as well as the picture.
  EXPECT_TRUE(a->getBitmap().IsSameAs(b->getBitmap()));
  wxBitmap target(10, 10, 24);
  {
    wxMemoryDC dc(target);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    a->paint(dc, wxPoint(1, 1));
  }
  // Read after the block has destroyed the DC, which ends the bitmap's selection.
  const wxImage out = target.ConvertToImage();
  EXPECT_EQ(out.GetRed(0, 0), 0);
  EXPECT_EQ(out.GetRed(1, 1), 100);
  // The 8 x 8 view painted at (1, 1) covers pixels 1 to 8, so (0, 0) and (9, 9) stay black.
  // Without margins the grid is one colour, so scaling cannot change its red of 100.
  EXPECT_EQ(out.GetRed(8, 8), 100);
  EXPECT_EQ(out.GetRed(9, 9), 0);
  // A composite answers a size below 1 with a view that paints nothing.
  auto composite = CCompositeScalingImage::create(grid(10, 10, CMargins()), CMargins(), CCompositeScalingImage::FocusCenter);
  basq::P<IImage> empty = composite->getScaledVersion(wxSize(0, 5));
  EXPECT_FALSE(empty->getBitmap().IsOk());
  wxMemoryDC dc(target);
  // Passes if the call returns normally; the view has no valid bitmap to draw.
  empty->paint(dc, wxPoint(0, 0));
}

TEST_F(UIScalingImageTest, TransparentMemoryDCStartsClear) {
  CTransparentMemoryDC dc(4, 3);
  // Nothing has been drawn yet, so this reads the bitmap just as the constructor made it.
  const wxImage image = dc.getBitmap().ConvertToImage();
  ASSERT_EQ(image.GetSize(), wxSize(4, 3));
  ASSERT_TRUE(image.HasAlpha());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(image.GetAlpha(x, y), 0);
}

}  // namespace
