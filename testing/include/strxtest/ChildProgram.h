#pragma once
// Runs a program as a child, optionally killed with SIGKILL after a delay:
// the kill tests of the backup programs start and stop them this way.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace strxtest {

// Exit status, or -signal when killed. Standard output goes to outFile when
// one is named, else with standard error to /dev/null.
inline int runChildProgram(const std::vector<std::string>& args, int killAfterMillis = -1,
                           const std::string& outFile = std::string()) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    const int out = outFile.empty() ? null : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (killAfterMillis >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMillis));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace strxtest
