#include "strx/RunCommandOutputReader.h"

#include <algorithm>

#include "basq/Buffer.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "win/CodePages.h"

namespace strx {

using basq::String;

namespace {

bool isAscii(const std::u16string& s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

// The platform's default narrow decoding is UTF-8.
constexpr unsigned kDefaultCodepage = 65001;

bool codepageKnown(int32_t codepage) { return codepage <= 0 || win::IsValidCodePage(static_cast<unsigned>(codepage)); }

}  // namespace

CRunCommandThreadOutputReader::CRunCommandThreadOutputReader(const String& text) : m_text(text) {
  m_lineHistory.assign(1, 0);
}

CRunCommandThreadOutputReader::CRunCommandThreadOutputReader(basq::IInStream* stream, int32_t nonAsciiCodepage,
                                                             int32_t historyLength) {
  init(stream, nonAsciiCodepage, historyLength);
}

CRunCommandThreadOutputReader::~CRunCommandThreadOutputReader() { close(); }

void CRunCommandThreadOutputReader::init(basq::IInStream* stream, int32_t codepage, int32_t historyLength) {
  m_stream = stream;
  m_closed = !stream;
  m_lineEnd = -1;
  m_lineStart = 0;
  m_advancePending = false;
  m_nonAsciiCodepage = codepageKnown(codepage) ? codepage : -1;
  m_lineHistory.assign(static_cast<size_t>(std::max<int32_t>(historyLength, 1)), 0);
}

void CRunCommandThreadOutputReader::setNonAsciiCodepage(int32_t codepage, bool force) {
  if (force || codepageKnown(codepage)) m_nonAsciiCodepage = codepage;
}

String CRunCommandThreadOutputReader::createStringFromBuffer(const unsigned char* bytes, size_t count, int32_t codepage,
                                                             bool final, size_t* consumed) {
  const std::string_view all(reinterpret_cast<const char*>(bytes), count);
  const size_t zero = std::min(all.find('\0'), count);
  const std::string_view narrowBytes = all.substr(0, zero);
  // Only bytes that run to the end can hold a character cut off there.
  const bool mayHold = !final && zero == count;
  size_t used = 0;
  std::u16string text = win::MultiByteToWideChar(kDefaultCodepage, narrowBytes, mayHold ? &used : nullptr);
  if (!mayHold) used = zero;
  if (codepage > 0 && !isAscii(text)) {
    text = win::MultiByteToWideChar(static_cast<unsigned>(codepage), narrowBytes, mayHold ? &used : nullptr);
    if (!mayHold) used = zero;
  }
  // UTF-16 output of ASCII has a zero byte after each character, so the
  // narrow decoding stops early. Measured in bytes, not characters: a
  // multibyte narrow text has fewer characters than bytes.
  if (zero < (count / 4) * 3) {
    text.clear();
    size_t i = 0;
    bool stopped = false;
    for (; i + 1 < count; i += 2) {
      const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (unit == 0) {
        stopped = true;
        break;
      }
      text.push_back(unit);
    }
    used = count;
    if (!stopped && i < count) {  // an odd last byte
      if (final)
        text.push_back(static_cast<char16_t>(bytes[i]));
      else
        used = i;
    }
  } else if (zero < count) {
    used = count;  // what follows a NUL is not text
  }
  if (consumed) *consumed = used;
  return String(std::move(text));
}

bool CRunCommandThreadOutputReader::streamEnded() {
  return !m_stream || m_closed || m_stream->isEndOfStream_NonBlocking();
}

int32_t CRunCommandThreadOutputReader::appendDecoded(bool final) {
  if (m_undecoded.empty()) return 0;
  size_t used = 0;
  const String text = createStringFromBuffer(reinterpret_cast<const unsigned char*>(m_undecoded.data()),
                                             m_undecoded.size(), m_nonAsciiCodepage, final, &used);
  m_undecoded.erase(0, final ? m_undecoded.size() : used);
  m_text += text;
  return static_cast<int32_t>(text.size());
}

int32_t CRunCommandThreadOutputReader::appendAvailableDataToOutString() {
  if (m_closed) return m_lineEnd > 0 ? textLength() - m_lineEnd : textLength();
  if (!m_stream || m_stream->isEndOfStream_NonBlocking()) {
    // The last bytes of the output, whole or not, are text too.
    const int32_t n = appendDecoded(true);
    return n > 0 ? n : -1;
  }
  basq::TBuffer<unsigned char> buffer;
  basq::readFileIntoBuffer(m_stream.get(), buffer, true);
  if (buffer.getUsed() == 0) return 0;
  m_undecoded.append(reinterpret_cast<const char*>(buffer.getData()), buffer.getUsed());
  return appendDecoded(false);
}

bool CRunCommandThreadOutputReader::hasMoreOutputForLineReader() {
  if (m_lineEnd + 1 < textLength()) return true;
  const int32_t count = appendAvailableDataToOutString();
  return count >= 1 || (count == -1 && m_lineEnd > m_lineStart);
}

bool CRunCommandThreadOutputReader::nextLine() {
  if (m_advancePending) {
    m_lineHistory.push_back(m_lineStart);
    m_lineHistory.erase(m_lineHistory.begin());
    ++m_lineEnd;
    m_lineStart = m_lineEnd;
    m_advancePending = false;
  }
  if (m_lineEnd < 0 || m_lineEnd + 1 >= textLength()) {
    const int32_t count = appendAvailableDataToOutString();
    if (count < 1 && !(count == -1 && m_lineEnd > m_lineStart)) return false;
  }
  const String::size_type found = m_text.findFirstOf(u"\r\n", static_cast<String::size_type>(m_lineStart));
  if (found == String::npos) {
    m_lineEnd = textLength() - 1;
    if (!streamEnded()) return false;
    if (m_lineEnd > m_lineStart) {
      m_advancePending = true;
      return true;
    }
    return false;
  }
  const int32_t p = static_cast<int32_t>(found);
  m_lineEnd = p;
  if (m_text[found] == u'\r') {
    if (!hasMoreOutputForLineReader()) {
      // A CR at the very end of ended output is passed over.
      if (streamEnded()) m_advancePending = true;
      return false;
    }
    if (p + 1 < textLength() && m_text[found + 1] == u'\n') m_lineEnd = p + 1;
  }
  m_advancePending = true;
  return true;
}

String CRunCommandThreadOutputReader::getLine() const {
  if (m_lineEnd < m_lineStart) return String();
  return m_text.substr(static_cast<size_t>(m_lineStart), static_cast<size_t>(m_lineEnd - m_lineStart + 1));
}

String CRunCommandThreadOutputReader::getLineHistory() const {
  const int32_t from = m_lineHistory.front();
  if (m_lineEnd < from) return String();
  return m_text.substr(static_cast<size_t>(from), static_cast<size_t>(m_lineEnd - from + 1));
}

String CRunCommandThreadOutputReader::getRemainingOutputAfterCurrentLine(int32_t& start) const {
  if (m_text.isEmpty()) return String();
  start = m_lineEnd + 1 < textLength() ? m_lineEnd + 1 : m_lineStart;
  return m_text.substr(static_cast<size_t>(start));
}

void CRunCommandThreadOutputReader::ensureReadAll(bool untilEnd) {
  while (m_stream && !m_closed && !m_stream->isEndOfStream_NonBlocking()) {
    const int32_t count = appendAvailableDataToOutString();
    int64_t length = -1;
    try {
      length = m_stream->getLength();
    } catch (const basq::CError&) {
      // A connection has no length, as a pipe.
    }
    if (!untilEnd && length == -1 && count < 1) return;
    // 100 ms for output, so the caller's loop stays responsive.
    if (count < 1) m_stream->waitReadable(basq::CTimeSpan::fromMillis(100));
  }
  if (m_stream && !m_closed) appendDecoded(true);
}

String CRunCommandThreadOutputReader::getCompleteOutput() {
  ensureReadAll(false);
  return m_text;
}

void CRunCommandThreadOutputReader::close() {
  if (m_stream) {
    try {
      ensureReadAll(false);
      appendDecoded(true);
      m_stream->close();
      m_closed = true;
    } catch (const std::exception& e) {
      basq::logError(e, "Error while closing CRunCommandThreadOutputReader");
    }
  }
  m_stream = nullptr;
}

}  // namespace strx
