/*
 * Exercises the window helpers: message text, sizer searches, modal dialogs, bitmaps, image
 * scaling and page effects. The plain tests get by without a display, as they use only strings,
 * geometry, events, sizers, image data and empty bitmaps; those on the UIUtils fixture create
 * windows and are skipped without one. The sizer tests build small trees by hand and compare the
 * returned pointers with the items they added. Modal requests pass through the process-wide
 * g_ShowModalEvent, so each listener has to leave it before the next test.
 */
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/statbox.h>

#include <algorithm>
#include <cstring>

#include "TestSupport.h"
#include "paneli/UIEffectProvider.h"
#include "paneli/UIUtils.h"

using basq::String;
using namespace paneli;

namespace {

// Answers every modal request with a fixed result, or leaves it alone.
class ModalListener : public basq::CBase, public IEventListener<ShowModalEvent> {
 public:
  explicit ModalListener(int result, bool answer = true) : m_result(result), m_answer(answer) {
    g_ShowModalEvent.addListener(this);
  }
  // The global source outlives the listener and would otherwise keep a dangling pointer. A
  // listener that has already left is removed a second time here, so removeListener has to
  // tolerate one it does not know.
  ~ModalListener() override { g_ShowModalEvent.removeListener(this); }
  void onEvent(ShowModalEvent& e) override {
    seen = e.dialog;
    shownWhenAsked = e.dialog && e.dialog->IsShown();
    if (m_answer) e.result = m_result;
  }
  // Counted, not just flagged, so that a second notification would fail the test.
  void onEventSourceDestroyed(TEventSource<ShowModalEvent>*) override { ++sourceGone; }

  wxDialog* seen = nullptr;
  // Starts as true so that a listener that is never asked fails the check for false.
  bool shownWhenAsked = true;
  int sourceGone = 0;

 private:
  int m_result;
  bool m_answer;
};

// A frame for the sizer tests, freed with the test.
class UIUtils : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // GTEST_SKIP returns only from the base class's SetUp, so the skip is tested again before a
    // window is made.
    if (IsSkipped()) return;
    frame = new wxFrame(nullptr, wxID_ANY, "sizers");
    panel = new wxPanel(frame);
  }
  // This also runs after a skipped set-up, where frame is null and delete does nothing. Deleting
  // the frame destroys its child windows, so the tests never free their controls.
  void TearDown() override { delete frame; }

  wxButton* button(const char* label) { return new wxButton(panel, wxID_ANY, label); }

  wxFrame* frame = nullptr;
  wxPanel* panel = nullptr;
};

}  // namespace

TEST(MessageBoxText, EveryEmptyLineGetsOneSpace) {
  // Three breaks in a row enclose two empty lines and get two spaces, so neighbouring pairs
  // overlap: replacing each "\n\n" in a single pass would miss the second. The empty text before a
  // leading break or after a trailing one gets no space.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\n\n\nb", "a\n \n \nb"}, {"a\n\nb", "a\n \nb"}, {"a\nb", "a\nb"}, {"\n\n", "\n \n"},
      {"\n\n\n\n", "\n \n \n \n"}, {"", ""},            {"no breaks", "no breaks"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageBoxText(c.in), String(c.out)) << c.in;
}

TEST(TextForms, GeometryPrintsAsTuples) {
  EXPECT_EQ(paneli::toString(wxRect(1, 2, 3, 4)), String("(1,2,3,4)"));
  EXPECT_EQ(paneli::toString(wxPoint(-5, 7)), String("(-5,7)"));
  EXPECT_EQ(paneli::toString(wxSize(640, 480)), String("(640,480)"));
}

TEST(EventSource, ListenersHearTheSourceGoAndNothingAfterLeaving) {
  basq::P<ModalListener> staying = new ModalListener(0);
  // The constructor joined the global source; leaving it means that sourceGone can only count the
  // local source below.
  g_ShowModalEvent.removeListener(staying.get());
  {
    TEventSource<ShowModalEvent> source;
    source.addListener(staying.get());
    ShowModalEvent e;
    source.fire(e);
    EXPECT_EQ(source.getListenerCount(), 1u);
  }
  EXPECT_EQ(staying->sourceGone, 1);
}

