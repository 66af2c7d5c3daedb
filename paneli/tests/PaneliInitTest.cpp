#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include <functional>

#include "paneli/PaneliInit.h"

using paneli::CPaneliInit;

namespace {

bool wxIsUp() { return wxAppConsole::GetInstance() != nullptr; }

// Runs the scenario in a child process in which wxWidgets starts out not
// initialised (the test process sets it up for every other test). The
// scenario returns 0, or the number of the check that failed.
int inFreshProcess(const std::function<int()>& scenario) {
  pid_t child = fork();
  if (child == 0) {
    wxUninitialize();
    _exit(wxIsUp() ? 100 : scenario());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(PaneliInit, UnflaggedHolderLeavesWXAlone) {
  EXPECT_EQ(inFreshProcess([] {
              {
                basq::P<CPaneliInit> init = new CPaneliInit(false);
                if (wxIsUp()) return 1;
              }
              return wxIsUp() ? 2 : 0;
            }),
            0);
}

TEST(PaneliInit, InitialisedOnceAndReleasedOnce) {
  EXPECT_EQ(inFreshProcess([] {
              {
                basq::P<CPaneliInit> first = new CPaneliInit;
                if (!wxIsUp()) return 1;
              }
              if (wxIsUp()) return 2;
              {
                basq::P<CPaneliInit> second = new CPaneliInit();
                if (wxIsUp()) return 3;  // not initialised a second time
              }
              return wxIsUp() ? 4 : 0;
            }),
            0);
}

TEST(PaneliInit, FirstHolderDestroyedReleasesForAll) {
  EXPECT_EQ(inFreshProcess([] {
              basq::P<CPaneliInit> a = new CPaneliInit;
              basq::P<CPaneliInit> b = new CPaneliInit;
              basq::P<CPaneliInit> copy = new CPaneliInit(*b);
              if (!wxIsUp()) return 1;
              a = nullptr;
              if (wxIsUp()) return 2;
              b = nullptr;
              copy = nullptr;
              return wxIsUp() ? 3 : 0;
            }),
            0);
}
