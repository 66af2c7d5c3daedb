#pragma once
// A machine root and a work folder per test, with Windows paths into it.

#include <stdlib.h>

#include <string>

#include "TestTemp.h"
#include "basq/Path.h"

namespace basq::test {

class CMachineFixture {
 public:
  CMachineFixture() {
    ::setenv("WINSIM_ROOT", (m_root.path()).c_str(), 1);
    writeFile(m_root / "drives.ini", "[drives]\nC=/\nW=" + m_work.path() + "\n");
  }
  ~CMachineFixture() { ::unsetenv("WINSIM_ROOT"); }
  const CTempDir& root() const { return m_root; }
  const CTempDir& work() const { return m_work; }
  // The Windows path of a name in the work folder: W:\name.
  TPathImpl<CWindowsPathTraits> win(const std::string& name = std::string()) const {
    return TPathImpl<CWindowsPathTraits>(String("W:\\" + name), true);
  }
  std::string host(const std::string& name) const { return m_work / name; }

 private:
  CTempDir m_root, m_work;
};

}  // namespace basq::test
