/*
 * Tests the time field: a text control holding HH:MM, a spin control beside it, and the event that
 * reports changes in minutes since midnight. The caret's position picks the field that keys and
 * spin clicks change. Edits by the user send an event, while setting the value from code sends
 * none. The fixture collects the reported minutes, so a test clears the list before the step it
 * wants to look at.
 */
#include <gtest/gtest.h>

#include <wx/frame.h>

#include "TestSupport.h"
#include "paneli/TimeCtrl.h"

namespace {

using namespace paneli;

class UITimeCtrlTest : public paneli_test::UIFrameFixture {
 protected:
  UITimeCtrlTest() : UIFrameFixture({"time", wxDefaultSize, false}) {}
  void fillFrame() override {
    m_time = new CTimeCtrl(m_frame, 4711, 0);
    // Bound for the whole test, so the id and the sender are checked on every event, not in one
    // test alone.
    m_time->Bind(wxEventTypeTag<CTimeCtrlEvent>(wxuEVT_TIMECHANGE), [this](CTimeCtrlEvent& event) {
      events.push_back(event.getTimeValue());
      EXPECT_EQ(event.GetId(), 4711);
      EXPECT_EQ(event.GetEventObject(), m_time);
    });
  }
  CTimeTextCtrl* text() { return m_time->getTextCtrl(); }

  CTimeCtrl* m_time = nullptr;
  std::vector<int> events;
};

// Typed digits overwrite in place and the field is clamped: 9 at the start of 05:30 would make 95
// hours and becomes 23. Deleting puts a 0 in the digit's place, and the caret steps over the
// colon. Typing at the end changes nothing, yet still counts one event.
TEST_F(UITimeCtrlTest, KeyScripts) {
  const struct {
    const char* start;
    int caret;
    std::vector<int> keys;  // 1000 + key: with Shift
    const char* text;
    int caretAfter;
    int events;
  } scripts[] = {
      {"05:30", 0, {'9'}, "23:30", 1, 1},
      {"05:30", 1, {'7'}, "07:30", 3, 1},
      {"05:30", 4, {'7'}, "05:37", 5, 1},
      {"05:30", 5, {'7'}, "05:30", 5, 1},  // the text never grows
      {"12:34", 4, {WXK_DELETE}, "12:30", 5, 1},
      {"12:34", 3, {WXK_BACK}, "10:34", 1, 1},
      {"12:34", 0, {WXK_BACK}, "12:34", 0, 0},
      {"23:00", 0, {WXK_UP}, "00:00", 0, 1},
      {"12:00", 3, {WXK_DOWN}, "12:59", 3, 1},
      {"12:00", 0, {WXK_TAB}, "12:00", 3, 0},
      {"12:00", 3, {WXK_TAB}, "12:00", 0, 0},
      {"12:00", 3, {1000 + WXK_TAB}, "12:00", 0, 0},
      {"12:00", 0, {1000 + WXK_TAB}, "12:00", 3, 0},
      {"12:00", 1, {WXK_RIGHT, WXK_RIGHT}, "12:00", 4, 0},
      {"12:00", 4, {WXK_LEFT, WXK_LEFT}, "12:00", 1, 0},
      {"12:00", 2, {'9'}, "12:59", 4, 1},  // the caret on the colon: the minutes take it, clamped
      {"12:00", 0, {'a', ' '}, "12:00", 0, 0},
      {"00:00", 0, {'1', '7', '4', '5'}, "17:45", 5, 4},
  };
  for (const auto& s : scripts) {
    // ChangeValue sends no text event, and the caret is placed after it because setting the text
    // may move it.
    text()->ChangeValue(s.start);
    text()->SetInsertionPoint(s.caret);
    events.clear();
    // The wxWidgets key codes used here are below 1000, so the remainder gives back the key and
    // the size tells whether Shift was added.
    for (int key : s.keys) text()->handleKeyPress(key % 1000, key >= 1000);
    EXPECT_EQ(text()->GetValue(), s.text) << s.start << " at " << s.caret;
    EXPECT_EQ(text()->GetInsertionPoint(), s.caretAfter) << s.start << " at " << s.caret;
    EXPECT_EQ(static_cast<int>(events.size()), s.events) << s.start << " at " << s.caret;
  }
  text()->ChangeValue("05:30");
  text()->SetInsertionPoint(0);
  events.clear();
  text()->handleKeyPress('9', false);
  // 23:30 is 23 * 60 + 30 = 1410, the clamped time and not the typed one.
  EXPECT_EQ(events, std::vector<int>{1410});
}

// Values past the day wrap, 1500 - 1440 = 60 giving 01:00, but a negative one becomes 00:00 and
// does not count back from midnight.
TEST_F(UITimeCtrlTest, ValuesWrapAndSendNoEvent) {
  const struct {
    int value;
    const char* text;
  } table[] = {{0, "00:00"}, {1439, "23:59"}, {1500, "01:00"}, {-30, "00:00"}, {75, "01:15"}};
  for (const auto& t : table) {
    m_time->setTimeValue(t.value);
    EXPECT_EQ(text()->GetValue(), t.text) << t.value;
  }
  EXPECT_TRUE(events.empty());
  m_time->setTimeValue(75);
  EXPECT_EQ(m_time->getTimeValue(), 75);
  // The field wraps alone: no carry into the hours.
  text()->SetInsertionPoint(4);
  text()->ChangeValue("01:59");
  // The caret goes into the minutes, so incCurrentField() steps those.
  text()->SetInsertionPoint(4);
  text()->incCurrentField();
  EXPECT_EQ(text()->GetValue(), "01:00");
  // The event carries the whole time after the step, 1 * 60 + 0 = 60, not the minutes field.
  EXPECT_EQ(events, std::vector<int>{60});

  // A spin click steps the field that holds the caret; a character event
  // goes through the key handling and no further.
  events.clear();
  // Into the hours: the click takes 01:00 to 00:00, and the 2 typed next lands on the tens, giving
  // 20:00.
  text()->SetInsertionPoint(0);
  wxSpinEvent down(wxEVT_SPIN_DOWN, m_time->getSpinCtrl()->GetId());
  down.SetEventObject(m_time->getSpinCtrl());
  m_time->getSpinCtrl()->ProcessWindowEvent(down);
  EXPECT_EQ(text()->GetValue(), "00:00");
  wxKeyEvent key(wxEVT_CHAR);
  key.m_keyCode = '2';
  text()->ProcessWindowEvent(key);
  EXPECT_EQ(text()->GetValue(), "20:00");
  // One event for the click and one for the key: 0, then 20 * 60 = 1200.
  EXPECT_EQ(events, (std::vector<int>{0, 1200}));
}

TEST_F(UITimeCtrlTest, RegisteredNamesWithoutNamespace) {
  for (const char* name : {"CTimeCtrl", "CTimeTextCtrl", "CTimeSpinCtrl", "CTimeCtrlEvent"})
    EXPECT_NE(wxClassInfo::FindClass(name), nullptr) << name;
  EXPECT_EQ(wxClassInfo::FindClass("paneli::CTimeCtrl"), nullptr);
  // Made by name with the default constructor, as a resource would do it, and not yet created as a
  // window. It has no parent to delete it, so the test does.
  wxObject* made = wxCreateDynamicObject("CTimeCtrl");
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsKindOf(wxCLASSINFO(wxPanel)));
  delete made;
  EXPECT_TRUE(text()->IsKindOf(wxCLASSINFO(CTextCtrl)));
}

}  // namespace
