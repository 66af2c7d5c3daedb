#pragma once
// A readable stream handed across the bridge to the API program, which owns
// it from then on and deletes it through the bridge. One thread at a time.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"

namespace hgwy {

class NativeInStream {
 public:
  virtual ~NativeInStream() = default;
  virtual int64_t getPosition() = 0;
  virtual int64_t getLength() = 0;
  // Up to count bytes; fewer only at the end of the stream.
  virtual int32_t read(void* buffer, int32_t count) = 0;
  virtual void seek(int64_t position) = 0;
  virtual void close() = 0;
};

// Forwards to a base-library stream, which it keeps alive; errors pass as
// the stream throws them.
class NativeBasqInStream : public NativeInStream {
 public:
  explicit NativeBasqInStream(basq::IInStream* stream) : m_stream(stream) {}
  int64_t getPosition() override { return m_stream->getPosition(); }
  int64_t getLength() override { return m_stream->getLength(); }
  int32_t read(void* buffer, int32_t count) override {
    return static_cast<int32_t>(m_stream->readLax(buffer, count));
  }
  void seek(int64_t position) override { m_stream->seek(position); }
  void close() override { m_stream->close(); }

 private:
  basq::P<basq::IInStream> m_stream;
};

}  // namespace hgwy