TEST(Sizers, NestedSizersAreFoundDepthFirst) {
  // Sizers added to another sizer are owned by it, so mid and deep come from new and go with root.
  // The stray one is never added and lives on the stack.
  wxBoxSizer root(wxVERTICAL);
  auto* mid = new wxBoxSizer(wxHORIZONTAL);
  auto* deep = new wxBoxSizer(wxVERTICAL);
  root.AddSpacer(5);
  root.Add(mid);
  mid->AddStretchSpacer();
  wxSizerItem* deepItem = mid->Add(deep);
  wxBoxSizer stray(wxVERTICAL);

  EXPECT_EQ(findItemForSizer(&root, deep), deepItem);
  EXPECT_EQ(findItemForSizer(&root, &stray), nullptr);
  // A bogus non-null value, never dereferenced, shows that the search really writes its out
  // parameter.
  wxSizerItem* item = reinterpret_cast<wxSizerItem*>(1);
  EXPECT_EQ(findParentSizer(&root, deep, &item), mid);
  EXPECT_EQ(item, deepItem);
  EXPECT_EQ(findParentSizer(&root, mid, &item), &root);
  // Before this call item still holds the entry of mid, so null afterwards proves that a failed
  // search clears it.
  EXPECT_EQ(findParentSizer(&root, &stray, &item), nullptr);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(findParentSizer(&root, deepItem), mid);
  // This overload looks for an item, so it also finds a spacer, which holds no sizer. The cast
  // selects GetItem by index, as a bare 0 could also mean a null pointer.
  EXPECT_EQ(findParentSizer(&root, root.GetItem(size_t(0))), &root);
}

TEST(Sizers, ReserveSpaceFlagsChangeOnlyThatFlag) {
  wxBoxSizer root(wxVERTICAL);
  wxSizerItem* spacer = root.AddSpacer(3);
  wxSizerItem* nested = root.Add(new wxBoxSizer(wxHORIZONTAL), 0, wxEXPAND | wxALL);
  // One level further down, this spacer must keep its flags when only the direct children of root
  // are changed.
  wxSizerItem* inner = nested->GetSizer()->AddSpacer(1);
  setReserveSpaceIfHiddenFlagForDirectChildren(&root, true);
  EXPECT_TRUE(spacer->GetFlag() & wxRESERVE_SPACE_EVEN_IF_HIDDEN);
  EXPECT_EQ(nested->GetFlag(), wxEXPAND | wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN);
  EXPECT_FALSE(inner->GetFlag() & wxRESERVE_SPACE_EVEN_IF_HIDDEN);
  setReserveSpaceIfHiddenFlag(nested, false);
  EXPECT_EQ(nested->GetFlag(), wxEXPAND | wxALL);
}

TEST(Bitmaps, InvalidBitmapsAreTheSame) {
  EXPECT_TRUE(isSameBitmap(wxBitmap(), wxBitmap()));
  EXPECT_TRUE(isSameBitmap(wxNullBitmap, wxBitmap()));
}

// wx alone leaves 254 here and there in a stretched opaque picture.
TEST(Images, AStretchedPictureOfOneAlphaKeepsIt) {
  for (unsigned char a : {255, 128, 0}) {
    wxImage image(4, 2);
    image.InitAlpha();
    // One alpha byte for each of the 4 x 2 pixels.
    std::memset(image.GetAlpha(), a, 8);
    // Two sizes enlarge the picture and the last one halves it.
    for (const wxSize& size : {wxSize(117, 3), wxSize(300, 7), wxSize(2, 1)}) {
      const wxImage scaled = scaleImageHighQuality(image, size.x, size.y);
      ASSERT_EQ(scaled.GetSize(), size);
      const unsigned char* alpha = scaled.GetAlpha();
      EXPECT_TRUE(std::all_of(alpha, alpha + size.x * size.y, [&](unsigned char v) { return v == a; })) << int(a);
    }
  }
  // Alpha of several values is resampled.
  wxImage ramp(2, 1);
  ramp.InitAlpha();
  // InitAlpha made both pixels opaque, so the alpha now runs from 255 to 0.
  ramp.GetAlpha()[1] = 0;
  const wxImage scaled = scaleImageHighQuality(ramp, 8, 1);
  EXPECT_GT(scaled.GetAlpha()[0], scaled.GetAlpha()[7]);
}

