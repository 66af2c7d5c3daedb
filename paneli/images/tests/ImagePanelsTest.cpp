// The image panels and drag images on a virtual display; pictures are
// read back pixel by pixel from memory DCs.

#include <gtest/gtest.h>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/statbmp.h>

#include "TestSupport.h"
#include "basq/Error.h"
#include "paneli/DragImage.h"
#include "paneli/ImagePanels.h"
#include "paneli/ScreenFacts.h"
#include "paneli/TransparentMemoryDC.h"

namespace {

using namespace paneli;

wxImage solid(int w, int h, const wxColour& c) {
  wxImage image(w, h);
  image.SetRGB(wxRect(0, 0, w, h), c.Red(), c.Green(), c.Blue());
  return image;
}

// What a paint call leaves in a picture that starts black.
template <class Paint>
wxImage painted(const wxSize& size, Paint paint) {
  wxBitmap target(size, 24);
  {
    wxMemoryDC dc(target);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    paint(dc);
  }
  return target.ConvertToImage();
}

// As "#RRGGBB", which the failure messages show.
std::string at(const wxImage& image, int x, int y) {
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)).GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}
const std::string kWhite = "#FFFFFF", kBlack = "#000000", kRed = "#FF0000", kGreen = "#00FF00", kBlue = "#0000FF";

// Counts the views asked for.
class CCountingImage : public basq::CBase, public virtual IScalingImage {
 public:
  explicit CCountingImage(const wxColour& c) : m_image(new CScalingImage(solid(4, 4, c))) {}
  wxSize getBaseSize() override { return m_image->getBaseSize(); }
  basq::P<IImage> getScaledVersion(const wxSize& size) override {
    ++requests;
    return m_image->getScaledVersion(size);
  }
  int requests = 0;

 private:
  basq::P<CScalingImage> m_image;
};

class UIImagePanelsTest : public paneli_test::UIFrameFixture {
 protected:
  UIImagePanelsTest() : UIFrameFixture({"panels", wxSize(400, 300)}) {}
  void fillFrame() override { m_root = new wxPanel(m_frame); }
  wxPanel* m_root = nullptr;
};

TEST_F(UIImagePanelsTest, BitmapPanelStretchesItsPictureOrShowsItsBackground) {
  auto* panel = new CBitmapPanel(m_root, wxID_ANY, wxPoint(0, 0), wxSize(40, 20));
  EXPECT_EQ(panel->GetBackgroundColour(), wxColour(255, 255, 255));
  EXPECT_EQ(wxString(panel->GetClassInfo()->GetClassName()), "paneli::CBitmapPanel");
  const auto paint = [&](wxDC& dc) { panel->printChild(dc, panel); };
  // No bitmap: the background colour over the whole window.
  wxImage image = painted(wxSize(40, 20), paint);
  EXPECT_EQ(at(image, 0, 0), kWhite);
  EXPECT_EQ(at(image, 39, 19), kWhite);
  // Left half red, right half blue, stretched to the new size whatever the
  // aspect ratio (the resize blends the middle).
  wxImage picture = solid(4, 2, *wxRED);
  picture.SetRGB(wxRect(2, 0, 2, 2), 0, 0, 255);
  panel->SetBitmap(wxBitmap(picture));
  panel->SetSize(80, 10);
  image = painted(wxSize(80, 10), paint);
  EXPECT_EQ(at(image, 0, 0), kRed);
  EXPECT_EQ(at(image, 79, 9), kBlue);
  EXPECT_EQ(image.GetSize(), wxSize(80, 10));
}

TEST_F(UIImagePanelsTest, ScalingImagePanelKeepsItsViewUntilTheSizeOrImageChanges) {
  auto* panel = new CScalingImagePanel(m_root, wxID_ANY, wxPoint(0, 0), wxSize(30, 20));
  const auto paint = [&](wxDC& dc) { panel->paint(dc, wxPoint(0, 0)); };
  EXPECT_EQ(at(painted(wxSize(30, 20), paint), 29, 19), kWhite);  // no image
  basq::P<CCountingImage> green(new CCountingImage(*wxGREEN));
  panel->setImage(green.get());
  painted(wxSize(30, 20), paint);
  EXPECT_EQ(at(painted(wxSize(30, 20), paint), 15, 10), kGreen);
  EXPECT_EQ(green->requests, 1);
  panel->SetSize(31, 20);
  painted(wxSize(31, 20), paint);
  EXPECT_EQ(green->requests, 2);
  // A new image shows at once, at the same size.
  basq::P<CCountingImage> red(new CCountingImage(*wxRED));
  panel->setImage(red.get());
  EXPECT_EQ(at(painted(wxSize(31, 20), paint), 15, 10), kRed);
  EXPECT_EQ(red->requests, 1);
}

