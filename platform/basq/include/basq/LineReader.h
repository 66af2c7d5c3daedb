#pragma once
// CLineReader: complete lines from a stream that may still be growing
// (a log another process appends to). Only lines ended by a line feed are
// delivered; a last line without one waits until its line feed arrives.

#include <cstdint>
#include <string>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace basq {

class CLineReader : public CBase {
 public:
  // The stream is kept referenced; reading starts at its current position.
  explicit CLineReader(IInStream* stream);

  // Moves to the next complete line; false when none is available now.
  bool nextLine();
  // The current line, UTF-8 decoded, without "\n" or "\r\n".
  const String& getLine() const { return m_line; }
  // Stream offset just after the current line's line feed.
  int64_t getLineEndPosition() const { return m_lineEnd; }
  // Whether the last nextLine read from the stream (rather than from what
  // was already buffered).
  bool wasStreamAccessedInLastNextLineCall() const { return m_accessed; }

 private:
  bool takeBufferedLine();
  P<IInStream> m_stream;
  std::string m_buffer;
  int64_t m_bufferStart;  // stream offset of m_buffer[0]
  String m_line;
  int64_t m_lineEnd;
  bool m_accessed = false;
};

}  // namespace basq
