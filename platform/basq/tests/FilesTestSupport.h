#pragma once
// A machine root and a work folder per test, with Windows paths into it.

#include <stdlib.h>

#include <string>

#include "basq/Path.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace basq::test {

using strxtest::readFile;
using strxtest::writeFile;

class CMachineFixture {
 public:
  CMachineFixture() {
    ::setenv("WINSIM_ROOT", (m_root.str()).c_str(), 1);
    writeFile(m_root / "drives.ini", "[drives]\nC=/\nW=" + m_work.str() + "\n");
  }
  ~CMachineFixture() { ::unsetenv("WINSIM_ROOT"); }
  const strxtest::TempDir& root() const { return m_root; }
  const strxtest::TempDir& work() const { return m_work; }
  // The Windows path of a name in the work folder: W:\name.
  TPathImpl<CWindowsPathTraits> win(const std::string& name = std::string()) const {
    return TPathImpl<CWindowsPathTraits>(String("W:\\" + name), true);
  }
  std::string host(const std::string& name) const { return m_work / name; }

 private:
  strxtest::TempDir m_root, m_work;
};

}  // namespace basq::test