TEST_F(UIImagePanelsTest, PrintingIntoAChildStopsAtATopLevelWindow) {
  auto* panel = new CScalingImagePanel(m_root, wxID_ANY, wxPoint(0, 0), wxSize(60, 40));
  wxImage picture = solid(60, 40, *wxRED);
  picture.SetRGB(wxRect(10, 5, 50, 35), 0, 0, 255);  // blue from (10, 5) on
  basq::P<CScalingImage> image(new CScalingImage(picture));
  panel->setImage(image.get());
  auto* inner = new wxPanel(panel, wxID_ANY, wxPoint(4, 2), wxSize(20, 20));
  auto* child = new wxPanel(inner, wxID_ANY, wxPoint(6, 3), wxSize(10, 10));
  // The child at (10, 5) of the panel sees the panel's picture from there.
  const wxImage shown = painted(wxSize(10, 10), [&](wxDC& dc) { EXPECT_TRUE(panel->printChild(dc, child)); });
  EXPECT_EQ(at(shown, 0, 0), kBlue);
  auto* dialog = new wxFrame(panel, wxID_ANY, "between");
  auto* beyond = new wxPanel(dialog);
  wxBitmap target(4, 4, 24);
  wxMemoryDC dc(target);
  EXPECT_FALSE(panel->printChild(dc, beyond));
  dialog->Destroy();
}

TEST_F(UIImagePanelsTest, ImageAndTextPanelPlacesTheTextAfterTheScaledGap) {
  setContentScaleFactorOverride(1.5);
  auto* panel = new CImageAndTextPanel(wxBitmap(solid(16, 16, *wxRED)), "Backup", m_root);
  panel->SetForegroundColour(*wxWHITE);
  panel->SetSize(0, 0, 200, 30);
  wxClientDC measure(panel);
  measure.SetFont(panel->GetFont());
  const wxSize text = measure.GetTextExtent("Backup");
  EXPECT_EQ(panel->GetBestSize(), wxSize(16 + 15 + text.x, std::max(16, text.y)));
  const auto paint = [&](wxDC& dc) { panel->handlePrintClient(dc, 0); };
  wxImage image = painted(wxSize(200, 30), paint);
  EXPECT_EQ(at(image, 0, 7), kRed);  // the bitmap, centred: (30 - 16) / 2
  // The text starts at 16 + ceil(10 * 1.5) = 31: nothing drawn before it.
  const auto columnIsBlack = [&](const wxImage& im, int x) {
    for (int y = 0; y < 30; ++y)
      if (at(im, x, y) != kBlack) return false;
    return true;
  };
  bool drawn = false;
  for (int x = 16; x < 31; ++x) EXPECT_TRUE(columnIsBlack(image, x)) << x;
  for (int x = 31; x < 31 + text.x; ++x) drawn = drawn || !columnIsBlack(image, x);
  EXPECT_TRUE(drawn);
  // The overlay goes over the bitmap.
  wxBitmap overlay(solid(16, 16, *wxBLUE));
  panel->setOverlayBitmap(&overlay);
  EXPECT_EQ(at(painted(wxSize(200, 30), paint), 0, 7), kBlue);

  // Without a bitmap: the text at 0, no overlay, the text extent as best size.
  auto* bare = new CImageAndTextPanel(wxNullBitmap, "Backup", m_root);
  bare->setOverlayBitmap(&overlay);
  bare->SetForegroundColour(*wxWHITE);
  bare->SetSize(0, 40, 200, 30);
  EXPECT_EQ(bare->GetBestSize(), text);
  image = painted(wxSize(200, 30), [&](wxDC& dc) { bare->handlePrintClient(dc, 0); });
  bool blue = false, early = false;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 30; ++y) {
      blue = blue || at(image, x, y) == kBlue;
      early = early || (x < 3 && at(image, x, y) != kBlack);
    }
  EXPECT_FALSE(blue);
  EXPECT_TRUE(early);
}

