#pragma once
// A data stream pair over one memory buffer, for writing a record and
// reading it back.

#include "basq/Buffer.h"
#include "basq/Stream.h"

namespace strxtest {

struct MemStream {
  basq::TBuffer<unsigned char> buffer;
  basq::P<basq::CBufferStream> stream{new basq::CBufferStream(&buffer)};
  basq::CDataOutStream out{stream.get()};
  basq::CDataInStream in{stream.get()};

  // Back to the start for reading what was written.
  basq::CDataInStream& rewind() {
    stream->seek(0);
    return in;
  }
};

}  // namespace strxtest
