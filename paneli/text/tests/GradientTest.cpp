#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/frame.h>

#include "TestSupport.h"
#include "paneli/Gradient.h"
#include "paneli/GradientPanel.h"

namespace {

using namespace paneli;

class UIGradientTest : public paneli_test::UIFixture {
 protected:
  wxImage paintInto(IGradient& g, const wxSize& size, const wxRect& rect, const wxColour& ground = *wxWHITE) {
    wxBitmap bitmap(size, 24);
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(wxBrush(ground));
      dc.Clear();
      dc.SetPen(*wxGREEN_PEN);
      dc.SetBrush(*wxBLUE_BRUSH);
      g.paint(dc, rect);
      EXPECT_EQ(dc.GetPen().GetColour(), wxGREEN_PEN->GetColour());
      EXPECT_EQ(dc.GetBrush().GetColour(), wxBLUE_BRUSH->GetColour());
    }
    return bitmap.ConvertToImage();
  }
};


TEST_F(UIGradientTest, LinearRowsTilesAndCache) {
  CLinearGradient g(*wxWHITE, *wxBLACK);
  wxImage img = paintInto(g, wxSize(150, 6), wxRect(0, 1, 150, 4));
  const int rows[] = {255, 191, 127, 63};
  for (int y = 0; y < 4; ++y)
    for (int x : {0, 63, 64, 127, 128, 149}) EXPECT_EQ(img.GetRed(x, y + 1), rows[y]) << x << "," << y;
  // Rows outside the rectangle are untouched.
  EXPECT_EQ(img.GetRed(0, 0), 255);
  EXPECT_EQ(img.GetGreen(0, 5), 255);
  EXPECT_EQ(img.GetBlue(0, 5), 255);
  EXPECT_EQ(g.getTileBuildCount(), 1);
  paintInto(g, wxSize(150, 6), wxRect(0, 0, 100, 4));
  g.setColors(*wxWHITE, *wxBLACK);
  paintInto(g, wxSize(150, 6), wxRect(0, 0, 100, 4));
  EXPECT_EQ(g.getTileBuildCount(), 1);
  g.setColors(*wxRED, *wxBLACK);
  paintInto(g, wxSize(150, 6), wxRect(0, 0, 100, 4));
  EXPECT_EQ(g.getTileBuildCount(), 2);
  paintInto(g, wxSize(150, 6), wxRect(0, 0, 100, 5));
  EXPECT_EQ(g.getTileBuildCount(), 3);
  // No height, nothing painted.
  img = paintInto(g, wxSize(10, 6), wxRect(0, 0, 10, 0));
  EXPECT_EQ(img.GetRed(0, 0), 255);
  EXPECT_EQ(img.GetGreen(0, 0), 255);
}

TEST_F(UIGradientTest, SingleColourAndCombination) {
  CSingleColorGradient single(wxColour(10, 20, 30));
  wxImage img = paintInto(single, wxSize(8, 8), wxRect(1, 1, 6, 6));
  EXPECT_EQ(img.GetRed(1, 1), 10);   // border included
  EXPECT_EQ(img.GetBlue(4, 4), 30);
  EXPECT_EQ(img.GetRed(7, 7), 255);  // outside

  basq::P<IGradient> top(new CSingleColorGradient(*wxRED)), bottom(new CSingleColorGradient(*wxBLUE));
  CGradientCombiner quarter(top.get(), bottom.get(), 0.25);
  img = paintInto(quarter, wxSize(4, 10), wxRect(0, 0, 4, 10));
  for (int y = 0; y < 10; ++y) EXPECT_EQ(img.GetRed(2, y), y < 7 ? 255 : 0) << y;
  CGradientCombiner allTop(top.get(), bottom.get(), 0.0), allBottom(top.get(), bottom.get(), 1.0);
  EXPECT_EQ(paintInto(allTop, wxSize(4, 10), wxRect(0, 0, 4, 10)).GetRed(0, 9), 255);
  EXPECT_EQ(paintInto(allBottom, wxSize(4, 10), wxRect(0, 0, 4, 10)).GetRed(0, 0), 0);
  CNullGradient none;
  EXPECT_EQ(paintInto(none, wxSize(4, 4), wxRect(0, 0, 4, 4), *wxCYAN).GetRed(1, 1), 0);
}

