#pragma once
// A read-only seekable stream over the bridge's native input stream, which
// keeps the position itself. The stream's errors come out as the three kinds
// a reader of streams expects (end of data, closed, any other input-output
// failure). One thread at a time, as the native stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace hgwy {
class NativeInStream;
}

namespace lampwickLib::Util {

class StreamIOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A read past the end of the data.
class EndOfStreamError : public StreamIOError {
 public:
  using StreamIOError::StreamIOError;
};
// The stream (or what it reads) was closed.
class ObjectDisposedError : public StreamIOError {
 public:
  ObjectDisposedError() : StreamIOError("Cannot access a disposed object.") {}
};
class NotSupportedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class StreamFromNativeInStream {
 public:
  enum class SeekOrigin { Begin, Current, End };

  explicit StreamFromNativeInStream(std::shared_ptr<hgwy::NativeInStream> native);
  ~StreamFromNativeInStream();
  StreamFromNativeInStream(const StreamFromNativeInStream&) = delete;
  StreamFromNativeInStream& operator=(const StreamFromNativeInStream&) = delete;

  static constexpr bool CanRead() { return true; }
  static constexpr bool CanSeek() { return true; }
  static constexpr bool CanWrite() { return false; }

  int64_t Length();
  int64_t Position();
  void SetPosition(int64_t position);
  // Up to count bytes into buffer[offset...]; 0 at the end of the data. An
  // offset or count that runs past the buffer's end is refused
  // (std::out_of_range) before the native stream is asked.
  size_t Read(std::span<std::byte> buffer, size_t offset, size_t count);
  int64_t Seek(int64_t offset, SeekOrigin origin);
  void Flush() {}
  [[noreturn]] void SetLength(int64_t length);
  [[noreturn]] void Write(std::span<const std::byte> buffer, size_t offset, size_t count);
  // Closes the native stream once; later calls do nothing.
  void Close();

  // A failure of the native stream as the stream's own error kinds: the
  // base library's input-output domain code 4 is the end of the data, 10 a
  // closed stream, anything else an input-output error with the whole text.
  [[noreturn]] static void ConvertException(const std::string& message);

 private:
  template <class F>
  decltype(auto) Call(F&& f);

  std::shared_ptr<hgwy::NativeInStream> m_native;
  bool m_closed = false;
};

}  // namespace lampwickLib::Util
