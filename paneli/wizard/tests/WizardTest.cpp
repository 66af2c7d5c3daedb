/*
 * Drives pages, modules, the active slot and the dialog with real windows and checks the order of
 * the calls they make. Recording classes append entries such as "p.enter2" to one journal, which
 * the fixture's take() returns and empties, so a check sees what happened since the one before.
 * The number is the direction: 0 forward, 1 backward, 2 direct. Dialog tests queue their steps
 * before ShowModal, because that call blocks until a step closes the dialog.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>

#include <functional>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/UIModuleDialog.h"
#include "paneli/UIModules.h"
#include "paneli/UIPage.h"

namespace {

using namespace paneli;

// A page that writes what happens to it into a shared journal.
class CRecordingPage : public CUIPagePanel {
 public:
  // The journal is held by reference and must outlive the page; the fixture owns it.
  CRecordingPage(wxWindow* parent, const char* name, std::vector<std::string>& journal)
      : CUIPagePanel(parent, name), m_journal(journal) {}
  bool verifyAndStoreData() override {
    // Noted before the answer is given, so refused attempts show up in the journal too.
    m_journal.push_back(getPageName().toUTF8() + ".verify");
    return accept;
  }
  void skipped_updateData() override { m_journal.push_back(getPageName().toUTF8() + ".skipped"); }
  bool shouldBeSkipped() override { return skip; }
  bool confirmAbort() override { return allowAbort; }
  // Without an info of its own the page gives the default one, which leaves the labels to the
  // dialog.
  basq::P<CUIPageInfo> getPageInfo() override { return info ? info : CUIPagePanel::getPageInfo(); }
  void enter(IUIModuleContext* context, NavDirection direction) override {
    // Written before the base call, so the entry is there even if that call throws.
    m_journal.push_back(getPageName().toUTF8() + ".enter" + std::to_string(direction));
    CUIPagePanel::enter(context, direction);
  }
  void leave(NavDirection direction) override {
    m_journal.push_back(getPageName().toUTF8() + ".leave" + std::to_string(direction));
    CUIPagePanel::leave(direction);
  }
  bool accept = true, skip = false, allowAbort = true;
  basq::P<CUIPageInfo> info;

 private:
  std::vector<std::string>& m_journal;
};

// Makes the pass-through action visible as a "gate" entry.
class CRecordingGateway : public CGatewayUIModule {
 public:
  explicit CRecordingGateway(std::vector<std::string>& journal) : m_journal(journal) {}

 protected:
  void onPassThrough() override { m_journal.push_back("gate"); }

 private:
  std::vector<std::string>& m_journal;
};

class CSkippingChain : public CUIModuleChain {
 public:
  // The chain asks about indices from 0 up, so -1 rules out none.
  int unusable = -1;

 protected:
  bool canUseSubModule(int index) override { return index != unusable; }
};

class UIWizardTest : public paneli_test::UIFrameFixture {
 protected:
  UIWizardTest() : UIFrameFixture({"wizard", wxDefaultSize, false}) {}
  void fillFrame() override {
    m_parent = new wxPanel(m_frame);
    // The sizer is what new pages are added to when they are created.
    m_parent->SetSizer(new wxBoxSizer(wxVERTICAL));
  }
  // The parent window owns the page and deletes it, so tests hold plain pointers.
  CRecordingPage* page(const char* name, wxWindow* parent = nullptr) {
    return new CRecordingPage(parent ? parent : m_parent, name, journal);
  }
  // Leaves an empty journal behind, which keeps later expectations short.
  std::vector<std::string> take() { return std::exchange(journal, {}); }

  wxPanel* m_parent = nullptr;
  std::vector<std::string> journal;
};

using Moves = std::vector<int>;

// Takes one module through its three positions, then through a skipped page and a destroyed one.
TEST_F(UIWizardTest, SinglePageModulePositions) {
  auto* p = page("p");
  EXPECT_FALSE(p->IsShown());
  basq::P<IUIModule> module = p->createModule();
  // The failed module's constructor throws, so its destructor does not run and the first module
  // stays the owner.
  EXPECT_THROW(p->createModule(), basq::CError);  // one owner per page
  // Entering alone leaves the page hidden; the first nextPage enters it.
  module->enter(nullptr, IUIPage::NavDirect);
  EXPECT_EQ(module->nextPage(), IUIModule::NavigateMoved);
  EXPECT_TRUE(p->IsShown());
  p->accept = false;
  // The refusal keeps the position, so the call after it verifies a second time.
  EXPECT_EQ(module->nextPage(), IUIModule::NavigateRefused);
  p->accept = true;
  EXPECT_EQ(module->nextPage(), IUIModule::NavigateEnd);
  EXPECT_FALSE(p->IsShown());
  // The module now stands after its page, which therefore lies behind it.
  EXPECT_TRUE(module->hasPrevPage());
  EXPECT_EQ(module->prevPage(), IUIModule::NavigateMoved);
  EXPECT_EQ(module->prevPage(), IUIModule::NavigateEnd);  // no verify going back
  // The first entry has 2 because the module passes on the direction it was entered with; the
  // return uses 1 whatever that was. The two verify entries are the refusal and the acceptance.
  EXPECT_EQ(take(), (std::vector<std::string>{"p.enter2", "p.verify", "p.verify", "p.leave0", "p.enter1", "p.leave1"}));
  // Skipped: skipped_updateData once, not on the way back.
  p->skip = true;
  // Going back already ended before the page; the reset also resets the page itself.
  module->resetState();
  // A page to be skipped counts as no page, although the module still owns it.
  EXPECT_FALSE(module->hasAnyPages() || module->hasExactlyOnePage() || module->hasNextPage());
  EXPECT_EQ(module->nextPage(), IUIModule::NavigateEnd);
  // The page is asked again whether to skip and still says yes, so the module goes back past it
  // without an entry.
  EXPECT_EQ(module->prevPage(), IUIModule::NavigateEnd);
  EXPECT_EQ(take(), std::vector<std::string>{"p.skipped"});
  // The page's window goes: the module has no page left.
  delete p;
  // The page's destructor has called detachPage, so the module finds a null pointer instead of a
  // deleted page.
  EXPECT_EQ(module->nextPage(), IUIModule::NavigateEnd);
  EXPECT_EQ(module->prevPage(), IUIModule::NavigateEnd);
  EXPECT_FALSE(module->hasAnyPages());
  // With no page to ask, nothing objects to an abort.
  EXPECT_TRUE(module->confirmAbort());
}

// Covers the effect flow for each direction, a page entered without being shown, the owner rules
// and the ways a page window is created.
TEST_F(UIWizardTest, PagesEnterLeaveAndOwners) {
  auto* p = page("p");
  const struct {
    IUIPage::NavDirection direction;
    bool vertical;
    IUIEffectProvider::NavFlow flow;
  } flows[] = {{IUIPage::NavForward, false, IUIEffectProvider::FlowHorizontalForward},
               {IUIPage::NavBackward, false, IUIEffectProvider::FlowHorizontalBack},
               {IUIPage::NavDirect, false, IUIEffectProvider::FlowNone},
               {IUIPage::NavForward, true, IUIEffectProvider::FlowVerticalForward},
               {IUIPage::NavBackward, true, IUIEffectProvider::FlowVerticalBack},
               {IUIPage::NavDirect, true, IUIEffectProvider::FlowNone}};
  for (const auto& f : flows) {
    p->setPageFlowVertical(f.vertical);
    // Direct moves have no flow in either orientation; the orientation matters for forward and
    // backward.
    EXPECT_EQ(p->navDirectionToEffectFlow(f.direction), f.flow);
  }
  // Without auto show/hide: entered, but neither shown nor given to the
  // effect provider.
  p->setAutoShowHide(false);
  p->enter(nullptr, IUIPage::NavForward);
  // isEntered reports whether a context is held. The null context passed here makes it false even
  // after enter.
  EXPECT_FALSE(p->isEntered());
  EXPECT_FALSE(p->IsShown());
  // Owners: the same twice and null are fine, a second one is refused.
  basq::P<CSinglePageUIModule> first(new CSinglePageUIModule(p));
  // Setting the present owner again changes nothing and must not throw.
  p->setPageOwnerWeak(first.get());
  // The throwing constructor leaves first as the owner, so the page is not orphaned by the failed
  // attempt.
  EXPECT_THROW(CSinglePageUIModule second(p), basq::CError);
  first = nullptr;  // clears the owner
  // Succeeds because the destructor of the released module has reset the page's owner to null.
  basq::P<CSinglePageUIModule> again(new CSinglePageUIModule(p));
  // A page made without a parent has no window; one whose parent has no
  // sizer is hidden and added nowhere.
  CRecordingPage orphan(nullptr, "orphan", journal);
  // No window was created, so this page can live on the stack without a parent that would delete
  // it.
  EXPECT_FALSE(orphan.GetHandle());
  auto* bare = new wxPanel(m_frame);
  auto* unplaced = page("unplaced", bare);
  EXPECT_FALSE(unplaced->IsShown());
  EXPECT_EQ(bare->GetSizer(), nullptr);
  // The counterpart: a parent with a sizer has the page in it from creation on, although the page
  // is hidden.
  EXPECT_TRUE(m_parent->GetSizer()->GetItem(p));
  // A missing resource.
  try {
    // The constructor throws from createPanel, so the next line is reached only if the error is
    // missing.
    CUIPagePanel broken(m_parent, "broken", "NoSuchPanel");
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Error loading UI page panel 'NoSuchPanel'.");
    EXPECT_EQ(e.getDomain(), "res");
  }
}

// Follows index and journal through a chain of a gateway at 0 and pages a, b and c at 1 to 3.
TEST_F(UIWizardTest, ChainRunsItsSubModulesBothWays) {
  basq::P<CSkippingChain> chain(new CSkippingChain);
  // With no sub-modules the index moves from -1 to 0, which equals the count and is the end.
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateEnd);  // empty
  EXPECT_FALSE(chain->hasAnyPages() || chain->hasExactlyOnePage() || chain->hasNextPage() || chain->hasPrevPage());
  EXPECT_TRUE(chain->confirmAbort());
  chain->addSubModule(new CRecordingGateway(journal));
  chain->addSinglePageSubModule(page("a"));
  chain->addSinglePageSubModule(page("b"));
  chain->addSinglePageSubModule(page("c"));
  EXPECT_FALSE(chain->hasExactlyOnePage());
  // Needed after the call on the empty chain, which left the index at 0: without the reset the
  // first nextPage would go to 1 and miss the gateway.
  chain->resetState();
  chain->enter(nullptr, IUIPage::NavDirect);
  // One call passes the gateway and stops on a, the first module with a page.
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateMoved);
  // The chain enters its sub-modules with 0 going forward, although it was itself entered with
  // NavDirect.
  EXPECT_EQ(take(), (std::vector<std::string>{"gate", "a.enter0"}));
  EXPECT_EQ(chain->getPageName(), "a");
  // Just the gateway lies before a, and it has no page to go back to.
  EXPECT_FALSE(chain->hasPrevPage());
  EXPECT_TRUE(chain->hasNextPage());
  chain->unusable = 2;  // b is left out
  // From 1 the chain steps over 2 to 3, so b is neither entered nor told that it was skipped.
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateMoved);
  EXPECT_EQ(chain->getPageName(), "c");
  EXPECT_FALSE(chain->hasNextPage());
  // The same rule applies going back: from 3 over 2 to 1.
  EXPECT_EQ(chain->prevPage(), IUIModule::NavigateMoved);
  EXPECT_EQ(chain->getPageName(), "a");
  // There is no "c.verify", since c was left backward.
  EXPECT_EQ(take(), (std::vector<std::string>{"a.verify", "a.leave0", "c.enter0", "c.leave1", "a.enter1"}));
  // Refused data keeps the chain where it is.
  static_cast<CRecordingPage*>(m_parent->FindWindowByName("a"))->accept = false;
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateRefused);
  // Page a is at index 1, behind the gateway, and remains current.
  EXPECT_EQ(chain->getCurrentIndex(), 1);
  static_cast<CRecordingPage*>(m_parent->FindWindowByName("a"))->accept = true;
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateMoved);
  // Page c accepts and is left; the chain is now past its last sub-module.
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateEnd);
  EXPECT_EQ(chain->nextPage(), IUIModule::NavigateEnd);
  // The index rests at the count, 4, however often nextPage is called there.
  EXPECT_EQ(chain->getCurrentIndex(), 4);
  take();
  // From 4 the chain steps to 3, where c still stands after its page and so can show it again.
  EXPECT_EQ(chain->prevPage(), IUIModule::NavigateMoved);  // back onto the last page
  EXPECT_EQ(take(), std::vector<std::string>{"c.enter1"});
  // One page beside gateways is one page.
  basq::P<CUIModuleChain> one(new CUIModuleChain);
  one->addSubModule(new CRecordingGateway(journal));
  one->addSinglePageSubModule(page("only"));
  one->addSubModule(new CRecordingGateway(journal));
  // Works before the chain is entered, because the count does not depend on the current index.
  EXPECT_TRUE(one->hasExactlyOnePage());
}

// Records the slot's calls on a module.
class CRecordingModule : public basq::CBase, public virtual IUIModule {
 public:
  // Results are scripted in next and prev, so a test decides how the slot sees the module move.
  CRecordingModule(const char* name, std::vector<std::string>& journal) : m_name(name), m_journal(journal) {}
  void setAutoShowHidePages(bool) override {}
  bool getAutoShowHidePages() const override { return true; }
  void resetState() override { note("reset"); }
  void enter(IUIModuleContext*, IUIPage::NavDirection d) override { note("enter" + std::to_string(d)); }
  void leave(IUIPage::NavDirection d) override { note("leave" + std::to_string(d)); }
  bool confirmAbort() override { return true; }
  NavigateResult nextPage() override {
    note("next");
    // An empty script means the module is at its end; otherwise the first result is used up.
    return next.empty() ? NavigateEnd : take(next);
  }
  NavigateResult prevPage() override {
    note("prev");
    return prev.empty() ? NavigateEnd : take(prev);
  }
  basq::P<CUIPageInfo> getPageInfo() override { return new CUIPageInfo; }
  basq::String getPageName() override { return basq::String(m_name); }
  bool hasAnyPages() override { return true; }
  bool hasExactlyOnePage() override { return true; }
  bool hasNextPage() override { return false; }
  bool hasPrevPage() override { return false; }
  std::vector<NavigateResult> next, prev;

 private:
  static NavigateResult take(std::vector<NavigateResult>& v) {
    const NavigateResult r = v.front();
    v.erase(v.begin());
    return r;
  }
  void note(const std::string& what) { m_journal.push_back(m_name + "." + what); }
  std::string m_name;
  std::vector<std::string>& m_journal;
};

// Checks the slot's call order for a plain assignment, a refused and a forced clearing, and an
// assignment that fails and is rolled back.
TEST_F(UIWizardTest, ActiveSlotAssignsClearsAndRollsBack) {
  basq::P<CActiveUIModuleSlot> slot(new CActiveUIModuleSlot);
  // An empty slot counts as cleared.
  EXPECT_TRUE(slot->tryClear(false, IUIPage::NavForward));
  basq::P<CRecordingModule> a(new CRecordingModule("a", journal));
  // The new module must report one move, its first page, for the assignment to succeed.
  a->next = {IUIModule::NavigateMoved};
  EXPECT_TRUE(slot->tryAssign(a.get(), nullptr, IUIPage::NavForward));
  EXPECT_EQ(take(), (std::vector<std::string>{"a.reset", "a.enter0", "a.next"}));
  // Refusing without force: stays; with force: left.
  a->next = {IUIModule::NavigateRefused};
  // The refusal stops before leave, so the module stays active and entered.
  EXPECT_FALSE(slot->tryClear(false, IUIPage::NavForward));
  EXPECT_EQ(slot->getModule().get(), a.get());
  a->next = {IUIModule::NavigateRefused};
  EXPECT_TRUE(slot->tryClear(true, IUIPage::NavForward));
  // Both attempts ask the module for its next page, but just the forced one leaves it.
  EXPECT_EQ(take(), (std::vector<std::string>{"a.next", "a.next", "a.leave0"}));
  EXPECT_FALSE(slot->getModule());
  // A new module without a first page: the error, the previous module back.
  a->next = {IUIModule::NavigateMoved};
  slot->tryAssign(a.get(), nullptr, IUIPage::NavForward);
  take();
  basq::P<CRecordingModule> b(new CRecordingModule("b", journal));
  // Used by the rollback: a must reach its first page again when it is restored.
  a->next = {IUIModule::NavigateMoved};
  // Walking out backward repeats prevPage until the end, so it is called twice here.
  a->prev = {IUIModule::NavigateMoved, IUIModule::NavigateEnd};
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  try {
    // b has no scripted result and returns NavigateEnd, which is the 1 in the message.
    slot->tryAssign(b.get(), nullptr, IUIPage::NavBackward);
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: new module's nextPage returned 1");
  }
  // First a is walked out backward, then b is entered and, after failing, left with 2. Last comes
  // the restart of a, also with 2, since a rollback is neither forward nor back.
  EXPECT_EQ(take(), (std::vector<std::string>{"a.prev", "a.prev", "a.leave1", "b.reset", "b.enter1", "b.next",
                                              "b.leave2", "a.reset", "a.enter2", "a.next"}));
  EXPECT_TRUE(log->contains("Exception in CActiveUIModuleSlot::tryAssign. Restoring previous module.", basq::LogError));
  // The caller sees the error, yet the slot holds the module it had before.
  EXPECT_EQ(slot->getModule().get(), a.get());
}

// Drives a dialog's modal loop: each step runs after the one before, as
// posted events.
struct CScript {
  // Shared by the posted events, because script() returns before the first step runs.
  wxDialog* dialog;
  std::vector<std::function<void()>> steps;
};
void runStep(const std::shared_ptr<CScript>& script, size_t i) {
  // An index past the last step ends the sequence.
  if (i >= script->steps.size()) return;
  script->steps[i]();
  // Posted, not called directly, so the dialog can handle events from this step before the next
  // one starts.
  script->dialog->CallAfter([script, i] { runStep(script, i + 1); });
}
void script(wxDialog& dialog, std::vector<std::function<void()>> steps) {
  auto shared = std::make_shared<CScript>(CScript{&dialog, std::move(steps)});
  // Waits in the event queue until the dialog's modal loop runs; the steps may refer to locals of
  // the test because ShowModal returns after them.
  dialog.CallAfter([shared] { runStep(shared, 0); });
}

void click(wxButton* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  // Handled before click returns, so a step can check labels and pages straight after it.
  button->ProcessWindowEvent(event);
}

// Walks three pages to the end and then cancels a second run from the first page.
TEST_F(UIWizardTest, DialogLabelsAndDrivesItsButtons) {
  CUIModuleDialog dialog(m_frame, "Wizard");
  basq::P<CUIModuleChain> chain(new CUIModuleChain);
  // The pages are children of the dialog's page parent, so they are shown within it.
  auto* first = page("first", dialog.getPageParent());
  auto* second = page("second", dialog.getPageParent());
  auto* third = page("third", dialog.getPageParent());
  for (auto* p : {first, second, third}) chain->addSinglePageSubModule(p);
  dialog.setModule(chain.get());
  // Gives left and right label as one string, whether or not the buttons are visible.
  const auto labels = [&] {
    return (dialog.getLeftButton()->GetLabel() + "/" + dialog.getRightButton()->GetLabel()).utf8_string();
  };
  std::vector<std::string> seen;
  script(dialog, {
                     [&] { seen.push_back(labels()); },
                     [&] { click(dialog.getRightButton()); },
                     [&] { seen.push_back(labels()); },
                     [&] {
                       second->accept = false;  // refused: stays
                       // The module returns NavigateRefused, so labels and page must both be
                       // unchanged.
                       click(dialog.getRightButton());
                       seen.push_back(labels() + (second->IsShown() ? " on second" : ""));
                       second->accept = true;
                     },
                     [&] { click(dialog.getRightButton()); },
                     [&] { seen.push_back(labels()); },
                     [&] {
                       auto info = basq::P<CUIPageInfo>(new CUIPageInfo);
                       info->nextLabel = "Start";
                       info->showBack = false;
                       third->info = info;
                       // Changing the info alone does not touch the buttons; the page has to ask
                       // the dialog to read it again.
                       static_cast<IUIModuleContext*>(third->getContext())->reExaminePageInfo();
                       seen.push_back(labels() + (dialog.getLeftButton()->IsShown() ? "" : " back hidden"));
                     },
                     [&] { click(dialog.getRightButton()); },
                 });
  // The last click finishes the third page, whose NavigateEnd closes the dialog with wxID_OK.
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  // The left button reads Cancel on the first page alone, and Finish appears on the last until the
  // page's own label replaces it. A hidden button keeps its label.
  EXPECT_EQ(seen, (std::vector<std::string>{"Cancel/Next", "Back/Next", "Back/Next on second", "Back/Finish",
                                            "Back/Start back hidden"}));
  // Again from the first page; Cancel there asks the page.
  first->allowAbort = false;
  // ShowModal resets the chain, so the left button is Cancel again and asks the first page.
  script(dialog, {[&] { click(dialog.getLeftButton()); },
                  [&] {
                    seen.push_back(dialog.IsModal() ? "still open" : "closed");
                    first->allowAbort = true;
                    // The close box: a cancel request.
                    wxCommandEvent close(wxEVT_BUTTON, wxID_CANCEL);
                    // Goes to the dialog, not to a button, and so reaches onCancel; the page now
                    // agrees.
                    dialog.ProcessWindowEvent(close);
                  }});
  // The queued steps have not run yet, so this removes just the labels of the first run.
  seen.clear();
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(seen, std::vector<std::string>{"still open"});
  // Closing left the module, which left its page and dropped the page's context.
  EXPECT_FALSE(first->isEntered());
}

TEST_F(UIWizardTest, OnePageWizardIsAnOKCancelDialog) {
  CUIModuleDialog dialog(m_frame, "One");
  auto* only = page("only", dialog.getPageParent());
  // The handle returned by createModule ends with this statement; from then on the dialog keeps
  // the module.
  dialog.setModule(only->createModule().get());
  std::string seen;
  script(dialog, {[&] {
                    seen = (dialog.getLeftButton()->GetLabel() + "/" + dialog.getRightButton()->GetLabel()).utf8_string();
                    // OK stands on the left here, so the affirmative and escape ids must follow
                    // the swapped sides rather than the usual Next and Back.
                    EXPECT_EQ(dialog.GetAffirmativeId(), dialog.getLeftButton()->GetId());
                    EXPECT_EQ(dialog.GetEscapeId(), dialog.getRightButton()->GetId());
                  },
                  [&] { click(dialog.getLeftButton()); }});
  // The left click goes forward in this layout, so the page is verified and the result is wxID_OK.
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(seen, "OK/Cancel");
}

// Covers a dialog without a module, a module without a page, and a context that outlives its run.
TEST_F(UIWizardTest, DialogErrorsAndTheContextAfterwards) {
  CUIModuleDialog dialog(m_frame, "Errors");
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  // Thrown before a context is made or a module entered.
  EXPECT_THROW(dialog.ShowModal(), basq::CError);
  EXPECT_TRUE(log->contains("Internal error: CUIModuleDialog::ShowModal called without module having been set."));
  basq::P<CRecordingGateway> gate(new CRecordingGateway(journal));
  dialog.setModule(gate.get());
  try {
    // The gateway passes straight to NavigateEnd, the 1 in the message below, so no modal loop
    // starts.
    dialog.ShowModal();
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Internal error: module set in CUIModuleDialog has no pages (navigate result: 1).");
  }
  // The gateway's action has run once even though the dialog could not be shown.
  EXPECT_EQ(take(), std::vector<std::string>{"gate"});
  // A context kept after the dialog closed does nothing, but still joins.
  auto* p = page("kept", dialog.getPageParent());
  dialog.setModule(p->createModule().get());
  basq::P<IUIModuleContext> kept;
  script(dialog, {[&] {
                    // This reference keeps the context alive after ShowModal has detached it and
                    // returned.
                    kept = p->getContext();
                    click(dialog.getLeftButton());
                  }});
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  // Without the detach this would reach a dialog whose modal loop is over.
  kept->requestNextPage();
  basq::P<basq::CThread> thread(new basq::CThread);
  thread->start();
  // No progress dialog appears without a dialog to show it on, but the join is still carried out.
  kept->waitForThread(thread.get(), true);
  EXPECT_TRUE(thread->hasFinished());
}

}  // namespace
