/*
 * Cuts a byte stream into lines: bytes gather in a buffer until a line feed comes, and bytes past
 * it wait for the next call. m_bufferStart and m_lineEnd move by raw bytes, so "ab\r\n" yields
 * "ab" but advances both by 4.
 */
#include "basq/LineReader.h"

namespace basq {

CLineReader::CLineReader(IInStream* stream) : m_stream(stream) {
  m_bufferStart = m_stream->getPosition();
  m_lineEnd = m_bufferStart;
}

bool CLineReader::takeBufferedLine() {
  size_t lf = m_buffer.find('\n');
  if (lf == std::string::npos) return false;
  size_t len = lf > 0 && m_buffer[lf - 1] == '\r' ? lf - 1 : lf;
  m_line = String::fromUTF8(std::string_view(m_buffer.data(), len));
  m_bufferStart += static_cast<int64_t>(lf + 1);
  m_lineEnd = m_bufferStart;
  m_buffer.erase(0, lf + 1);
  return true;
}

bool CLineReader::nextLine() {
  m_accessed = false;
  if (takeBufferedLine()) return true;
  char chunk[4096];
  for (;;) {
    int64_t n = m_stream->readAvailable(chunk, sizeof chunk);
    m_accessed = true;
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
    if (takeBufferedLine()) return true;
  }
}

}  // namespace basq
