/*
 * Checks the popup menu's construction, animation flags, auto-hide and placement. A recording
 * subclass catches the animation flags in place of an animation, and the mouse position is
 * overridden so that most checks need no pointer or running event loop. The fixture creates the
 * pictures and registers their folder before it builds the popup, because the constructor loads
 * them.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/ResourceManager.h"
#include "paneli/SlickPopupMenu.h"
#include "strxtest/RunTool.h"

namespace {

using namespace paneli;

// Records the animations asked for.
class CRecordingPopup : public CSlickPopupMenu {
 public:
  using CSlickPopupMenu::CSlickPopupMenu;
  using CSlickPopupMenu::getWindowsAnimateWindowFlags;
  // Flags in call order: one entry for each show or hide with a sliding animation, none for
  // AnimNone.
  std::vector<int> animations;

 protected:
  void animateWindow(int flags, int durationMs) override {
    EXPECT_EQ(durationMs, 150);
    animations.push_back(flags);
  }
};

class UISlickPopupMenuTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // A skipped base set-up leaves both window pointers null, and that is why TearDown() tests the
    // frame before destroying it.
    if (IsSkipped()) return;
    // The static makes the handlers register once per process, however many tests use the fixture.
    static const bool handlers = (wxInitAllImageHandlers(), true);
    (void)handlers;
    // Background pictures "menuback", "menuback2" and "menuback4": the
    // sequence stops at the missing third.
    for (const char* name : {"menuback.png", "menuback2.png", "menuback4.png"})
      strxtest::mustRunTool("convert -size 8x8 xc:navy " + strxtest::shellQuote(m_dir.file(name)));
    CResourceManager::get()->addResourceFolder(CResourceManager::CPath(basq::String("C:" + m_dir.path().string()), true));
    m_frame = new wxFrame(nullptr, wxID_ANY, "popup", wxPoint(0, 0), wxSize(300, 200));
    m_frame->Show();
    m_popup = new CRecordingPopup(m_frame, "menuback", basq::CMargins(4, 5, 6, 7), m_skin.get());
  }
  void TearDown() override {
    // The override outlives the fixture, so it is cleared here or the next test would see this
    // one's mouse.
    setMousePositionOverride(std::nullopt);
    // The popup is a child of the frame and goes with it.
    if (m_frame) m_frame->Destroy();
  }

  paneli_test::TempDir m_dir;
  basq::P<CSlickButtonSkin> m_skin{new CSlickButtonSkin};
  wxFrame* m_frame = nullptr;
  CRecordingPopup* m_popup = nullptr;
};

TEST_F(UISlickPopupMenuTest, BuildsEntriesOverStackedPictures) {
  EXPECT_EQ(m_popup->getBackgroundPanel()->getOverlays().size(), 2u);
  CSlickButton* first = m_popup->addEntry("Back up now");
  CSlickButton* second = m_popup->addEntry("Settings", 1);
  EXPECT_EQ(first->getSkin().get(), m_skin.get());
  EXPECT_FALSE(first->IsThisEnabled());
  EXPECT_EQ(first->GetParent(), m_popup->getBackgroundPanel());
  m_popup->SetSize(120, 100);
  // Two layouts are needed: the popup's sizer sizes the background panel, then the panel's own
  // sizer places the entries inside it.
  m_popup->Layout();
  m_popup->getBackgroundPanel()->Layout();
  // The margins stand around the entries, unscaled.
  EXPECT_EQ(first->GetPosition(), wxPoint(4, 5));
  // 120 less the left 4 and right 6 gives 110. Vertically, the second entry takes the spare
  // height, and its last row is 92, since GetBottom() is inclusive.
  EXPECT_EQ(first->GetSize().GetWidth(), 120 - 4 - 6);
  EXPECT_EQ(second->GetRect().GetBottom(), 100 - 7 - 1);

  m_popup->show(CSlickPopupMenu::AnimSlideDown);
  EXPECT_TRUE(m_popup->IsShown());
  EXPECT_TRUE(first->IsThisEnabled() && second->IsThisEnabled());
  // Added while shown: disabled until the next show.
  CSlickButton* late = m_popup->addEntry("Later");
  EXPECT_FALSE(late->IsThisEnabled());
  // Hover is set by hand so that hide() has something to clear; an entry left hovered would look
  // lit at the next show.
  first->setOwnHover(true);
  m_popup->hide(CSlickPopupMenu::AnimSlideUp);
  EXPECT_FALSE(m_popup->IsShown());
  EXPECT_FALSE(first->getHover());
  EXPECT_FALSE(first->IsThisEnabled());
  // Hiding adds 0x10000 to the slide's own flags, so the second entry is 0x50008.
  EXPECT_EQ(m_popup->animations, (std::vector<int>{0x40004, 0x40008 | 0x10000}));

  // Without a skin every entry keeps one of its own.
  auto* bare = new CSlickPopupMenu(m_frame, "nothing", basq::CMargins(0, 0, 0, 0), nullptr);
  EXPECT_TRUE(bare->getBackgroundPanel()->getOverlays().empty());
  EXPECT_TRUE(bare->addEntry("x")->getSkin());
}

TEST_F(UISlickPopupMenuTest, AnimationFlags) {
  // The value 5 is outside the enumeration and must behave like AnimNone: result 0, flags -1.
  const struct {
    CSlickPopupMenu::Anim anim;
    int flags, result;
  } table[] = {{CSlickPopupMenu::AnimNone, -1, 0},         {CSlickPopupMenu::AnimSlideRight, 0x40001, 1},
               {CSlickPopupMenu::AnimSlideLeft, 0x40002, 1}, {CSlickPopupMenu::AnimSlideDown, 0x40004, 1},
               {CSlickPopupMenu::AnimSlideUp, 0x40008, 1},   {static_cast<CSlickPopupMenu::Anim>(5), -1, 0}};
  for (const auto& t : table) {
    int flags = 0;
    EXPECT_EQ(m_popup->getWindowsAnimateWindowFlags(t.anim, flags), t.result) << t.anim;
    EXPECT_EQ(flags, t.flags) << t.anim;
  }
}

TEST_F(UISlickPopupMenuTest, AutoHideKeepsItOpenOverItsAreasOnly) {
  int notified = 0;
  m_popup->setHideNotificationAction(basq::P<CAction>(new CLambdaAction([&] { ++notified; })).get());
  m_popup->SetSize(100, 80);
  m_popup->Move(10, 10);
  auto* keeper = new wxPanel(m_frame, wxID_ANY, wxPoint(200, 0), wxSize(50, 50));
  basq::TArray<wxWindow*> windows{keeper};
  // This rectangle is in screen coordinates and lies away from both the popup and the keeper.
  basq::TArray<wxRect> rects{wxRect(400, 400, 10, 10)};
  m_popup->activateAutoHide(CSlickPopupMenu::AnimSlideLeft, windows, rects);
  EXPECT_FALSE(m_popup->isAutoHideActive());  // hidden: ignored

  m_popup->show();
  m_popup->activateAutoHide(CSlickPopupMenu::AnimSlideLeft, windows, rects);
  EXPECT_TRUE(m_popup->isAutoHideActive());
  // The handler is called directly with a made-up event, so the test does not depend on the real
  // timer's ticks.
  wxTimer timer;
  wxTimerEvent tick(timer);
  // One point for each kind of area: the popup itself, the extra rectangle (400 to 409 both ways)
  // and the keeper window.
  const wxPoint inside[] = {m_popup->GetScreenPosition() + wxPoint(5, 5), wxPoint(405, 405),
                            keeper->GetScreenPosition() + wxPoint(1, 1)};
  for (const wxPoint& p : inside) {
    setMousePositionOverride(p);
    m_popup->onAutoHideCheckTimer(tick);
    EXPECT_TRUE(m_popup->IsShown()) << p.x << "," << p.y;
  }
  // Outside all three areas, so a single tick is enough to hide the popup.
  setMousePositionOverride(wxPoint(600, 10));
  m_popup->onAutoHideCheckTimer(tick);
  EXPECT_FALSE(m_popup->IsShown());
  EXPECT_FALSE(m_popup->isAutoHideActive());
  EXPECT_EQ(notified, 1);
  // The animation given to activateAutoHide() is the one used, with the hide flag added: 0x50002.
  EXPECT_EQ(m_popup->animations.back(), 0x40002 | 0x10000);
  // Hidden already: no second notification.
  m_popup->hide();
  EXPECT_EQ(notified, 1);
}

TEST_F(UISlickPopupMenuTest, AThrowingHideNotificationIsLoggedAndTheMenuHides) {
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  m_popup->setHideNotificationAction(
      basq::P<CAction>(new CLambdaAction([] { throw basq::CError("owner gone"); })).get());
  m_popup->addEntry("a");
  m_popup->show();
  // With no extra windows or rectangles, the popup's own area alone could keep it open.
  m_popup->activateAutoHide(CSlickPopupMenu::AnimNone, {}, {});
  setMousePositionOverride(wxPoint(900, 700));
  // The popup's own timer finds the mouse outside and hides it, once.
  for (int i = 0; i < 3000 && m_popup->IsShown(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(5);
  }
  EXPECT_FALSE(m_popup->IsShown());
  EXPECT_FALSE(m_popup->isAutoHideActive());
  EXPECT_FALSE(m_popup->getEntries()[0]->IsThisEnabled());
  EXPECT_TRUE(log->contains("owner gone", basq::LogError));
  // One record means one notification: hiding went on after the exception and stopped the timer.
  EXPECT_EQ(log->records().size(), 1u);
}

TEST_F(UISlickPopupMenuTest, ChangeZorderMovesToTheWindow) {
  auto* anchor = new wxPanel(m_frame, wxID_ANY, wxPoint(30, 40), wxSize(20, 20));
  m_popup->SetSize(50, 60);
  m_popup->changeZorder(anchor);
  EXPECT_EQ(m_popup->GetPosition(), anchor->GetScreenPosition());
  // The window passed in supplies a position; its size, 20 x 20, must not carry over.
  EXPECT_EQ(m_popup->GetSize(), wxSize(50, 60));
}

}  // namespace
