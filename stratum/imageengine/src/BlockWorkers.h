#pragma once
// Runs one piece of work over the grains of a block on several threads:
// each part takes the next grain not yet taken until none is left, so a
// part that is slow or waits for a core holds up only the grain it has; the
// calling thread is part 0 and returns when every part is done. Each part
// keeps to its own state (its digest, its compressor) and a grain's work
// depends on nothing but the grain, so what a block ends up holding does
// not depend on the number of threads nor on which of them took a grain.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace strx {

class CBlockWorkers {
 public:
  using Work = std::function<void(size_t part, int32_t first, int32_t end)>;

  CBlockWorkers(size_t parts, Work work);
  ~CBlockWorkers();
  CBlockWorkers(const CBlockWorkers&) = delete;
  CBlockWorkers& operator=(const CBlockWorkers&) = delete;

  size_t getPartCount() const { return m_parts; }
  // Throws the first error of a part.
  void run(int32_t count);

 private:
  void helperMain(size_t part);
  void runPart(size_t part);

  size_t m_parts;
  Work m_work;
  std::vector<std::thread> m_helpers;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  int32_t m_count = 0;
  std::atomic<int32_t> m_next{0};
  uint64_t m_generation = 0;
  size_t m_pending = 0;
  bool m_quit = false;
  std::vector<std::exception_ptr> m_errors;
};

}  // namespace strx
