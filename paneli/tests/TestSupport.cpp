#include "TestSupport.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace paneli_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "paneli-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (out) *out = text;
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveUI() {
  const char* v = std::getenv("PANELI_UI_TESTS");
  return v && v[0] == '1';
}

void UIFixture::SetUp() {
  if (!haveUI()) GTEST_SKIP() << "needs a display (runs in paneli_ui_tests)";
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
      // wxWidgets' own messages go to stderr, never into a box that waits.
      delete wxLog::SetActiveTarget(new wxLogStderr);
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
