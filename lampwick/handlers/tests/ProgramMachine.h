#pragma once
// The API program serving on a core test machine of the test's own.

#include <optional>
#include <string>
#include <vector>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "RunningProgram.h"

namespace handlerstest {

// The program serving on a core test machine with administrator rights
// pretended and the backup service in process; a build that refuses those
// options skips the test.
struct ProgramMachine : coretest::CoreMachine {
  std::optional<RunningProgram> program;
  std::string url;

  // From the fixture's constructor, once the machine is set up; the
  // suffix keeps its IPC names apart from other tests'.
  void start(const std::string& ipcSuffix) {
    program.emplace(std::vector<std::string>{programPath(), "--dev-pretend-admin", "--dev-internal-service",
                                             "--ipc-server-suffix", ipcSuffix},
                    machine.hostFolder("") + "/server.err");
    url = program->url();
  }
  void SetUp() override {
    ASSERT_TRUE(program) << "the fixture did not start the program";
    if (program->refusedDevelopmentOptions())
      GTEST_SKIP() << "this build refuses the development options the test starts the program with";
    ASSERT_FALSE(url.empty()) << program->errors();
  }
};

}  // namespace handlerstest
