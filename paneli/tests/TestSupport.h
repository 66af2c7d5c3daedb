#pragma once
// Helpers shared by the tests of this library; temp folders, files and
// outside tools come from strxtest.

#include <gtest/gtest.h>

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

bool haveUI();

}  // namespace paneli_test
