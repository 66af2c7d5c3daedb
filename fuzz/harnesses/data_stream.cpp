// The typed reads every stored record is made of, in the order the input
// itself dictates, and the line reader over logs another process appends to.

#include "../FuzzSupport.h"
#include "basq/LineReader.h"

// Runs the typed reads or the line reader over a stream made from the input, by whether the
// selector is even or odd. On the even side the bytes act as a small program: one byte modulo 10
// picks the next read, so 15 picks case 5, a string, for at most 256 steps. Values read are
// discarded. The typed seed is written in that same format of a case byte and its operand.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
  if (which % 2 == 0) {
    strxfuzz::tolerate([&] {
      basq::CDataInStream in(s.get());
      unsigned char scratch[64];
      for (int step = 0; step < 256; ++step) {
        switch (in.readUInt8() % 10) {
          case 0: in.readUInt16(); break;
          case 1: in.readUInt32(); break;
          case 2: in.readUInt64(); break;
          case 3: in.readBool(); break;
          case 4: in.readDouble(); break;
          case 5: in.readString().toUTF8(); break;
          case 6: in.readTime().toString(); break;
          case 7: in.requireRemaining(in.readInt64()); break;
          // The length byte is reduced to 0 to 63, so the read always fits scratch: 70 asks for 6
          // bytes.
          case 8: in.read(scratch, in.readUInt8() % sizeof scratch); break;
          case 9: in.readTimeSpan().toStringHMS(); break;
        }
      }
    });
  } else {
    strxfuzz::tolerate([&] {
      basq::CLineReader reader(s.get());
      for (int i = 0; i < 100000 && reader.nextLine(); ++i) reader.getLine().toUTF8();
    });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::CBufferStream buffer;
  basq::CDataOutStream out(buffer);
  out.writeUInt8(5).writeString(basq::String("a string"));
  out.writeUInt8(1).writeUInt32(7);
  out.writeUInt8(6).writeTime(basq::CTime::fromMicros(-1));
  out.writeUInt8(4).writeDouble(1.5);
  // Five bytes follow this operand (8, 3 and "abc"), so requiring 4 is met.
  out.writeUInt8(7).writeInt64(4);
  out.writeUInt8(8).writeUInt8(3).write("abc", 3);
  strxfuzz::putSeed(put, "ours-typed", 0, buffer.getBuffer().getData(), buffer.getBuffer().getUsed());
  const std::string lines = "first line\nsecond line\r\nthird without end";
  strxfuzz::putSeed(put, "ours-lines", 1, lines.data(), lines.size());
}
