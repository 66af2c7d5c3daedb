/*
 * Presents a native input stream as a read-only stream. Native calls for reading and seeking pass
 * through one wrapper that refuses a closed stream and turns native exceptions into this library's
 * kinds, chosen by the error code in their text.
 */
#include "lampwick/StreamFromNativeInStream.h"

#include <charconv>
#include <limits>

#include "basq/Error.h"
#include "hgwy/NativeInStream.h"
#include "lampwick/ExceptionUtil.h"

namespace lampwickLib::Util {

namespace {

// The whole text has to be a number: "12" gives 12, while "12x", an empty text or an overflow
// gives -1.
int64_t CodeNumber(const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

}  // namespace

StreamFromNativeInStream::StreamFromNativeInStream(std::shared_ptr<hgwy::NativeInStream> native)
    : m_native(std::move(native)) {}

StreamFromNativeInStream::~StreamFromNativeInStream() {
  // An exception that left a destructor would end the program, so a failed close is dropped here.
  try {
    Close();
  } catch (...) {
  }
}

// Never returns. Call relies on this, as it has no value to return after a failure.
void StreamFromNativeInStream::ConvertException(const std::string& message) {
  const auto domainError =
      LampwickLib::Util::ExceptionUtil::TryExtractDomainErrorFromMessage(message, basq::CIOError::errorCodeDomain());
  const int64_t code = domainError ? CodeNumber(domainError->CodeString) : -1;
  if (code == basq::CIOError::unexpectedEndOfData) throw EndOfStreamError(message);
  if (code == basq::CIOError::closed) throw ObjectDisposedError();
  throw StreamIOError(message);
}

template <class F>
decltype(auto) StreamFromNativeInStream::Call(F&& f) {
  if (m_closed) throw ObjectDisposedError();
  try {
    return f();
  } catch (const std::exception& e) {
    ConvertException(e.what());
  }
}

int64_t StreamFromNativeInStream::Length() {
  return Call([&] { return m_native->getLength(); });
}

int64_t StreamFromNativeInStream::Position() {
  return Call([&] { return m_native->getPosition(); });
}

void StreamFromNativeInStream::SetPosition(int64_t position) {
  Call([&] { m_native->seek(position); });
}

size_t StreamFromNativeInStream::Read(std::span<std::byte> buffer, size_t offset, size_t count) {
  // Subtracting avoids an overflow of offset + count: with 10 bytes and offset 4, a count up to 6
  // passes.
  if (offset > buffer.size() || count > buffer.size() - offset)
    throw std::out_of_range("Read of " + std::to_string(count) + " bytes at offset " + std::to_string(offset) +
                            " runs past the end of a buffer of " + std::to_string(buffer.size()) + " bytes");
  if (count == 0) return 0;
  // The native read counts in 32 bits; a longer read is a shorter one.
  const auto n = static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
  const int32_t got = Call([&] { return m_native->read(buffer.data() + offset, n); });
  // A count of zero or below is passed on as 0 bytes read.
  return got > 0 ? static_cast<size_t>(got) : 0;
}

int64_t StreamFromNativeInStream::Seek(int64_t offset, SeekOrigin origin) {
  return Call([&] {
    // Stays 0 for a seek from the start. From the end, offset -10 in a stream of 100 bytes gives
    // position 90.
    int64_t base = 0;
    if (origin == SeekOrigin::Current) base = m_native->getPosition();
    if (origin == SeekOrigin::End) base = m_native->getLength();
    const int64_t position = base + offset;
    m_native->seek(position);
    return position;
  });
}

void StreamFromNativeInStream::SetLength(int64_t) { throw NotSupportedError("The stream cannot be written"); }

void StreamFromNativeInStream::Write(std::span<const std::byte>, size_t, size_t) {
  throw NotSupportedError("The stream cannot be written");
}

void StreamFromNativeInStream::Close() {
  if (m_closed) return;
  // Set before the native close, so a close that throws is not tried again by the destructor.
  m_closed = true;
  try {
    m_native->close();
  } catch (const std::exception& e) {
    ConvertException(e.what());
  }
}

}  // namespace lampwickLib::Util
