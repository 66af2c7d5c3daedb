#pragma once
// Tells a stream when its reads from the server have become sequential
// enough to switch to one streaming GET: the first read, and then runs of
// at least three reads that total at least 140 KiB, each starting no more
// than 16 KiB after the previous one's end, as the WebDAV stream is
// defined. Reads served from the cache are not reported.

#include <cstdint>

namespace skyvault {

class CWebDAVStreamReadController {
 public:
  // The farthest forward jump that keeps a streaming read.
  int64_t getReadMaxSkipAhead() const { return 16384; }
  // The caller passes stream = false and reads the answer.
  void readOp(int64_t position, int64_t length, bool& stream);

 private:
  bool m_first = true;
  int64_t m_expectedPosition = 0;
  int64_t m_runBytes = 0;
  int64_t m_runOps = 0;
};

}  // namespace skyvault