// An image whose views are one colour, and that counts them.
class CFlatImage : public basq::CBase, public virtual IScalingImage {
 public:
  explicit CFlatImage(const wxColour& c) : m_colour(c) {}
  wxSize getBaseSize() override { return wxSize(1, 1); }
  basq::P<IImage> getScaledVersion(const wxSize& size) override {
    ++requests;
    wxImage image(size.GetWidth(), size.GetHeight());
    image.SetRGB(wxRect(size), m_colour.Red(), m_colour.Green(), m_colour.Blue());
    struct CView : basq::CBase, virtual IImage {
      wxBitmap bitmap;
      wxSize getSize() override { return bitmap.GetSize(); }
      void paint(wxDC& dc, const wxPoint& o) override { dc.DrawBitmap(bitmap, o); }
      wxBitmap getBitmap() override { return bitmap; }
    };
    basq::P<CView> view(new CView);
    view->bitmap = wxBitmap(image);
    return view;
  }
  int requests = 0;

 private:
  wxColour m_colour;
};

TEST_F(UIGradientTest, PanelPaintsGradientOverlaysAndTexts) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "gradient");
  auto* panel = new CGradientPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(20, 10));
  panel->SetSize(20, 10);
  panel->SetForegroundColour(wxColour(0, 0, 0));
  const auto painted = [&]() {
    wxBitmap bitmap(20, 10, 24);
    {
      wxMemoryDC dc(bitmap);
      panel->paint(dc, wxPoint(0, 0));
    }
    return bitmap.ConvertToImage();
  };
  wxImage img = painted();
  EXPECT_EQ(img.GetRed(5, 0), 0);     // foreground at the top
  EXPECT_EQ(img.GetRed(5, 9), 229);   // one step short of white at the bottom
  panel->SetBackgroundColour(wxColour(0, 0, 200));
  img = painted();
  EXPECT_EQ(img.GetBlue(5, 5), 100);
  EXPECT_EQ(img.GetRed(5, 5), 0);
  panel->setGradient(new CSingleColorGradient(wxColour(1, 2, 3)));
  EXPECT_EQ(painted().GetGreen(19, 9), 2);
  panel->setGradient(nullptr);
  EXPECT_EQ(painted().GetBlue(5, 5), 100);

  basq::P<CFlatImage> red(new CFlatImage(*wxRED)), green(new CFlatImage(*wxGREEN));
  panel->addOverlay(nullptr);
  panel->addOverlay(red.get());
  img = painted();
  EXPECT_EQ(img.GetRed(3, 3), 255);
  painted();
  EXPECT_EQ(red->requests, 1);  // reused at the same size
  panel->SetSize(30, 12);
  painted();
  EXPECT_EQ(red->requests, 2);
  panel->SetSize(20, 10);
  panel->changeOverlay(1, green.get());
  img = painted();
  EXPECT_EQ(img.GetGreen(3, 3), 255);
  EXPECT_EQ(img.GetRed(3, 3), 0);
  // Texts come after the overlays.
  panel->addTextOverlay("W", wxPoint(2, 0), wxFont(wxFontInfo(wxSize(0, 10)).FaceName("DejaVu Sans")), *wxBLUE);
  img = painted();
  bool blue = false;
  for (int x = 2; x < 20; ++x)
    for (int y = 0; y < 10; ++y) blue = blue || (img.GetBlue(x, y) > 200 && img.GetGreen(x, y) < 100);
  EXPECT_TRUE(blue);
  // Printing a hidden panel with the visibility flag paints nothing.
  panel->Hide();
  wxBitmap bitmap(20, 10, 24);
  wxMemoryDC dc(bitmap);
  EXPECT_EQ(panel->handlePrintClient(dc, kPrintCheckVisible), 0);
  EXPECT_EQ(panel->handlePrintClient(dc, 0), 1);
  frame->Destroy();
}

}  // namespace
