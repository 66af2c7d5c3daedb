/*
 * Checks the plain controls without reading pixels back: a recording renderer takes the place of
 * the visual theme, and the drawing tests compare the theme class, part, state and rectangle a
 * control asked for. The fixture installs the renderer before any control exists and takes it out
 * again in teardown. Controls sit on one panel, and painting goes into memory DCs that the tests
 * make themselves. Recorded calls pile up, so a test clears them before a step whose calls it
 * wants to count alone. The class names and the stack sizer are tested without the renderer.
 */
#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/frame.h>

#include "TestSupport.h"
#include "paneli/PlainControls.h"
#include "paneli/ScreenFacts.h"

namespace {

using namespace paneli;

// Records what the controls ask the visual theme to draw.
class CRecordingRenderer : public IThemeRenderer {
 public:
  struct Call {
    std::string themeClass;
    int part, state;
    wxRect rect;
  };
  // Records before answering, so a call made while hasData is false is in the list too. The answer
  // tells the control whether the theme drew the part.
  bool drawPart(wxWindow*, wxDC&, const std::string& themeClass, int part, int state, const wxRect& rect) override {
    calls.push_back({themeClass, part, state, rect});
    return hasData;
  }
  void drawFocusRect(wxWindow*, wxDC&, const wxRect& rect) override { focusRects.push_back(rect); }
  std::vector<Call> calls;
  std::vector<wxRect> focusRects;
  bool hasData = true;
};

class UIPlainControlsTest : public paneli_test::UIFrameFixture {
 protected:
  // The frame is larger than the 101 by 81 area and the 120 pixel wide controls laid out in the
  // tests.
  UIPlainControlsTest() : UIFrameFixture({"plain", wxSize(400, 300)}) {}
  void fillFrame() override {
    setActiveThemeRenderer(&m_renderer);
    m_panel = new wxPanel(m_frame);
  }
  void TearDown() override {
    // The renderer is a member of this fixture, so the global pointer to it has to go before the
    // fixture object does.
    restoreDefaultThemeRenderer();
    UIFrameFixture::TearDown();
  }
  CRecordingRenderer m_renderer;
  wxPanel* m_panel = nullptr;
};

// Some names carry the namespace and some do not. Resources find a class by exactly this string,
// so changing a registered name breaks the windows that are made by it.
TEST_F(UIPlainControlsTest, RegisteredNames) {
  const struct {
    const char* name;
    wxClassInfo* base;
  } table[] = {{"paneli::CCheckBox", wxCLASSINFO(wxCheckBox)}, {"paneli::CRadioButton", wxCLASSINFO(wxRadioButton)},
               {"CListBox", wxCLASSINFO(wxListBox)},           {"paneli::CListCtrl", wxCLASSINFO(wxListCtrl)},
               {"CSpinCtrl", wxCLASSINFO(wxSpinCtrl)},         {"CTextCtrl", wxCLASSINFO(wxTextCtrl)},
               {"paneli::CStaticBox", wxCLASSINFO(wxStaticBox)}};
  for (const auto& t : table) {
    const wxClassInfo* info = wxClassInfo::FindClass(t.name);
    // Has to be fatal, because the next two lines dereference info.
    ASSERT_NE(info, nullptr) << t.name;
    EXPECT_TRUE(info->IsKindOf(t.base)) << t.name;
    EXPECT_TRUE(info->IsDynamic()) << t.name;  // a window made by name, created by the resources
  }
  // The unprefixed name is the one registered; the prefixed one must not exist beside it.
  EXPECT_EQ(wxClassInfo::FindClass("paneli::CTextCtrl"), nullptr);
}

// The children lie on top of each other, so the minimum size is the largest width and the largest
// height, not a sum.
TEST_F(UIPlainControlsTest, StackSizerPlacesEveryChildOnItsRectangle) {
  // Never attached to a window, which would take ownership, so the test deletes it at the end. The
  // panels belong to m_panel and are not deleted with the sizer.
  auto* sizer = new CStackSizer;
  EXPECT_EQ(sizer->CalcMin(), wxSize(0, 0));
  auto* expanded = new wxPanel(m_panel, wxID_ANY, wxDefaultPosition, wxSize(10, 10));
  auto* centred = new wxPanel(m_panel, wxID_ANY, wxDefaultPosition, wxSize(40, 20));
  auto* corner = new wxPanel(m_panel, wxID_ANY, wxDefaultPosition, wxSize(30, 50));
  auto* right = new wxPanel(m_panel, wxID_ANY, wxDefaultPosition, wxSize(8, 8));
  sizer->Add(expanded, 0, wxEXPAND);
  sizer->Add(centred, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL);
  sizer->Add(corner, 0, 0, 0);
  sizer->Add(right, 0, wxALIGN_RIGHT | wxALIGN_BOTTOM | wxALL, 2);
  // Widths are 10, 40, 30 and 8 + 2 * 2 = 12, so 40 wins; heights are 10, 20, 50 and 12, so 50
  // wins. The two maxima come from different children.
  EXPECT_EQ(sizer->CalcMin(), wxSize(40, 50));
  // A position other than zero shows that children are offset by the sizer's origin, and the odd
  // sizes show how centring rounds.
  sizer->SetDimension(wxPoint(5, 7), wxSize(101, 81));
  EXPECT_EQ(expanded->GetRect(), wxRect(5, 7, 101, 81));
  // The free space is 101 - 40 = 61 across and 81 - 20 = 61 down; half of it, rounded down, is 30.
  EXPECT_EQ(centred->GetRect(), wxRect(5 + 30, 7 + 30, 40, 20));
  EXPECT_EQ(corner->GetRect(), wxRect(5, 7, 30, 50));
  EXPECT_EQ(right->GetPosition(), wxPoint(5 + 2, 7 + 2));  // right and bottom are not looked at
  delete sizer;
}

// Owner drawing is switched on by a foreground colour and off by the null colour. The middle part
// walks through the theme states, with the mouse events handed straight to the handlers.
TEST_F(UIPlainControlsTest, RadioButtonOwnerDrawing) {
  setContentScaleFactorOverride(1.5);
  auto* radio = new CRadioButton(m_panel, wxID_ANY, "&Daily", wxPoint(0, 0), wxSize(120, 24), wxRB_GROUP);
  auto* other = new CRadioButton(m_panel, wxID_ANY, "Weekly", wxPoint(0, 30), wxSize(120, 24));
  wxBitmap target(120, 24, 24);
  wxMemoryDC dc(target);
  // False means the control did not paint, which leaves the native drawing in charge.
  EXPECT_FALSE(radio->drawOwnerDrawn(dc, wxRect(0, 0, 120, 24)));  // not owner drawn yet
  radio->SetForegroundColour(*wxRED);
  ASSERT_TRUE(radio->isOwnerDrawn());
  // An empty rectangle counts as handled, so the answer is true although the renderer is never
  // asked.
  EXPECT_TRUE(radio->drawOwnerDrawn(dc, wxRect(0, 0, 0, 24)));  // empty: nothing drawn
  EXPECT_TRUE(m_renderer.calls.empty());
  // The glyph's box is as wide as the best height and as tall as the rectangle painted.
  const int g = radio->GetBestSize().GetHeight();
  // States 1 to 4 are unchecked and 5 to 8 checked, each in the order normal, hot, pressed,
  // disabled. The fourth row is disabled and hot at once and expects 4, so disabled wins over hot.
  const struct {
    bool value, enabled, hot, pressed;
    int state;
  } states[] = {{false, true, false, false, 1}, {false, true, true, false, 2}, {false, true, true, true, 3},
                {false, false, true, false, 4}, {true, true, false, false, 5}, {true, true, true, false, 6},
                {true, true, true, true, 7},    {true, false, false, false, 8}};
  // Selecting the other button of the group is what clears this one; radio buttons are not
  // unchecked by themselves.
  for (const auto& s : states) {
    (s.value ? radio : other)->SetValue(true);
    radio->SetValue(s.value);
    radio->Enable(s.enabled);
    wxMouseEvent enter(s.hot ? wxEVT_ENTER_WINDOW : wxEVT_LEAVE_WINDOW);
    radio->OnMouseEnterOrLeave(enter);
    wxMouseEvent left(s.pressed ? wxEVT_LEFT_DOWN : wxEVT_LEFT_UP);
    radio->OnMouseLeft(left);
    // Cleared after the state changes and right before painting, so exactly the calls of this one
    // paint are counted.
    m_renderer.calls.clear();
    m_renderer.focusRects.clear();
    EXPECT_TRUE(radio->drawOwnerDrawn(dc, wxRect(0, 0, 120, 24)));
    ASSERT_EQ(m_renderer.calls.size(), 1u);
    EXPECT_EQ(m_renderer.calls[0].state, s.state);
    EXPECT_EQ(m_renderer.calls[0].rect, wxRect(0, 0, g, 24));
    // Pressed draws the focus mark, one pixel wider each side than the text.
    EXPECT_EQ(m_renderer.focusRects.size(), s.pressed ? 1u : 0u);
  }
  // Right-aligned: the glyph at the right edge.
  auto* righty = new CRadioButton(m_panel, wxID_ANY, "Monthly", wxPoint(0, 60), wxSize(120, 24), wxALIGN_RIGHT);
  // Each button switches to owner drawing by its own colour; the one set on the first button does
  // not reach this one.
  righty->SetForegroundColour(*wxBLUE);
  m_renderer.calls.clear();
  righty->drawOwnerDrawn(dc, wxRect(0, 0, 120, 24));
  ASSERT_EQ(m_renderer.calls.size(), 1u);
  EXPECT_EQ(m_renderer.calls[0].rect, wxRect(120 - righty->GetBestSize().GetHeight(), 0,
                                             righty->GetBestSize().GetHeight(), 24));
  // No theme data: nothing drawn, false. Off again: the remembered value.
  m_renderer.hasData = false;
  EXPECT_FALSE(righty->drawOwnerDrawn(dc, wxRect(0, 0, 120, 24)));
  // Set while the control still draws itself, so the value checked after switching back has to
  // survive the change of drawing mode.
  radio->SetValue(true);
  radio->SetForegroundColour(wxNullColour);
  EXPECT_FALSE(radio->isOwnerDrawn());
  EXPECT_TRUE(radio->GetValue());
}

// The border is the non-client part and goes through the theme; the client part makes no theme
// call. The return value tells whether the request was handled, which is not the same as something
// having been drawn.
TEST_F(UIPlainControlsTest, PrintingBordersIntoADC) {
  auto* text = new CTextCtrl(m_panel, wxID_ANY, "x", wxPoint(0, 0), wxSize(80, 24));
  auto* list = new CListBox(m_panel, wxID_ANY, wxPoint(0, 40), wxSize(80, 60), wxArrayString());
  wxBitmap target(100, 100, 24);
  wxMemoryDC dc(target);
  // An origin other than zero tells restoring the old origin apart from resetting it to zero.
  dc.SetDeviceOrigin(3, 4);
  EXPECT_TRUE(text->handlePrint(dc, kPrintNonClient | kPrintClient));
  // Both parts were asked for, yet one call is recorded: the border.
  ASSERT_EQ(m_renderer.calls.size(), 1u);
  EXPECT_EQ(m_renderer.calls[0].themeClass, "EDIT");
  EXPECT_EQ(m_renderer.calls[0].part, 9);
  EXPECT_EQ(m_renderer.calls[0].rect, wxRect(0, 0, 80, 24));
  EXPECT_EQ(dc.GetDeviceOrigin(), wxPoint(3, 4));  // the client part puts the origin back
  text->Disable();
  text->handlePrint(dc, kPrintNonClient);
  // Disabled gives border state 4; the enabled list below gives 1.
  EXPECT_EQ(m_renderer.calls.back().state, 4);
  // Hidden, asked to check visibility: nothing, and handled.
  list->Hide();
  m_renderer.calls.clear();
  EXPECT_TRUE(list->handlePrint(dc, kPrintCheckVisible | kPrintNonClient));
  EXPECT_TRUE(m_renderer.calls.empty());
  list->Show();
  EXPECT_TRUE(list->handlePrint(dc, kPrintNonClient));
  EXPECT_EQ(m_renderer.calls.back().themeClass, "LISTBOX");
  EXPECT_EQ(m_renderer.calls.back().state, 1);
  // Without a theme the border is not printed.
  setActiveThemeRenderer(nullptr);
  // The missing theme matters to the border alone: the client part on the next line is still
  // handled.
  EXPECT_FALSE(list->handlePrint(dc, kPrintNonClient));
  EXPECT_TRUE(list->handlePrint(dc, kPrintClient));
  setActiveThemeRenderer(&m_renderer);
  // The group box frame starts 6 pixels down.
  auto* box = new CStaticBox(m_panel, wxID_ANY, "Options", wxPoint(100, 0), wxSize(150, 90));
  m_renderer.calls.clear();
  EXPECT_TRUE(box->handlePrintClient(dc, 0));
  ASSERT_EQ(m_renderer.calls.size(), 1u);
  EXPECT_EQ(m_renderer.calls[0].part, 4);
  // Just the top is compared.
  EXPECT_EQ(m_renderer.calls[0].rect.GetTop(), 6);
  EXPECT_EQ(m_renderer.calls[0].state, 1);
}

}  // namespace