TEST_F(UIImagePanelsTest, SeeThroughTakesThePaintableParentsPictureOnly) {
  auto* parent = new CScalingImagePanel(m_root, wxID_ANY, wxPoint(0, 0), wxSize(100, 50));
  basq::P<CScalingImage> green(new CScalingImage(solid(100, 50, *wxGREEN)));
  parent->setImage(green.get());
  auto* panel = new CImageAndTextPanel(wxNullBitmap, "", parent);
  panel->SetPosition(wxPoint(10, 10));
  panel->SetSize(20, 20);
  panel->SetBackgroundColour(*wxRED);
  const auto erase = [&](wxDC& dc) { panel->handlePrintClient(dc, kPrintEraseBackground); };
  EXPECT_EQ(at(painted(wxSize(20, 20), erase), 5, 5), kRed);  // not see-through
  panel->setSeeThrough(true);
  EXPECT_EQ(at(painted(wxSize(20, 20), erase), 5, 5), kGreen);
  // A parent that cannot paint itself: the own background colour.
  auto* plain = new CImageAndTextPanel(wxNullBitmap, "", m_root);
  plain->SetSize(20, 20);
  plain->SetBackgroundColour(*wxRED);
  plain->setSeeThrough(true);
  EXPECT_EQ(at(painted(wxSize(20, 20), [&](wxDC& dc) { plain->handlePrintClient(dc, kPrintEraseBackground); }), 5, 5),
            kRed);
}

TEST_F(UIImagePanelsTest, WindowDragImageFollowsTheMouseInsideItsContainer) {
  auto* container = m_root;
  auto* middle = new wxPanel(container, wxID_ANY, wxPoint(100, 50), wxSize(200, 200));
  auto* source = new wxPanel(middle, wxID_ANY, wxPoint(10, 20), wxSize(50, 50));
  basq::P<CWindowDragImage> drag(new CWindowDragImage(wxBitmap(solid(12, 8, *wxRED)), wxCursor(wxCURSOR_HAND)));
  drag->beginDrag(wxPoint(5, 5), source, container);
  wxPanel* first = drag->getPanel();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetParent(), container);
  EXPECT_EQ(first->GetSize(), wxSize(12, 8));
  EXPECT_TRUE(source->HasCapture());
  EXPECT_TRUE(source->GetCursor().IsOk());  // the drag's hand
  drag->move(wxPoint(0, 0));
  EXPECT_EQ(first->GetPosition(), wxPoint(105, 65));
  drag->show();
  EXPECT_TRUE(first->IsShown());
  drag->hide();
  EXPECT_FALSE(first->IsShown());

  // A second drag ends the first: its panel goes and the capture moves.
  drag->beginDrag(wxPoint(0, 0), middle, container);
  EXPECT_NE(drag->getPanel(), nullptr);
  EXPECT_FALSE(source->HasCapture());
  EXPECT_TRUE(middle->HasCapture());
  drag->endDrag();
  EXPECT_EQ(drag->getPanel(), nullptr);
  EXPECT_FALSE(middle->HasCapture());
  EXPECT_FALSE(source->GetCursor().IsOk());  // it had none of its own
  drag->endDrag();  // no drag: nothing

  // No containing window: refused after the running drag ended.
  drag->beginDrag(wxPoint(0, 0), source, container);
  EXPECT_THROW(drag->beginDrag(wxPoint(0, 0), source, nullptr), basq::CInvalidArgError);
  EXPECT_EQ(drag->getPanel(), nullptr);
  EXPECT_FALSE(source->HasCapture());

  // Without a valid cursor or bitmap: a 0 x 0 panel and the window's cursor
  // untouched.
  const wxCursor cross(wxCURSOR_CROSS);
  source->SetCursor(cross);
  basq::P<CWindowDragImage> bare(new CWindowDragImage(wxNullBitmap, wxNullCursor));
  bare->beginDrag(wxPoint(0, 0), source, container);
  EXPECT_EQ(bare->getPanel()->GetSize(), wxSize(0, 0));
  EXPECT_TRUE(source->HasCapture());
  EXPECT_TRUE(source->GetCursor().IsSameAs(cross));
  bare->endDrag();
  EXPECT_TRUE(source->GetCursor().IsSameAs(cross));
}

TEST_F(UIImagePanelsTest, TransparentMemoryDCStartsFullyTransparent) {
  basq::P<CTransparentMemoryDC> dc(new CTransparentMemoryDC(4, 3));
  const wxImage empty = dc->getBitmap().ConvertToImage();
  ASSERT_EQ(empty.GetSize(), wxSize(4, 3));
  ASSERT_TRUE(empty.HasAlpha());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(empty.GetAlpha()[i], 0) << i;
  dc->drawBitmap(wxBitmap(solid(2, 2, *wxRED)), 1, 1);
  const wxImage drawn = dc->getBitmap().ConvertToImage();
  EXPECT_EQ(at(drawn, 1, 1), kRed);
  EXPECT_EQ(drawn.GetAlpha(1, 1), 255);
  EXPECT_EQ(drawn.GetAlpha(0, 0), 0);
}

}  // namespace
