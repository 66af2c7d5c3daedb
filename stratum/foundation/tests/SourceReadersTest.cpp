#include "strx/SourceReaders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "strxtest/WaitFor.h"

namespace {

using strx::CSourceReaders;

// With the one reader held inside a read, what is queued behind it runs on
// the thread that takes it, a failure comes back to that thread, a dropped
// read never runs, and the held read is waited for when taken.
TEST(SourceReaders, ATakenReadRunsOnceWhereverItRunsAndADroppedOneNever) {
  basq::P<CSourceReaders> readers(new CSourceReaders(1));
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id heldOn;
  CSourceReaders::ReadP held = readers->submit([&] {
    heldOn = std::this_thread::get_id();
    started.set_value();
    released.wait();
  });
  started.get_future().wait();

  std::thread::id queuedOn;
  int queuedRuns = 0, droppedRuns = 0;
  CSourceReaders::ReadP queued = readers->submit([&] {
    queuedOn = std::this_thread::get_id();
    ++queuedRuns;
  });
  CSourceReaders::ReadP failing = readers->submit([] { throw std::runtime_error("unreadable"); });
  CSourceReaders::ReadP dropped = readers->submit([&] { ++droppedRuns; });

  EXPECT_EQ(readers->take(queued), nullptr);
  EXPECT_EQ(queuedOn, std::this_thread::get_id());
  EXPECT_TRUE(queued->isDone());
  std::exception_ptr error = readers->take(failing);
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  readers->drop(dropped);
  EXPECT_FALSE(held->isDone());

  std::thread releaser([&] { release.set_value(); });
  EXPECT_EQ(readers->take(held), nullptr);
  releaser.join();
  EXPECT_NE(heldOn, std::this_thread::get_id());
  EXPECT_EQ(queuedRuns, 1);
  readers = nullptr;
  EXPECT_EQ(droppedRuns, 0);
}

// Reads handed in at once each run once, as themselves, whether a reader
// or the taking thread runs them, and taken in their order.
TEST(SourceReaders, ReadsHandedInAtOnceRunOnceEachAsThemselves) {
  basq::P<CSourceReaders> readers(new CSourceReaders(3));
  constexpr int kReads = 200;
  std::vector<std::atomic<int>> runs(kReads);
  std::vector<int> seen(kReads, -1);
  std::vector<std::function<void()>> work;
  for (int i = 0; i < kReads; ++i)
    work.push_back([&, i] {
      seen[size_t(i)] = i;
      ++runs[size_t(i)];
    });
  std::vector<CSourceReaders::ReadP> made = readers->submitAll(std::move(work));
  ASSERT_EQ(made.size(), size_t(kReads));
  for (int i = 0; i < kReads; ++i) {
    EXPECT_EQ(readers->take(made[size_t(i)]), nullptr);
    EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_EQ(runs[size_t(i)].load(), 1);
  }
  EXPECT_TRUE(readers->submitAll({}).empty());
}

// With the one reader held inside a read, reads handed in for later run
// after every other read queued, also one handed in after them, unless
// hurried: a hurried one queues behind the others that are queued then.
// One dropped or taken from the later queue never runs there.
TEST(SourceReaders, ReadsForLaterWaitBehindTheOthersUnlessHurried) {
  basq::P<CSourceReaders> readers(new CSourceReaders(1));
  std::promise<void> started, release;
  CSourceReaders::ReadP held = readers->submit([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  std::mutex mutex;
  std::vector<std::string> order;
  const auto noting = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  };
  std::vector<CSourceReaders::ReadP> later =
      readers->submitAll({noting("later1"), noting("later2"), noting("later3"), noting("later4")}, true);
  CSourceReaders::ReadP now1 = readers->submit(noting("now1"));
  readers->hurry(later[2]);
  CSourceReaders::ReadP now2 = readers->submit(noting("now2"));
  readers->drop(later[3]);
  release.set_value();
  // Taken only once the reader ran them all, so that no take runs one here.
  EXPECT_TRUE(strxtest::waitFor("the reader to run the five reads left", [&] {
    std::lock_guard lock(mutex);
    return order.size() == 5;
  }));
  for (const CSourceReaders::ReadP& r : {held, later[0], later[1], later[2], now1, now2})
    EXPECT_EQ(readers->take(r), nullptr);
  readers = nullptr;
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"now1", "later3", "now2", "later1", "later2"}));
}