TEST_F(UIUtils, BitmapsAreTheSameWhenTheyShareTheirImage) {
  wxBitmap a(8, 8);
  wxBitmap copy = a;
  // Equal size is not enough: copy shares the data of a, while this one has data of its own.
  wxBitmap b(8, 8);
  EXPECT_TRUE(isSameBitmap(a, copy));
  EXPECT_FALSE(isSameBitmap(a, b));
  EXPECT_FALSE(isSameBitmap(a, wxBitmap()));
  EXPECT_FALSE(isSameBitmap(wxBitmap(), a));
}

TEST_F(UIUtils, ShowModalRunsTheDialogUnlessAListenerTakesOver) {
  wxDialog dialog(frame, wxID_ANY, "modal");
  // Queued beforehand, because showModal blocks; the call is run by the dialog's own event loop.
  dialog.CallAfter([&dialog] { dialog.EndModal(7); });
  EXPECT_EQ(showModal(&dialog), 7);

  {
    basq::P<ModalListener> listener = new ModalListener(5);
    EXPECT_EQ(showModal(&dialog), 5);
    EXPECT_EQ(listener->seen, &dialog);
    EXPECT_FALSE(listener->shownWhenAsked);
    EXPECT_FALSE(dialog.IsShown());
  }
  {
    basq::P<ModalListener> idle = new ModalListener(5, false);
    // The listener is asked but sets no result, and 0 comes back. The dialog is not run either:
    // nothing is queued to end it, so it would wait forever.
    EXPECT_EQ(showModal(&dialog), 0);
  }
  EXPECT_EQ(g_ShowModalEvent.getListenerCount(), 0u);
}

TEST_F(UIUtils, TheTopLevelParentOfAWindowInADialogIsTheDialog) {
  // The dialog is itself a child of the frame, so the walk upwards must stop at the first
  // top-level window.
  auto* dialog = new wxDialog(frame, wxID_ANY, "d");
  auto* inner = new wxPanel(dialog);
  auto* b = new wxButton(inner, wxID_ANY, "b");
  EXPECT_EQ(getTopLevelParentWindow(b), dialog);
  EXPECT_EQ(getTopLevelParentWindow(dialog), dialog);
  EXPECT_EQ(getTopLevelParentWindow(panel), frame);
  EXPECT_EQ(getTopLevelParentWindow(nullptr), nullptr);
}

