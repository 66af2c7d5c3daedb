#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/FolderSelector.h"

namespace {

using namespace paneli;
using CPath = CFolderSelector::CPath;

class CRecordingDialogs : public IFolderDialogs {
 public:
  Outcome showSystemDialog(wxWindow*, const basq::String& title, const CPath& preselected, CPath& chosen) override {
    calls.push_back("system " + title.toUTF8() + " [" + preselected.toUTF8() + "]");
    // The path is written only for Chosen, so after any other outcome the caller's path is left as
    // it was.
    if (systemOutcome == Chosen) chosen = CPath("C:\\picked");
    // The call is already recorded by now, so a throwing dialog still shows up in the expected
    // sequence.
    if (systemThrows) throw basq::CError("no dialog here");
    return systemOutcome;
  }
  bool showFallbackDialog(wxWindow*, const basq::String& title, const CPath& preselected, bool expand,
                          CPath& chosen) override {
    calls.push_back("fallback " + title.toUTF8() + " [" + preselected.toUTF8() + "]" + (expand ? " expanded" : ""));
    if (fallbackChooses) chosen = CPath("C:\\fallback");
    return fallbackChooses;
  }
  Outcome systemOutcome = Chosen;
  bool systemThrows = false, fallbackChooses = true;
  std::vector<std::string> calls;
};

class UIFolderSelectorTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    if (IsSkipped()) return;
    ::setenv("WINSIM_ROOT", m_machine.path().c_str(), 1);
  }
  void TearDown() override {
    // The recorder is a local of the test body, so the global must not keep pointing to it in
    // later tests.
    setFolderDialogs(nullptr);
    ::unsetenv("WINSIM_ROOT");
  }
  CPath existing() const { return CPath(basq::String("C:" + m_dir.str())); }
  paneli_test::TempDir m_dir, m_machine;
};

TEST_F(UIFolderSelectorTest, DialogsOutcomesAndFallback) {
  CRecordingDialogs dialogs;
  setFolderDialogs(&dialogs);
  const std::string start = existing().toUTF8();
  const struct {
    IFolderDialogs::Outcome system;
    bool throws, fallbackChooses, result;
    // Null means that the selector must still report the start folder.
    const char* path;
    std::vector<std::string> calls;
  } table[] = {
      {IFolderDialogs::Chosen, false, true, true, "C:\\picked", {"system Pick [" + start + "]"}},
      {IFolderDialogs::Cancelled, false, true, false, nullptr, {"system Pick [" + start + "]"}},
      {IFolderDialogs::Failed, false, true, true, "C:\\fallback",
       {"system Pick [" + start + "]", "fallback Pick [" + start + "] expanded"}},
      {IFolderDialogs::Cancelled, true, false, false, nullptr,
       {"system Pick [" + start + "]", "fallback Pick [" + start + "] expanded"}},
  };
  for (const auto& t : table) {
    dialogs.calls.clear();
    dialogs.systemOutcome = t.system;
    // A throw overrides the outcome: the last row sets Cancelled, yet expects the fallback call,
    // whereas a plain Cancelled stops after the system dialog.
    dialogs.systemThrows = t.throws;
    dialogs.fallbackChooses = t.fallbackChooses;
    basq::P<CFolderSelector> selector(new CFolderSelector("Pick", existing(), true));
    EXPECT_EQ(selector->doModal(nullptr), t.result);
    EXPECT_EQ(selector->getFolderPath().toUTF8(), t.path ? std::string(t.path) : start);
    EXPECT_EQ(dialogs.calls, t.calls);
  }
  // The default prompt without a title; a folder that does not exist is not
  // pre-selected in the system's dialog, with a warning.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  dialogs.calls.clear();
  // Cancelled keeps the fallback out, so exactly one call is expected, with empty brackets for the
  // dropped preselection.
  dialogs.systemOutcome = IFolderDialogs::Cancelled;
  dialogs.systemThrows = false;
  basq::P<CFolderSelector> bare(new CFolderSelector(basq::String(), CPath("C:\\no\\such\\folder")));
  EXPECT_FALSE(bare->doModal(nullptr));
  EXPECT_EQ(dialogs.calls, std::vector<std::string>{"system " + wxString(wxDirSelectorPromptStr).utf8_string() + " []"});
  EXPECT_TRUE(log->contains(
      "CFolderSelector: Error getting IShellItem for pre-selected folder. Not pre-selecting anything.",
      basq::LogWarning));
}

// The toolkit's own folder browser, answered with OK.
TEST_F(UIFolderSelectorTest, FallbackBrowserReturnsThePreselectedFolder) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "folders");
  frame->Show();
  CPath chosen;
  // Queued before the dialog opens, because showFallbackDialog blocks; the dialog's modal event
  // loop then runs the callback.
  frame->CallAfter([] {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* dialog = dynamic_cast<wxDialog*>(w); dialog && dialog->IsModal()) dialog->EndModal(wxID_OK);
  });
  EXPECT_TRUE(getFolderDialogs().showFallbackDialog(frame, "Choose", existing(), true, chosen));
  // The path started out empty, so a match shows that the dialog filled it in.
  EXPECT_TRUE(chosen.isSamePath(existing())) << chosen.toUTF8();
  frame->Destroy();
}

}  // namespace
