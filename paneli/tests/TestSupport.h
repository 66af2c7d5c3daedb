#pragma once
// Helpers shared by the tests of this library; temp folders, files and
// outside tools come from strxtest.

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <string>

#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace paneli_test {

using strxtest::readFile;
using strxtest::TempDir;
using strxtest::writeFile;

// Tests that open windows; they run in the test registered on a virtual
// display and skip themselves elsewhere.
class UIFixture : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A test with a top-level window of its own: made after UIFixture's set-up
// (never when the test skips), filled by fillFrame before it is shown, and
// destroyed after each test together with a content scale factor that the
// test set.
class UIFrameFixture : public UIFixture {
 protected:
  struct Frame {
    const char* title;
    wxSize size = wxDefaultSize;  // a given size also places the frame at 0,0
    bool shown = true;
  };
  explicit UIFrameFixture(Frame frame) : m_frameOptions(frame) {}
  void SetUp() override;
  void TearDown() override;
  virtual void fillFrame() {}

  wxFrame* m_frame = nullptr;

 private:
  Frame m_frameOptions;
};

bool haveUI();

}  // namespace paneli_test
