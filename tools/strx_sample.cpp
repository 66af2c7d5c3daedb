// The sample run of the README: stores a few records through the engine's
// data streams into a file, reads them back and prints what it read.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "basq/Stream.h"
#include "basq/Time.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "strx-sample.bin";
  basq::TBuffer<unsigned char> buffer;
  {
    basq::CBufferStream stream(&buffer, 2.0);
    basq::CDataOutStream out(stream);
    out.writeInt32(1).writeString("C:\\Users\\ann\\Documents").writeTime(basq::CTime::now()).writeInt64(INT64_MAX);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buffer.getData()),
                                              static_cast<std::streamsize>(buffer.getUsed()));

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  basq::TBuffer<unsigned char> readBack(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  basq::CBufferStream stream(&readBack, 2.0);
  basq::CDataInStream data(stream);
  int version = data.readInt32();
  basq::String source = data.readString();
  basq::CTime when = data.readTime();
  int64_t big = data.readInt64();
  std::printf("wrote %zu bytes to %s\nversion %d, source %s, time %s, value %lld\n", buffer.getUsed(), path, version,
              source.toUTF8().c_str(), when.toString().toUTF8().c_str(), static_cast<long long>(big));
  return 0;
}
