// A process that holds passwords leaves them out of core files: the service
// turns core dumps off, and the memory of secret buffers is marked so that a
// dump (of any process) leaves it out.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "basq/Buffer.h"
#include "basq/Process.h"

using namespace basq;

namespace {

// The VmFlags of the mapping that holds the address.
std::string flagsOfMappingAt(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return std::string();
}

}  // namespace

TEST(SecretMemory, CryptBuffersStayOutOfCoreDumps) {
  TCryptBuffer<unsigned char> secret;
  for (size_t n : {size_t(1), size_t(4096), size_t(70000)}) {
    secret.setUsed(n);
    const std::string flags = flagsOfMappingAt(secret.getData());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << n << ": " << flags;
  }
  TCryptBuffer<char> copy = TCryptBuffer<char>::fromString("password");
  EXPECT_NE(flagsOfMappingAt(copy.getData()).find(" dd"), std::string::npos);
}

// Freed secret pages are kept for the next secret of their size: they come
// back still marked, and wiped of what they held.
TEST(SecretMemory, ReusedPagesAreMarkedAndHoldNothingOfTheirLastSecret) {
  const unsigned char* held = nullptr;
  {
    TCryptBuffer<unsigned char> first;
    first.setUsed(100);
    for (size_t i = 0; i < 100; ++i) first.getData()[i] = 'S';
    held = first.getData();
  }
  TCryptBuffer<unsigned char> next;
  next.setUsed(100);
  EXPECT_EQ(next.getData(), held);
  EXPECT_NE(flagsOfMappingAt(next.getData()).find(" dd"), std::string::npos);
  for (size_t i = 0; i < 100; ++i) ASSERT_NE(next.getData()[i], 'S') << i;
}

TEST(SecretMemory, CoreDumpsCanBeTurnedOff) {
  const pid_t child = ::fork();
  if (child == 0) {
    CProcess::disableCoreDumps();
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    ::_exit(limit.rlim_cur == 0 && limit.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
