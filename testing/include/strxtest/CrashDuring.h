#pragma once
// Kills a piece of work at a moment of the test's choosing, as a power cut
// or a killed process would, so that a test can check what the work leaves
// behind: whole old data or whole new data, never a mix.
//
//   strxtest::crashDuring([&] {
//     writer.begin();
//     strxtest::crashPointReached();  // the clock starts here
//     for (;;) writer.writeMore();
//   }, std::chrono::microseconds(300));
//   expectOldOrNewState();

#include <chrono>
#include <functional>

namespace strxtest {

struct CrashOutcome {
  bool killed = false;  // false: fn ended first
  int exitCode = -1;    // when not killed: 0 fn returned, 1 fn threw
};

// In the child that crashDuring runs: tells the parent the point to crash
// around is reached (once; later calls do nothing). Elsewhere it does
// nothing.
void crashPointReached();

// Forks; the child runs fn, the parent kills the child with SIGKILL `delay`
// after fn calls crashPointReached (with no delay: at once). fn must call it
// or end. The child leaves by _exit, so nothing of this process's exit runs
// there.
CrashOutcome crashDuring(const std::function<void()>& fn, std::chrono::microseconds delay = {});

// The same at a delay drawn below maxDelay from seed, so that a failing
// round can be repeated.
CrashOutcome crashDuringAtRandom(const std::function<void()>& fn, std::chrono::microseconds maxDelay, unsigned seed);

}  // namespace strxtest
