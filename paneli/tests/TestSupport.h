#pragma once
// Helpers shared by the tests of this library.

#include <gtest/gtest.h>

#include <string>

namespace paneli_test {

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// Runs a shell command; its exit status, and its standard output in out.
int run(const std::string& command, std::string* out = nullptr);

// Tests that open windows; they run in the test registered on a virtual
// display and skip themselves elsewhere.
class UIFixture : public ::testing::Test {
 protected:
  void SetUp() override;
};

bool haveUI();

}  // namespace paneli_test