TEST(SourceReaders, CountsOfTheRunOptions) {
  strx::CRunOptions options;
  options.readers = 1;
  EXPECT_EQ(CSourceReaders::forRun(options), nullptr);
  options.readers = 3;
  EXPECT_EQ(CSourceReaders::forRun(options)->getThreadCount(), 3);
  options.readers = 0;
  const int automatic = CSourceReaders::threadsFor(0);
  EXPECT_GE(automatic, 2);
  EXPECT_LE(automatic, CSourceReaders::kMaxAutomaticThreads);
}

// Each read handed in wakes a reader, and a reader that takes one of reads
// handed in together wakes the next: reads that each wait for all of them
// to run at once finish on the readers, whichever way they came.
TEST(SourceReaders, EveryReaderIsWokenForReadsHandedInOneByOneOrTogether) {
  constexpr int kThreads = 3;
  basq::P<CSourceReaders> readers(new CSourceReaders(kThreads));
  std::atomic<int> started{0};
  std::atomic<int> onCaller{0};
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 1; round <= 20; ++round) {
    std::vector<std::function<void()>> reads;
    for (int i = 0; i < kThreads; ++i)
      reads.push_back([&, round] {
        if (std::this_thread::get_id() == caller) ++onCaller;
        ++started;
        strxtest::waitFor("all reads of round " + std::to_string(round) + " running at once",
                          [&] { return started.load() >= kThreads * round; },
                          [&] { return std::to_string(started.load()) + " started"; });
      });
    std::vector<CSourceReaders::ReadP> made;
    if (round % 2 == 0) {
      made = readers->submitAll(std::move(reads));
    } else {
      for (std::function<void()>& read : reads) made.push_back(readers->submit(std::move(read)));
    }
    // Taken only once all run: a read taken before a reader started it runs here.
    strxtest::waitFor("the readers to start round " + std::to_string(round),
                      [&] { return started.load() >= kThreads * round; });
    for (const CSourceReaders::ReadP& read : made) EXPECT_EQ(readers->take(read), nullptr);
  }
  EXPECT_EQ(onCaller.load(), 0);
}

}  // namespace

namespace {

// Notes the thread it ends on.
class CNotesItsEnd : public basq::CBase {
 public:
  explicit CNotesItsEnd(std::atomic<std::thread::id>& endedOn) : m_endedOn(endedOn) {}
  ~CNotesItsEnd() override { m_endedOn = std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id>& m_endedOn;
};

}  // namespace

// What is given back goes on a reader before its next read runs (a read
// that a reader started, not one its taker ran); what no read came for goes
// with the readers.
TEST(SourceReaders, WhatIsGivenBackGoesOnAReaderBeforeItsNextRead) {
  basq::P<CSourceReaders> readers(new CSourceReaders(2));
  std::atomic<std::thread::id> firstEnded{}, secondEnded{};
  std::vector<basq::P<basq::IBase>> spent{basq::P<basq::IBase>(new CNotesItsEnd(firstEnded))};
  readers->giveBack(spent);
  EXPECT_TRUE(spent.empty());
  EXPECT_EQ(firstEnded.load(), std::thread::id());
  std::promise<std::thread::id> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CSourceReaders::ReadP read = readers->submit([&] {
    started.set_value(std::this_thread::get_id());
    released.wait();
  });
  const std::thread::id reader = started.get_future().get();
  EXPECT_NE(reader, std::this_thread::get_id());
  EXPECT_EQ(firstEnded.load(), reader);
  release.set_value();
  EXPECT_FALSE(readers->take(read));
  spent.push_back(basq::P<basq::IBase>(new CNotesItsEnd(secondEnded)));
  readers->giveBack(spent);
  readers = nullptr;
  EXPECT_EQ(secondEnded.load(), std::this_thread::get_id());
}
