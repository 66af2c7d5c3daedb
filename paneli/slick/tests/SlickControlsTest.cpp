/*
 * Checks the skinned controls without comparing pictures: their state numbers, shared hover,
 * bitmap opacity, content layout and the overlay window. Controls are children of the fixture's
 * frame, and most tests set a state or a skin and read the result back through getters. The layout
 * test fixes the scale factor at 1.5, so its expected numbers are scaled margins and gaps, not the
 * values given to the skin.
 */
#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "TestSupport.h"
#include "paneli/SlickControls.h"

namespace {

using namespace paneli;

class UISlickControlsTest : public paneli_test::UIFrameFixture {
 protected:
  UISlickControlsTest() : UIFrameFixture({"slick", wxSize(400, 300), false}) {}
};

TEST_F(UISlickControlsTest, ClassFactsAndStates) {
  auto* button = new CSlickButton(m_frame, wxID_ANY, "&Save && go", wxDefaultPosition, wxDefaultSize, wxBU_LEFT);
  auto* check = new CSlickCheckBox(m_frame, wxID_ANY, "A & B");
  auto* radio = new CSlickRadioButton(m_frame, wxID_ANY, "One", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  auto* radio2 = new CSlickRadioButton(m_frame, wxID_ANY, "Two");
  EXPECT_TRUE(button->IsKindOf(wxCLASSINFO(wxButton)));
  EXPECT_TRUE(check->IsKindOf(wxCLASSINFO(wxCheckBox)));
  EXPECT_TRUE(radio->IsKindOf(wxCLASSINFO(wxRadioButton)));
  EXPECT_EQ(wxString(button->GetClassInfo()->GetClassName()), "paneli::CSlickButton");
  // The alignment style passed to the constructor must not survive in the window; the skin's
  // alignment values place the content.
  EXPECT_FALSE(button->GetWindowStyle() & wxBU_LEFT);
  // A single ampersand before a letter is a mnemonic mark and goes, a double one becomes one, and
  // one before a space stays, as in "A & B".
  EXPECT_EQ(button->getDisplayText(), "Save & go");
  EXPECT_EQ(check->getDisplayText(), "A & B");

  EXPECT_EQ(button->getState(), 0);
  button->setOwnHover(true);
  EXPECT_EQ(button->getState(), 1);
  EXPECT_EQ(button->getBitmapState(), 0);  // no hover bitmap
  button->Disable();
  // Disabled wins over hover: nothing in the test took the hover back before this.
  EXPECT_EQ(button->getState(), 2);

  // The state is the value (0 or 1), plus 2 when hovered, or plus 4 when disabled. Hover does not
  // count while disabled, so unchecked, disabled and hovered gives 4, not 6.
  const struct {
    bool value, enabled, hover;
    int state;
  } table[] = {{false, true, false, 0}, {true, true, false, 1}, {false, true, true, 2},
               {true, true, true, 3},   {false, false, true, 4}, {true, false, false, 5}};
  // A radio button in a group is cleared by selecting another one, which is why the second button
  // is set whenever the value is false.
  for (const auto& t : table) {
    check->SetValue(t.value);
    check->Enable(t.enabled);
    check->setOwnHover(t.hover);
    EXPECT_EQ(check->getState(), t.state);
    (t.value ? radio : radio2)->SetValue(true);
    radio->Enable(t.enabled);
    radio->setOwnHover(t.hover);
    EXPECT_EQ(radio->getState(), t.state);
  }
  // A focus bitmap alone is the hover bitmap too.
  wxBitmap focus(wxImage(4, 4));
  auto* other = new CSlickButton(m_frame, wxID_ANY, "x");
  other->SetBitmapFocus(focus);
  EXPECT_TRUE(other->getStateBitmap(CSlickButton::StateHover).IsOk());
  EXPECT_FALSE(other->getStateBitmap(CSlickButton::StateNormal).IsOk());
}

TEST_F(UISlickControlsTest, HoverGroupSurvivesADestroyedMember) {
  basq::P<CSlickButton::CHoverGroup> group(new CSlickButton::CHoverGroup);
  CSlickButton* buttons[3];
  for (auto*& b : buttons) {
    b = new CSlickButton(m_frame, wxID_ANY, "b");
    b->joinHoverGroup(group.get());
  }
  // One hovered member makes the whole group report hover, though the others have none of their
  // own.
  buttons[1]->setOwnHover(true);
  for (auto* b : buttons) EXPECT_TRUE(b->getHover());
  buttons[1]->setOwnHover(false);
  // Deleting a member must take it out of the group's list; the next hover change would otherwise
  // go through a dangling pointer.
  delete buttons[1];
  EXPECT_EQ(group->members.size(), 2u);
  buttons[2]->setOwnHover(true);
  EXPECT_TRUE(buttons[0]->getHover());
  buttons[2]->setOwnHover(false);
  EXPECT_FALSE(buttons[0]->getHover());
  // Not a member: never hovers through the group.
  auto* outsider = new CSlickButton(m_frame, wxID_ANY, "o");
  outsider->joinHoverGroup(group.get());
  // After leaving, the outsider's own hover still works but no longer spreads to the group.
  outsider->leaveHoverGroup();
  outsider->setOwnHover(true);
  EXPECT_TRUE(outsider->getHover());
  EXPECT_FALSE(buttons[0]->getHover());
}

TEST_F(UISlickControlsTest, SkinOpacityPreparesBitmapsAgainClamped) {
  wxImage picture(2, 2);
  picture.InitAlpha();
  auto* button = new CSlickButton(m_frame, wxID_ANY, "b");
  // The bitmaps are set before the skin, so the later setSkin() has to prepare them again with the
  // new opacities.
  button->setAllStateBitmaps(wxBitmap(picture));
  const auto alphaOf = [&](CSlickButton::State s) { return button->getStateBitmap(s).ConvertToImage().GetAlpha(0, 0); };
  EXPECT_EQ(alphaOf(CSlickButton::StateNormal), 255);
  basq::P<CSlickButtonSkin> skin(new CSlickButtonSkin);
  skin->getStateSkin(CSlickButton::StateNormal).setImageOpacity(0.5);
  skin->getStateSkin(CSlickButton::StateHover).setImageOpacity(2.0);
  skin->getStateSkin(CSlickButton::StateDisabled).setImageOpacity(-1.0);
  button->setSkin(skin.get());
  // 255 * 0.5 is 127.5 and is cut to 127. Opacity 2.0 counts as 1 and -1.0 as 0, giving 255 and 0.
  EXPECT_EQ(alphaOf(CSlickButton::StateNormal), 127);
  EXPECT_EQ(alphaOf(CSlickButton::StateHover), 255);
  EXPECT_EQ(alphaOf(CSlickButton::StateDisabled), 0);
}

TEST_F(UISlickControlsTest, LayoutAtFactorOneAndAHalf) {
  setContentScaleFactorOverride(1.5);
  auto* button = new CSlickButton(m_frame, wxID_ANY, "Go");
  basq::P<CSlickButtonSkin> skin(new CSlickButtonSkin);
  skin->setImageTextSpace(5);
  skin->setContentMargins(basq::CMargins(2, 2, 2, 2));
  skin->setContentHorzAlign(0.0);
  button->setSkin(skin.get());
  wxRect text, bitmap;
  // With an empty bitmap the gap still stands before the text, so the text does not start at the
  // margin.
  button->layoutContents(text, bitmap, wxSize(100, 30), wxSize(20, 10), wxSize(0, 0));
  EXPECT_EQ(text.GetLeft(), 3 + 8);  // margin 2 * 1.5, then the 8-pixel gap (7.5 up)
  EXPECT_EQ(bitmap.GetLeft(), 3);
  const struct {
    int pos;
    double h, v;
    wxSize client;
    wxPoint textAt, bitmapAt;
  } cases[] = {
      // margins 3, gap 8, text 20 x 10, bitmap 16 x 16
      {CSlickButtonSkin::ImagePosLeft, 0.5, 0.5, {100, 40}, {52, 15}, {28, 12}},
      {CSlickButtonSkin::ImagePosRight, 0.5, 0.5, {100, 40}, {28, 15}, {56, 12}},
      {CSlickButtonSkin::ImagePosTop, 0.5, 0.0, {100, 40}, {40, 27}, {42, 3}},
      {CSlickButtonSkin::ImagePosBottom, 1.0, 1.0, {100, 60}, {77, 23}, {81, 41}},
      // Negative free space, truncated toward zero.
      {CSlickButtonSkin::ImagePosLeft, 0.5, 0.5, {30, 40}, {17, 15}, {-7, 12}},
  };
  // First case: 100 - 6 leaves 94, the content takes 20 + 8 + 16 = 44, and half of the remaining
  // 50 plus margin 3 puts the bitmap at 28 and the text at 28 + 16 + 8 = 52. In the narrow case 24
  // - 44 = -20, so the bitmap starts at -10 + 3 = -7.
  for (const auto& c : cases) {
    skin->setImagePos(static_cast<CSlickButtonSkin::ImagePos>(c.pos));
    skin->setContentHorzAlign(c.h);
    skin->setContentVertAlign(c.v);
    button->layoutContents(text, bitmap, c.client, wxSize(20, 10), wxSize(16, 16));
    EXPECT_EQ(text.GetTopLeft(), c.textAt) << c.pos << " " << c.client.x;
    EXPECT_EQ(bitmap.GetTopLeft(), c.bitmapAt) << c.pos << " " << c.client.x;
  }
  // The best size counts the gap without a bitmap too.
  skin->setImagePos(CSlickButtonSkin::ImagePosLeft);
  // wxWidgets caches the best size, so it must be dropped after the skin changes. The 6 below is
  // two margins of 3.
  button->InvalidateBestSize();
  wxClientDC dc(button);
  dc.SetFont(button->GetFont());
  EXPECT_EQ(button->GetBestSize().GetWidth(), dc.GetTextExtent("Go").GetWidth() + 8 + 6);
  // Printing paints like the screen, into any DC.
  button->SetSize(60, 30);
  wxBitmap target(60, 30, 24);
  wxMemoryDC memory(target);
  EXPECT_TRUE(button->handlePrintClient(memory));
}

TEST_F(UISlickControlsTest, OverlayFollowsItsParentWhoseSizerStillLaysOut) {
  auto* parent = new wxPanel(m_frame, wxID_ANY, wxPoint(0, 0), wxSize(200, 100));
  auto* child = new wxPanel(parent, wxID_ANY);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(child, 1, wxEXPAND);
  parent->SetSizer(sizer);
  m_frame->Show();
  auto* overlay = new CSlickOverlay(parent, wxID_ANY, "over");
  // The overlay reacts to its parent's size change, and must let the event go on so that the
  // parent's sizer still resizes the child.
  parent->SetSize(150, 80);
  EXPECT_EQ(child->GetSize(), wxSize(150, 80));
  EXPECT_EQ(overlay->GetSize(), parent->GetClientSize());
  // The overlay is a top-level frame, so its position is in screen coordinates.
  EXPECT_EQ(overlay->GetPosition(), parent->ClientToScreen(wxPoint(0, 0)));
  EXPECT_TRUE(overlay->IsKindOf(wxCLASSINFO(wxFrame)));
  parent->Hide();
  EXPECT_FALSE(overlay->IsShown());
  parent->Show();
  EXPECT_TRUE(overlay->IsShown());
  parent->Destroy();  // takes the overlay with it
}

}  // namespace
