#pragma once
// What a reader holds while it reads, for the tests of readers that must
// not hold a large file whole:
// - ResidentPeak: how far the process's resident memory rose above where it
//   stood when the object was made (its peak is set back then, Linux's
//   clear_refs), for a few large allocations;
// - heapBytesInUse: the heap's live bytes (without what the address
//   sanitizer keeps of freed blocks, which makes the resident size of many
//   small allocations meaningless);
// - CHeapWatchingStream: a stream that notes the heap's live bytes at each
//   read, the peak of a reader that reads in pieces.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "strxtest/ForwardingFileSystem.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace strxtest {

class ResidentPeak {
 public:
  ResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    m_start = peak();
  }
  int64_t growth() const { return peak() - m_start; }

  // The peak resident bytes (VmHWM), -1 when the kernel does not tell.
  static int64_t peak() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
  }

 private:
  int64_t m_start = 0;
};

inline int64_t heapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

class CHeapWatchingStream : public CForwardingStream {
 public:
  explicit CHeapWatchingStream(basq::IIOStream* target) : CForwardingStream(target), m_start(heapBytesInUse()) {}
  // The most the heap held beyond its start at any read.
  int64_t peakGrowth() const { return m_peak - m_start; }

  void read(void* buffer, int64_t count) override {
    note();
    CForwardingStream::read(buffer, count);
  }
  int64_t readLax(void* buffer, int64_t count) override {
    note();
    return CForwardingStream::readLax(buffer, count);
  }

 private:
  void note() { m_peak = std::max(m_peak, heapBytesInUse()); }

  const int64_t m_start;
  int64_t m_peak = 0;
};

}  // namespace strxtest
