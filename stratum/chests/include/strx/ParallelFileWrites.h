#pragma once
// CParallelFileWrites: whole files written through a file system on a few
// threads of their own, for a storage whose every write waits on a server's
// answer (a WebDAV PUT): several writes are then on their way at once. A
// file's bytes are held until it is written; at most maxBytes are held, but
// always one file of any size.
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

 private:
  struct File {
    basq::CURI uri;
    basq::P<basq::TBuffer<unsigned char>> bytes;
    std::function<void(basq::TBuffer<unsigned char>&)> finish;
    int64_t held = 0;
  };

  void writeFile(File& file);
  void workerLoop();
  void retryFailed();

  const basq::P<basq::IFileSystem> m_fileSystem;
  const int64_t m_maxBytes;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<File> m_todo;
  // Failed on a thread, in the order handed over.
  std::vector<File> m_failed;
  int64_t m_heldBytes = 0;
  int m_writing = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace strx
