#pragma once
// CParallelFileWrites: whole files written through a file system on a few
// threads of their own, for a storage whose every write waits on a server's
// answer (a WebDAV PUT): several writes are then on their way at once. A
// file's bytes are held until it is written; at most maxBytes are held, but
// always one file of any size.
//
// Where the bytes are shared with a run's pieces in flight (shareBoundOf),
// the bytes held count against the workers' bound too, from the hand-over
// until the file is written, as bytes the writers let go of on their own
// (a delivery's charge taken over where the caller delivers one): the run
// then waits for the server instead of holding both bounds at once; they
// then hold at most half of that bound.
//
// A write that failed on a thread is tried again on the caller's thread at
// the next call, which fails with its error while it fails; waitAll returns
// only once every file handed over is written.
//
// Threads: one caller at a time; the threads only write.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/IdleThreads.h"
#include "strx/PieceWorkers.h"

namespace strx {

class CParallelFileWrites : public basq::CBase {
 public:
  CParallelFileWrites(basq::IFileSystem* fileSystem, int threads, int64_t maxBytes);
  // Waits for the writes under way; the files not yet written are not.
  ~CParallelFileWrites() override;
  CParallelFileWrites(const CParallelFileWrites&) = delete;
  CParallelFileWrites& operator=(const CParallelFileWrites&) = delete;

  // Creates (or empties) the file and writes the bytes, once they fit;
  // finish, when given, completes them on the thread before the first try.
  void write(const basq::CURI& uri, basq::P<basq::TBuffer<unsigned char>> bytes,
             std::function<void(basq::TBuffer<unsigned char>&)> finish = {});
  void waitAll();
  // Called before each file is written, on the thread that writes it: what
  // it throws fails that write (tried again, and failing, at the next call
  // here), so that none goes out once the caller may write no more.
  void setGate(std::function<void()> gate);
  // The workers (kept) must not be shared while a write is under way; null ends the sharing.
  void shareBoundOf(CPieceWorkers* workers);
  bool sharesBound() const;
  // The most bytes held at once since the start.
  int64_t getPeakHeldBytes() const;

 private:
  struct File {
    basq::CURI uri;
    basq::P<basq::TBuffer<unsigned char>> bytes;
    std::function<void(basq::TBuffer<unsigned char>&)> finish;
    int64_t held = 0;
    CPieceWorkers::Charge charge;
  };

  void writeFile(File& file);
  void workerLoop(int slot);
  void retryFailed();

  const basq::P<basq::IFileSystem> m_fileSystem;
  std::function<void()> m_gate;  // set before the first write
  const int64_t m_maxBytes;
  // Before the files, whose charges it must outlive.
  basq::P<CPieceWorkers> m_sharedBound;
  mutable std::mutex m_mutex;
  CIdleThreads m_idleWriters;
  // Writes done or failed, for those who wait for room or for all.
  CCountedCondition m_changed;
  std::deque<File> m_todo;
  // Failed on a thread, in the order handed over.
  std::vector<File> m_failed;
  int64_t m_heldBytes = 0;
  int64_t m_peakHeldBytes = 0;
  int m_writing = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace strx
