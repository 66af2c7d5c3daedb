/*
 * Checks which links a link button opens and by which route. A web address reaches a recording
 * delegate, a mail address reaches a small script named in BASQ_URL_OPENER, and other targets end
 * as a warning in a captured log. The delegate, the script and the log capture must be in place
 * before the first openURL() that depends on them.
 */
#include <gtest/gtest.h>

#include <wx/frame.h>

#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/ExternalCommandManager.h"
#include "paneli/LinkButton.h"
#include "strxtest/WaitFor.h"

namespace {

using namespace paneli;

class CRecordingBrowser : public basq::CBase, public virtual CExternalCommandManager::IDelegate {
 public:
  bool openFileBrowser(const basq::String&, bool) override { return false; }
  bool openFileBrowserAtDiskList() override { return false; }
  bool openWebBrowser(const basq::String& url) override {
    // Keeps the address as UTF-8 so that the test can compare the exact text, and reports success
    // to the command manager.
    opened.push_back(url.toUTF8());
    return true;
  }
  bool openPartitionManager() override { return false; }
  bool openCommandPrompt() override { return false; }
  std::vector<std::string> opened;
};

class UILinkButtonTest : public paneli_test::UIFixture {};

TEST_F(UILinkButtonTest, OpensWebAndMailLinksOnly) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "link");
  auto* link = new CLinkButton(frame, wxID_ANY, "Visit");
  EXPECT_TRUE(link->IsKindOf(wxCLASSINFO(CSlickButton)));
  EXPECT_TRUE(link->IsKindOf(wxCLASSINFO(wxButton)));
  EXPECT_TRUE(link->GetFont().GetUnderlined());
  EXPECT_EQ(link->getSkin()->getBorderType(), CSlickButtonSkin::BorderNone);
  EXPECT_EQ(link->getSkin()->getStateSkin(CSlickButton::StateHover).getTextColor(), wxColour(0, 96, 255));
  // Null colours mean "leave as it is": the normal colour changes, while hover keeps its default
  // (0, 96, 255).
  link->setTextColors(wxColour(1, 2, 3), wxNullColour, wxNullColour);
  EXPECT_EQ(link->getSkin()->getStateSkin(CSlickButton::StateNormal).getTextColor(), wxColour(1, 2, 3));
  EXPECT_EQ(link->getSkin()->getStateSkin(CSlickButton::StateHover).getTextColor(), wxColour(0, 96, 255));

  basq::P<CRecordingBrowser> browser(new CRecordingBrowser);
  CExternalCommandManager::get()->addDelegate(browser.get());
  paneli_test::TempDir dir;
  const std::string opener = dir.file("opener.sh"), seen = dir.file("seen");
  // The script writes its first argument without a newline, so the file can be compared with the
  // bare address.
  paneli_test::writeFile(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv("BASQ_URL_OPENER", opener.c_str(), 1);
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);

  link->openURL();  // no URL: nothing
  // The capital scheme shows that the check ignores case and that the address is passed on as
  // written.
  link->SetURL("HTTP://example.org/a");
  link->openURL();
  link->SetURL("file:///etc/passwd");
  link->openURL();
  link->SetURL("/usr/bin/xterm");
  link->openURL();
  // Comparing the whole list also proves that neither the file link nor the plain path reached the
  // delegate.
  EXPECT_EQ(browser->opened, std::vector<std::string>{"HTTP://example.org/a"});
  EXPECT_TRUE(log->contains("Link not opened, only http, https and mailto links are: file:///etc/passwd", basq::LogWarning));
  EXPECT_TRUE(log->contains("Link not opened, only http, https and mailto links are: /usr/bin/xterm", basq::LogWarning));
  link->SetURL("mailto:ann@example.org");
  link->openURL();
  // The opener runs detached; what it writes, it writes at once.
  EXPECT_TRUE(strxtest::waitFor(
      "the opener's arguments in " + seen,
      [&] { return std::filesystem::exists(seen) ? paneli_test::readFile(seen) : std::string(); },
      [](const std::string& text) { return !text.empty(); }));
  EXPECT_EQ(paneli_test::readFile(seen), "mailto:ann@example.org");

  ::unsetenv("BASQ_URL_OPENER");
  frame->Destroy();
}

}  // namespace
