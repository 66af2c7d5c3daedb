#pragma once
// CSourceReaders: the threads that read a file backup's sources ahead of
// its driving thread. The driving thread hands in the reads of the files
// it comes to next, in run order, and takes each result when it reaches
// that file; what it does with the result (and so everything stored) is the
// same whoever ran the read, so the count changes only how fast a run goes.
//
// A read that no reader has started when its result is wanted runs on the
// waiting thread, so a waiter never idles behind a queue; one that a reader
// runs is waited for a moment awake before the waiter sleeps, since reads
// are short and a loaded machine wakes a sleeper late. A read's failure is
// kept for the one who takes it. Reads handed in together (submitAll) cost
// one hand-off: one reader is woken, and each reader that takes a read
// with more behind it wakes the next.
//
// A run gets its readers from forRun: none where its options come to one
// reader, so its sources are read on the driving thread as they are
// reached.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basq/Base.h"
#include "strx/IdleThreads.h"
#include "strx/RunOptions.h"

namespace strx {

class CSourceReaders : public basq::CBase {
 public:
  // Automatic: half the cores, at least 2 and at most this.
  // Chosen: a few readers keep ahead of the one driving thread, and leave the cores to the
  // workers. With a quarter (2 on 8 cores) the driving thread found 1 in 13 of a tree of
  // small files' reads not started or still running (read them itself, or slept until a
  // reader woke it); with 4, 1 in 60.
  static constexpr int kMaxAutomaticThreads = 4;

  class CRead {
   public:
    bool isDone() const;

   private:
    friend class CSourceReaders;
    enum Stage { queued, running, done, dropped };
    std::function<void()> m_read;
    std::exception_ptr m_error;
    // Changed under the owner's mutex; read without it only to see done.
    std::atomic<Stage> m_stage{queued};
    CSourceReaders* m_owner = nullptr;
  };
  using ReadP = std::shared_ptr<CRead>;

  explicit CSourceReaders(int threads);
  CSourceReaders(const CSourceReaders&) = delete;
  CSourceReaders& operator=(const CSourceReaders&) = delete;
  // Reads not started are dropped; running ones are waited for.
  ~CSourceReaders() override;

  static int threadsFor(int readers);
  // Null when the options come to one reader.
  static basq::P<CSourceReaders> forRun(const CRunOptions& options);

  int getThreadCount() const { return static_cast<int>(m_threads.size()); }

  ReadP submit(std::function<void()> read);
  // The reads in this order, handed in at once. later: they wait until no
  // other read is queued (reads for further on, which must not hold up
  // the reads wanted first), unless hurried.
  std::vector<ReadP> submitAll(std::vector<std::function<void()>> reads, bool later = false);
  // A read handed in for later that is wanted in order now: it queues
  // behind the other reads.
  void hurry(const ReadP& read);
  // Once the read has run (here, when no reader started it): its failure,
  // or null.
  std::exception_ptr take(const ReadP& read);
  // The read is not wanted any more: one not started never runs, one
  // running is waited for, so that nothing it uses outlives the caller's
  // own objects.
  void drop(const ReadP& read);

 private:
  void readerLoop(int slot);
  static void run(CRead& read);
  // Out of whichever queue holds it; under the mutex.
  void unqueue(const ReadP& read);

  mutable std::mutex m_mutex;
  CIdleThreads m_idleReaders;
  CCountedCondition m_readDone;
  std::deque<ReadP> m_queue;
  std::deque<ReadP> m_later;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace strx
