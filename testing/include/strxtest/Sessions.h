#pragma once
// Who is logged on to the machine, as a test decides it: a utmp file with a
// session of each named user, as a login would write it.

#include <utmpx.h>

#include <cstring>
#include <string>
#include <vector>

#include "basq/SystemManager.h"
#include "strxtest/RunTool.h"

namespace strxtest {

inline void writeUtmp(const std::string& file, const std::vector<std::string>& users) {
  writeFile(file, "");
  ::utmpxname(file.c_str());
  ::setutxent();
  int n = 20;
  for (const std::string& user : users) {
    utmpx u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = 4242;
    const std::string line = "pts/" + std::to_string(n++);
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user - 1);
    std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line - 1);
    std::strncpy(u.ut_id, line.c_str() + line.size() - 2, sizeof u.ut_id);
    ::pututxline(&u);
  }
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);
}

// This process sees exactly these users logged on while the object lives.
class CLoggedOnUsers {
 public:
  CLoggedOnUsers(const std::string& file, const std::vector<std::string>& users) {
    writeUtmp(file, users);
    basq::CSystemManager::get().setUtmpFileForTests(basq::String(file));
  }
  ~CLoggedOnUsers() { basq::CSystemManager::get().setUtmpFileForTests(basq::String()); }
  CLoggedOnUsers(const CLoggedOnUsers&) = delete;
  CLoggedOnUsers& operator=(const CLoggedOnUsers&) = delete;
};

}  // namespace strxtest
