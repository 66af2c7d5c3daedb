// The read-only stream over the bridge's native stream: positions, refused
// writes and reads past the buffer, and the native errors as stream errors.

#include <gtest/gtest.h>

#include <cstring>

#include "hgwy/NativeInStream.h"
#include "lampwick/PosixPath.h"
#include "lampwick/StreamFromNativeInStream.h"

namespace {

using lampwickLib::Util::EndOfStreamError;
using lampwickLib::Util::NotSupportedError;
using lampwickLib::Util::ObjectDisposedError;
using lampwickLib::Util::StreamFromNativeInStream;
using lampwickLib::Util::StreamIOError;
using Origin = StreamFromNativeInStream::SeekOrigin;

// 100 bytes 0..99; throws failWith from every call once it is set.
class MemoryNativeStream : public hgwy::NativeInStream {
 public:
  int64_t getPosition() override { return check(), position; }
  int64_t getLength() override { return check(), 100; }
  int32_t read(void* buffer, int32_t count) override {
    check();
    ++reads;
    // Clamped to the bytes left: at position 98 a count of 8 gives 2, and at 100 it gives 0, the
    // end of data. This needs position to stay within 0..100.
    const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(100 - position));
    for (int32_t i = 0; i < n; ++i) static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(position + i);
    position += n;
    return n;
  }
  void seek(int64_t to) override { check(), position = to; }
  // Leaves check out, so closing works and is counted even while failWith is set.
  void close() override { ++closes; }
  void check() const {
    if (!failWith.empty()) throw std::runtime_error(failWith);
  }
  int64_t position = 0;
  int reads = 0, closes = 0;
  std::string failWith;
};

TEST(StreamFromNativeInStream, SeeksFromEachOriginOnTheNativeStream) {
  auto native = std::make_shared<MemoryNativeStream>();
  StreamFromNativeInStream stream(native);
  EXPECT_EQ(stream.Length(), 100);
  EXPECT_EQ(stream.Seek(-10, Origin::End), 90);
  EXPECT_EQ(native->position, 90);
  EXPECT_EQ(stream.Seek(5, Origin::Current), 95);
  EXPECT_EQ(stream.Seek(7, Origin::Begin), 7);
  stream.SetPosition(42);
  EXPECT_EQ(stream.Position(), 42);
  std::byte buffer[8];
  // The offset counts in the buffer, not in the stream: byte 42 lands in buffer[2], and 6 bytes
  // move the position to 48.
  EXPECT_EQ(stream.Read(buffer, 2, 6), 6u);
  EXPECT_EQ(buffer[2], std::byte{42});
  EXPECT_EQ(stream.Position(), 48);
  stream.SetPosition(98);
  EXPECT_EQ(stream.Read(buffer, 0, 8), 2u);
  EXPECT_EQ(stream.Read(buffer, 0, 8), 0u);
}

TEST(StreamFromNativeInStream, RefusesWritesAndReadsPastTheBufferBeforeAnyByteMoves) {
  auto native = std::make_shared<MemoryNativeStream>();
  StreamFromNativeInStream stream(native);
  EXPECT_FALSE(stream.CanWrite());
  std::byte buffer[8]{};
  EXPECT_THROW(stream.Write(buffer, 0, 1), NotSupportedError);
  EXPECT_THROW(stream.SetLength(10), NotSupportedError);
  // The buffer holds 8 bytes. {0, 9} and {4, 5} end one past it, {9, 0} starts past it with
  // nothing to read, and the SIZE_MAX pairs wrap to 1 when summed, so a bounds check on offset +
  // count would let them through.
  for (auto [offset, count] : {std::pair<size_t, size_t>{0, 9}, {4, 5}, {9, 0}, {SIZE_MAX, 2}, {2, SIZE_MAX}})
    EXPECT_THROW(stream.Read(buffer, offset, count), std::out_of_range) << offset << " " << count;
  EXPECT_EQ(native->reads, 0);
  EXPECT_EQ(stream.Position(), 0);
  // Offset 8 with count 0 is the last range allowed, and it is answered without a native read.
  EXPECT_EQ(stream.Read(buffer, 8, 0), 0u);
  EXPECT_EQ(native->reads, 0);
}

// The code inside [io:N] picks the error type: 4 is the end of data, 10 a closed stream; another
// number, no number, another domain or no marker falls to StreamIOError. Text after the marker
// does not matter.
TEST(StreamFromNativeInStream, NativeErrorsBecomeStreamErrorsByTheirCode) {
  struct Case {
    std::string message;
    int kind;  // 0 end of data, 1 closed, 2 other
  } cases[] = {
      {"read past the end [io:4]", 0},
      {"stream closed [io:10] {uri=x}", 1},
      {"bad sector [io:2]", 2},
      {"no code [io:]", 2},
      {"not a number [io:four]", 2},
      {"other domain [sys:4]", 2},
      {"no marker at all", 2},
  };
  for (const auto& c : cases) {
    auto native = std::make_shared<MemoryNativeStream>();
    StreamFromNativeInStream stream(native);
    native->failWith = c.message;
    std::byte buffer[4];
    try {
      stream.Read(buffer, 0, 4);
      ADD_FAILURE() << c.message;
    } catch (const EndOfStreamError& e) {
      EXPECT_EQ(c.kind, 0) << c.message;
      EXPECT_EQ(e.what(), c.message);
    } catch (const ObjectDisposedError& e) {
      EXPECT_EQ(c.kind, 1) << c.message;
      // The closed error carries a fixed text; the other two keep the native message whole.
      EXPECT_STREQ(e.what(), "Cannot access a disposed object.");
    } catch (const StreamIOError& e) {
      EXPECT_EQ(c.kind, 2) << c.message;
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(StreamFromNativeInStream, ClosesTheNativeStreamOnceAndIsClosedAfter) {
  auto native = std::make_shared<MemoryNativeStream>();
  {
    // The inner scope runs the destructor before closes is read, so two Close calls and the
    // destructor together must count as one.
    StreamFromNativeInStream stream(native);
    stream.Close();
    stream.Close();
    std::byte buffer[1];
    EXPECT_THROW(stream.Read(buffer, 0, 1), ObjectDisposedError);
  }
  EXPECT_EQ(native->closes, 1);
}

// A trailing slash is dropped before the name is taken; a path of slashes alone has no name and
// gives an empty string.
TEST(PosixPath, ExtractNameFromPath) {
  for (auto [path, name] : {std::pair<const char*, const char*>{"/a/b/", "b"},
                            {"a", "a"},
                            {"a/b/c", "c"},
                            {"///", ""},
                            {"", ""}})
    EXPECT_EQ(lampwickLib::Util::PosixPath::ExtractNameFromPath(path), name) << path;
}

}  // namespace
