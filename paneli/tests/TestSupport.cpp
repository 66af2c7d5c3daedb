#include "TestSupport.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>

#include "paneli/ScreenFacts.h"

namespace paneli_test {

bool haveUI() {
  const char* v = std::getenv("PANELI_UI_TESTS");
  return v && v[0] == '1';
}

void UIFixture::SetUp() {
  if (!haveUI()) GTEST_SKIP() << "needs a display (runs in paneli_ui_tests)";
}

void UIFrameFixture::SetUp() {
  UIFixture::SetUp();
  if (IsSkipped()) return;
  const bool sized = m_frameOptions.size != wxDefaultSize;
  m_frame = new wxFrame(nullptr, wxID_ANY, m_frameOptions.title, sized ? wxPoint(0, 0) : wxDefaultPosition,
                        m_frameOptions.size);
  fillFrame();
  if (m_frameOptions.shown) m_frame->Show();
}

void UIFrameFixture::TearDown() {
  paneli::setContentScaleFactorOverride(std::nullopt);
  if (m_frame) m_frame->Destroy();
  m_frame = nullptr;
}

namespace {

// wxWidgets is set up once per test process: wxBase alone normally, the
// GUI toolkit as well when a display is at hand.
class WXEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (haveUI()) {
      wxApp::SetInstance(new wxApp);
      static int argc = 1;
      static char name[] = "paneli_tests";
      static char* argv[] = {name, nullptr};
      ASSERT_TRUE(wxEntryStart(argc, argv));
      ASSERT_TRUE(wxTheApp->CallOnInit());
      // wxWidgets' own messages go to stderr, never into a box that waits;
      // a failed assertion fails the test instead of opening a dialog.
      delete wxLog::SetActiveTarget(new wxLogStderr);
      wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                            const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_str().data(), line)
            << "wx assertion " << cond.utf8_str().data() << " in " << func.utf8_str().data() << ": "
            << msg.utf8_str().data();
      });
      m_gui = true;
    } else {
      ASSERT_TRUE(wxInitialize());
    }
  }
  void TearDown() override {
    if (m_gui) {
      wxTheApp->OnExit();
      wxEntryCleanup();
    } else {
      wxUninitialize();
    }
  }

 private:
  bool m_gui = false;
};

[[maybe_unused]] auto* g_environment = ::testing::AddGlobalTestEnvironment(new WXEnvironment);

}  // namespace

}  // namespace paneli_test
