#pragma once
// Short tasks beside the caller on threads that the process keeps for the
// next ones: a run hands off hundreds of small batches of syncs and moves,
// and a thread started for each cost more than many of them.
//
// A task never waits for another to finish first: when no kept thread is
// idle a new one starts, so tasks may wait on each other. A thread idle for
// a while ends. A process made by fork starts with none.

#include <functional>
#include <future>

namespace basq {

// Throws std::system_error when no thread can be had (the caller then runs
// the task itself).
std::future<void> runOnSpareThread(std::function<void()> task);

// For tests: the kept threads alive now, those of them waiting for a task,
// and how many were ever started.
int spareThreadCount();
int spareThreadsIdle();
int spareThreadsStarted();

}  // namespace basq
