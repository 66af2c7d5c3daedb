/*
 * Drives the progress dialog, loaded from a test resource, in its modal, modeless and pulsing
 * uses. Calls made on a worker thread do not touch the windows; they are queued as posted actions
 * and take effect when pumpPostedActions runs on the user-interface thread. The tests pump by
 * hand, or from a timer while a modal loop runs, and teardown pumps once more.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/xrc/xmlres.h>

#include <atomic>

#include "PaneliTestPaths.h"
#include "TestSupport.h"
#include "paneli/ProgressDialog.h"
#include "strxtest/RunTool.h"

namespace {

using namespace paneli;

const std::string kResource = std::string(panelitest::sourceDir()) + "/controls/tests/data/progress.xrc";

class UIProgressDialogTest : public paneli_test::UIFrameFixture {
 protected:
  UIProgressDialogTest() : UIFrameFixture({"progress"}) {}
  void fillFrame() override {
    // The static makes this run once per process, since the resource system is global and keeps
    // what it loaded. A failed load is remembered too, so later tests fail at the assertion below
    // without a second try.
    static const bool loaded = [] {
      // xmllint parses the file first, so malformed XML shows up as such and not as a dialog that
      // cannot be built.
      strxtest::mustRunTool("xmllint --noout " + strxtest::shellQuote(kResource));
      wxXmlResource::Get()->InitAllHandlers();
      return wxXmlResource::Get()->Load(wxString::FromUTF8(kResource));
    }();
    ASSERT_TRUE(loaded);
  }
  void TearDown() override {
    // Runs what is still queued while the frame exists, so that no action leaks into the next
    // test.
    pumpPostedActions();
    UIFrameFixture::TearDown();
  }
};

// The fraction becomes a whole percentage, rounded to nearest and capped: 0.004 is 0.4 and gives
// 0, 0.996 is 99.6 and gives 100, 1.2 gives 100. The last row goes back from 100 to 25, so the
// gauge may fall.
TEST_F(UIProgressDialogTest, GaugeFollowsTheReportedFraction) {
  CProgressDialog dialog(m_frame);
  ASSERT_TRUE(dialog.getGauge() && dialog.getMessageText() && dialog.getAbortButton());
  EXPECT_EQ(dialog.getAbortButton()->GetId(), CProgressDialog::kAbortId);
  const struct {
    double progress;
    int value;
  } table[] = {{0.5, 50}, {1.2, 100}, {0.004, 0}, {0.996, 100}, {0.25, 25}};
  for (const auto& t : table) {
    dialog.updateProgress(t.progress);
    EXPECT_EQ(dialog.getGauge()->GetValue(), t.value) << t.progress;
  }
  dialog.updateProgress(0);  // pulses: the value is not set
  dialog.updateMessage("Copying");
  EXPECT_EQ(dialog.getMessageText()->GetLabel(), "Copying");
}

TEST_F(UIProgressDialogTest, AWorkerReportsThroughPostedActions) {
  CProgressDialog dialog(m_frame);
  std::thread worker([&] {
    dialog.setMessage("From the worker");
    dialog.updateProgress(0.75);
  });
  // With the worker finished, both actions are surely queued, so the 0 on the next line cannot be
  // a matter of timing.
  worker.join();
  EXPECT_EQ(dialog.getGauge()->GetValue(), 0);  // not before the user-interface thread runs it
  pumpPostedActions();
  EXPECT_EQ(dialog.getGauge()->GetValue(), 75);
  EXPECT_EQ(dialog.getMessageText()->GetLabel(), "From the worker");
}

// The mend: the pulse dialog is gone while the worker's last actions are
// still queued; they find no dialog (AddressSanitizer would see a freed one).
TEST_F(UIProgressDialogTest, ActionsQueuedForADestroyedDialogDoNothing) {
  // On the heap, so that it can be destroyed while actions for it are queued.
  auto* dialog = new CProgressDialog(m_frame);
  std::thread worker([&] {
    for (int i = 1; i <= 20; ++i) dialog->updateProgress(i / 20.0);
    dialog->scheduleStop();
  });
  // The worker calls through the raw pointer, so it must be done before the delete; just the
  // queued actions may outlive the dialog.
  worker.join();
  delete dialog;
  // Twenty updates and one stop make 21. Actions that find no dialog are still counted, and others
  // may be in the queue, hence at least.
  EXPECT_GE(pumpPostedActions(), 21u);
}

TEST_F(UIProgressDialogTest, ModalLoopEndsOnAbortOrStop) {
  CProgressDialog dialog(m_frame);
  // The tests have no application object: the posted actions are pumped
  // by a timer inside the modal loop.
  wxTimer pump;
  pump.Bind(wxEVT_TIMER, [](wxTimerEvent&) { pumpPostedActions(); });
  pump.Start(10);
  // Queued before ShowModal, so it runs inside the modal loop and ends it from there.
  dialog.CallAfter([&] { dialog.scheduleStop(); });
  EXPECT_EQ(dialog.ShowModal(), CProgressDialog::kStoppedId);
  EXPECT_FALSE(dialog.wasAborted());
  dialog.CallAfter([&] {
    wxCommandEvent click(wxEVT_BUTTON, CProgressDialog::kAbortId);
    click.SetEventObject(dialog.getAbortButton());
    dialog.getAbortButton()->ProcessWindowEvent(click);
  });
  // The same dialog runs a second modal loop; its result is now the abort button's id, not the
  // stop id.
  EXPECT_EQ(dialog.ShowModal(), CProgressDialog::kAbortId);
  EXPECT_TRUE(dialog.wasAborted());
  // The mark stays set until it is reset here.
  dialog.resetAborted();
  EXPECT_FALSE(dialog.wasAborted());
}

TEST_F(UIProgressDialogTest, ModelessUseDisablesTheOtherWindowsUntilStop) {
  CProgressDialog dialog(m_frame);
  dialog.start();
  EXPECT_TRUE(dialog.IsShown());
  // start() disables the frame, and stop() has to enable it again.
  EXPECT_FALSE(m_frame->IsEnabled());
  wxCommandEvent click(wxEVT_BUTTON, CProgressDialog::kAbortId);
  dialog.getAbortButton()->ProcessWindowEvent(click);
  EXPECT_TRUE(dialog.wasAborted());  // modeless: only noted
  dialog.stop();
  EXPECT_FALSE(dialog.IsShown());
  EXPECT_TRUE(m_frame->IsEnabled());
  dialog.setAbortButtonHidden(true);
  EXPECT_FALSE(dialog.getAbortButton()->IsShown());
}

TEST_F(UIProgressDialogTest, PulseDialogsWaitForTheirSignalOrThread) {
  basq::P<basq::CThread> done(new basq::CThread);
  done->start();
  // The thread has ended before the dialog is asked to wait for it, so the call must notice that
  // and return, leaving the frame enabled.
  done->join();
  CProgressDialog::showPulseProgressDialogUntilThreadEnds(m_frame, "Wait", "Please wait...", done.get());
  EXPECT_TRUE(m_frame->IsEnabled());

  basq::P<basq::CSignal> signal(new basq::CSignal);
  std::atomic<bool> setter{false};
  std::thread worker([&] {
    basq::CThread::sleep(50);
    // Set before the signal, so finding it true after the call proves that the dialog did not
    // return early.
    setter = true;
    signal->set();
  });
  CProgressDialog::showPulseProgressDialogUntilSignal(m_frame, "Wait", "Please wait...", signal.get());
  EXPECT_TRUE(setter);
  // The worker uses the signal and the flag by reference, so it has to end before they go out of
  // scope.
  worker.join();
  EXPECT_TRUE(m_frame->IsEnabled());
}

}  // namespace
