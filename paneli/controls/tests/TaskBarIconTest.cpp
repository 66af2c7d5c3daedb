/*
 * Runs the task bar icon against a recording notification area, so the records meant for the shell
 * can be checked without a shell. The icon sends Add, Modify and Delete messages, and the area's
 * answer decides what the icon believes about its own presence. Shell callbacks go the other way:
 * they are fed in as raw window messages and come out as events and menu requests.
 */
#include <gtest/gtest.h>

#include <wx/frame.h>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/TaskBarIcon.h"

namespace {

using namespace paneli;

class CRecordingArea : public INotificationArea {
 public:
  // Keeps a copy of the newest record; the messages are kept in full, in order.
  bool notifyIcon(CTaskBarIcon&, Message message, const CNotifyIconRecord& record) override {
    messages.push_back(message);
    last = record;
    return accept;
  }
  std::vector<int> messages;
  CNotifyIconRecord last;
  // The answer given to the icon; false plays a shell that refuses.
  bool accept = true;
};

class CRecordingIcon : public CTaskBarIcon {
 public:
  std::vector<int> events;
  int menus = 0;

 protected:
  void onTaskBarEvent(TaskBarEvent event) override { events.push_back(event); }
  // Counts the requests and offers no menu, so nothing pops up during the test.
  wxMenu* createPopupMenu() override {
    ++menus;
    return nullptr;
  }
};

class UITaskBarIconTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // A skipped base set-up must not install the area; the test body does not run then.
    if (IsSkipped()) return;
    setNotificationArea(&m_area);
  }
  // The area is a member of the fixture, so the global pointer to it is cleared before it is
  // destroyed.
  void TearDown() override { setNotificationArea(nullptr); }
  CRecordingArea m_area;
};

TEST_F(UITaskBarIconTest, RecordsAsTheShellGetsThem) {
  basq::P<CRecordingIcon> icon(new CRecordingIcon);
  icon->hide();  // never shown: nothing called
  EXPECT_TRUE(m_area.messages.empty());
  // Before show() the icon and the text are just stored; the text goes out with the Add message.
  icon->setIconAndToolTipText(wxNullIcon, basq::String(std::string(200, 't')));
  EXPECT_TRUE(m_area.messages.empty());
  icon->show();
  EXPECT_EQ(m_area.messages, std::vector<int>{INotificationArea::Add});
  EXPECT_EQ(m_area.last.cbSize, 952u);
  EXPECT_EQ(m_area.last.uID, 42u);
  EXPECT_EQ(m_area.last.uCallbackMessage, 0x8539u);
  EXPECT_EQ(m_area.last.uFlags, 7u);
  // The shell's field holds 128 characters with the ending zero, so 200 are cut to 127.
  EXPECT_EQ(m_area.last.szTip.size(), 127u);
  EXPECT_TRUE(icon->showNotification(basq::String(std::string(100, 'T')), basq::String(std::string(300, 'x')),
                                     CTaskBarIcon::NotifyIconWarning, 5000));
  EXPECT_EQ(m_area.messages.back(), INotificationArea::Modify);
  // The balloon adds 16 to the 7 of the plain record.
  EXPECT_EQ(m_area.last.uFlags, 23u);
  // The title is cut from 100 to 63 and the text from 300 to 255, each leaving room for the ending
  // zero.
  EXPECT_EQ(m_area.last.szInfoTitle.size(), 63u);
  EXPECT_EQ(m_area.last.szInfo.size(), 255u);
  EXPECT_EQ(m_area.last.dwInfoFlags, 2u);
  EXPECT_EQ(m_area.last.uTimeout, 5000u);
  // An empty text: no icon flags and no time-out.
  icon->showNotification("Title", basq::String(), CTaskBarIcon::NotifyIconError, 5000);
  EXPECT_EQ(m_area.last.dwInfoFlags, 0u);
  EXPECT_EQ(m_area.last.uTimeout, 0u);
  // A refused delete leaves the icon present: the next update deletes again.
  m_area.accept = false;
  icon->hide();
  m_area.accept = true;
  icon->hide();
  EXPECT_EQ(m_area.messages.back(), INotificationArea::Delete);
  const size_t count = m_area.messages.size();
  // The delete was accepted this time, so a further hide() has nothing to remove and sends
  // nothing.
  icon->hide();
  EXPECT_EQ(m_area.messages.size(), count);
}

TEST_F(UITaskBarIconTest, ClicksAndTheTaskBarButton) {
  basq::P<CRecordingIcon> icon(new CRecordingIcon);
  intptr_t result = 0;
  // 0x8539 and 42 are the callback message and icon id from the record above; the last value says
  // what happened. The answer is false even though the event is delivered.
  EXPECT_FALSE(icon->handleWindowsMessage(result, 0x8539, 42, 0x205));
  EXPECT_FALSE(icon->handleWindowsMessage(result, 0x8539, 42, 0x405));
  EXPECT_FALSE(icon->handleWindowsMessage(result, 0x8538, 42, 0x201));  // another message
  EXPECT_EQ(icon->events, (std::vector<int>{CTaskBarIcon::RightButtonUp, CTaskBarIcon::BalloonClicked}));
  EXPECT_EQ(icon->menus, 1);  // asked once, for the right button's release
  // Without successful initialisation, the task bar button calls answer false and do nothing more.
  EXPECT_FALSE(icon->setTaskBarProgress(0.5));
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  auto* frame = new wxFrame(nullptr, wxID_ANY, "task bar");
  // Initialising fails here with a logged warning and no exception, and the features stay off for
  // the calls below.
  EXPECT_FALSE(icon->initWindowsTaskBarFeatures(frame));
  EXPECT_TRUE(log->contains("Cannot init ITaskbarList instance", basq::LogWarning));
  EXPECT_FALSE(icon->areWindowsTaskBarFeaturesActivated());
  EXPECT_FALSE(icon->setTaskBarProgressState(CTaskBarIcon::ProgressNormal));
  EXPECT_FALSE(icon->setTaskBarButtonImageAndToolTipText(nullptr, "tip"));
  frame->Destroy();
}

}  // namespace