TEST_F(UIUtils, SizerItemOfAWindowCountsSpacersAndSizers) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(sizer);
  sizer->AddSpacer(4);
  sizer->Add(new wxBoxSizer(wxHORIZONTAL));
  wxButton* third = button("third");
  wxSizerItem* item = sizer->Add(third);
  // Neither a valid position nor the -1 for "not found", so both outcomes have to be written.
  int index = -7;
  EXPECT_EQ(findSizerItemForWindow(third, &index), item);
  // The spacer is 0, the empty sizer 1 and the button 2.
  EXPECT_EQ(index, 2);

  wxButton* loose = button("loose");
  EXPECT_EQ(findSizerItemForWindow(loose, &index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(findSizerItemForWindow(nullptr, &index), nullptr);
  EXPECT_EQ(index, -1);

  setReserveSpaceIfHiddenFlag(third, true);
  EXPECT_TRUE(item->GetFlag() & wxRESERVE_SPACE_EVEN_IF_HIDDEN);
  setReserveSpaceIfHiddenFlag(loose, true);  // not in a sizer: nothing happens
}

TEST_F(UIUtils, RemovingANestedSizerHidesItsWindowsAndKeepsThem) {
  auto* root = new wxBoxSizer(wxVERTICAL);
  panel->SetSizer(root);
  auto* mid = new wxBoxSizer(wxVERTICAL);
  auto* target = new wxBoxSizer(wxHORIZONTAL);
  root->Add(mid);
  mid->Add(target);
  wxButton* a = button("a");
  target->Add(a);
  // This panel is an item of target and has a sizer of its own with one more button, which the
  // walk has to enter through the window.
  auto* innerPanel = new wxPanel(panel);
  auto* innerSizer = new wxBoxSizer(wxVERTICAL);
  innerPanel->SetSizer(innerSizer);
  wxButton* c = new wxButton(innerPanel, wxID_ANY, "c");
  innerSizer->Add(c);
  target->Add(innerPanel);
  wxButton* outside = button("outside");
  root->Add(outside);

  // From here on target serves only as an address to search for.
  removeSizerAndHideWindows(root, target);
  EXPECT_EQ(mid->GetItemCount(), 0u);
  EXPECT_EQ(findItemForSizer(root, target), nullptr);
  EXPECT_FALSE(a->IsShown());
  EXPECT_FALSE(innerPanel->IsShown());
  // IsShown reports a window's own state, not that of its parents, so c must have been hidden
  // itself.
  EXPECT_FALSE(c->IsShown());  // windows' own sizers are walked too
  EXPECT_TRUE(outside->IsShown());
  EXPECT_EQ(a->GetParent(), panel);  // the windows stay

  // A sizer held by a window item is found through that window.
  EXPECT_EQ(findItemForSizer(root, innerSizer), nullptr);
  innerPanel->Show();
  // Back in the tree as a window item, the panel makes its own sizer reachable; the parent
  // reported is root, which holds that item.
  root->Add(innerPanel);
  EXPECT_EQ(findParentSizer(root, innerSizer), root);
}

TEST_F(UIUtils, ShowingAndReparentingWalkTheSizerTree) {
  auto* root = new wxBoxSizer(wxVERTICAL);
  auto* nested = new wxBoxSizer(wxHORIZONTAL);
  wxButton* a = button("a");
  wxButton* b = button("b");
  root->Add(a);
  root->AddSpacer(2);
  root->Add(nested);
  nested->Add(b);
  panel->SetSizer(root);

  showAllWindowsInSizer(root, false);
  EXPECT_FALSE(a->IsShown());
  EXPECT_FALSE(b->IsShown());
  showAllWindowsInSizer(root, true);
  // The button in the nested sizer shows that the walk goes below the first level.
  EXPECT_TRUE(b->IsShown());

  auto* other = new wxPanel(frame);
  reparentControlsInSizer(root, other);
  EXPECT_EQ(a->GetParent(), other);
  EXPECT_EQ(b->GetParent(), other);
}

TEST_F(UIUtils, StaticBoxesTakeTheirParentsBackground) {
  panel->SetBackgroundColour(*wxRED);
  auto* box = new wxStaticBox(panel, wxID_ANY, "box");
  auto* inner = new wxPanel(panel);
  // A colour different from the outer panel's shows that each box takes that of its direct parent,
  // not one colour for the whole frame.
  inner->SetBackgroundColour(*wxBLUE);
  auto* innerBox = new wxStaticBox(inner, wxID_ANY, "inner");
  fixStaticBoxBackgroundColors(frame);
  EXPECT_EQ(box->GetBackgroundColour(), *wxRED);
  EXPECT_EQ(innerBox->GetBackgroundColour(), *wxBLUE);
  // Null is accepted and must simply return.
  fixStaticBoxBackgroundColors(nullptr);
}

TEST_F(UIUtils, TheNoEffectProviderShowsAndHidesAtOnce) {
  basq::P<IUIEffectProvider> provider = new CNoUIEffectProvider();
  wxPanel* page = new wxPanel(frame);
  provider->hidePage(page, IUIEffectProvider::FlowHorizontalForward, 0);
  // Checked straight after the call, with no event loop running, so the page must already be
  // hidden when hidePage returns.
  EXPECT_FALSE(page->IsShown());
  provider->showPage(page, IUIEffectProvider::FlowNone, 0);
  EXPECT_TRUE(page->IsShown());
}
