/*
 * Checks the binary form that CDataOutStream writes and CDataInStream reads: little-endian numbers
 * of fixed size and strings as a count with UTF-16 units, one after the other with nothing
 * between. Both wrappers work on a stream handed to them and move its position, so a test writes,
 * seeks back to 0 and then reads. Other tests start from too few or wrong bytes and check the
 * error and where the stream stands afterwards. One hands the written bytes to a Python script, so
 * that writer and reader cannot agree on a wrong form unnoticed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "basq/Stream.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace basq;

namespace {

// An input stream over a buffer that fails the test when asked for a byte
// past its data, whatever the read call.
class CStrictInStream : public CBufferStream {
 public:
  explicit CStrictInStream(TBuffer<unsigned char>* data) : CBufferStream(data) {}
  // A lax read may ask for more than there is and get less. Here the asking itself fails the test,
  // since on a live connection it could wait for bytes that belong to nobody.
  int64_t readLax(void* buffer, int64_t count) override {
    EXPECT_LE(getPosition() + count, getLength()) << "read beyond the data asked for";
    return CBufferStream::readLax(buffer, count);
  }
  // Refuses before the base class is reached, so the position stays where it was and the caller
  // sees the same error code as from a real end of data.
  void read(void* buffer, int64_t count) override {
    if (getPosition() + count > getLength()) {
      ++refusedReads;
      throw CIOError(CIOError::unexpectedEndOfData);
    }
    CBufferStream::read(buffer, count);
  }
  int refusedReads = 0;
};

// Takes raw code units, so that a test can build strings with lone or reversed surrogates, which
// valid UTF-8 cannot express.
String units(std::initializer_list<char16_t> u) { return String(std::u16string(u)); }

}  // namespace

TEST(DataStream, EveryPrimitiveRoundTripsWithItsSize) {
  struct Case {
    const char* name;
    // Bytes on the stream. A string takes 4 for its count and 2 for each UTF-16 unit: "a", a
    // surrogate pair and "b" are 4 units, so 4 + 2 * 4 = 12.
    int64_t size;
    std::function<void(CDataOutStream&)> write;
    std::function<void(CDataInStream&)> readAndCheck;
  };
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"uint8 max", 1, [](CDataOutStream& o) { o.writeUInt8(255); }, [](CDataInStream& i) { EXPECT_EQ(i.readUInt8(), 255); }},
      {"uint16 max", 2, [](CDataOutStream& o) { o.writeUInt16(65535); }, [](CDataInStream& i) { EXPECT_EQ(i.readUInt16(), 65535); }},
      {"uint32 max", 4, [](CDataOutStream& o) { o.writeUInt32(UINT32_MAX); }, [](CDataInStream& i) { EXPECT_EQ(i.readUInt32(), UINT32_MAX); }},
      {"uint64 max", 8, [](CDataOutStream& o) { o.writeUInt64(UINT64_MAX); }, [](CDataInStream& i) { EXPECT_EQ(i.readUInt64(), UINT64_MAX); }},
      {"int32 min", 4, [](CDataOutStream& o) { o.writeInt32(INT32_MIN); }, [](CDataInStream& i) { EXPECT_EQ(i.readInt32(), INT32_MIN); }},
      {"int32 -1", 4, [](CDataOutStream& o) { o.writeInt32(-1); }, [](CDataInStream& i) { EXPECT_EQ(i.readInt32(), -1); }},
      {"int64 max", 8, [=](CDataOutStream& o) { o.writeInt64(i64max); }, [=](CDataInStream& i) { EXPECT_EQ(i.readInt64(), i64max); }},
      {"int64 min", 8, [](CDataOutStream& o) { o.writeInt64(INT64_MIN); }, [](CDataInStream& i) { EXPECT_EQ(i.readInt64(), INT64_MIN); }},
      {"bool true", 1, [](CDataOutStream& o) { o.writeBool(true); }, [](CDataInStream& i) { EXPECT_TRUE(i.readBool()); }},
      {"bool false", 1, [](CDataOutStream& o) { o.writeBool(false); }, [](CDataInStream& i) { EXPECT_FALSE(i.readBool()); }},
      {"empty string", 4, [](CDataOutStream& o) { o.writeString(String()); }, [](CDataInStream& i) { EXPECT_EQ(i.readString(), String()); }},
      {"text with astral char", 4 + 2 * 4, [](CDataOutStream& o) { o.writeString(String("a\xF0\x9F\x98\x80" "b")); },
       [](CDataInStream& i) { EXPECT_EQ(i.readString(), String("a\xF0\x9F\x98\x80" "b")); }},
      {"lone high surrogate", 4 + 2 * 3, [](CDataOutStream& o) { o.writeString(units({u'x', 0xD800, u'y'})); },
       [](CDataInStream& i) { EXPECT_EQ(i.readString(), units({u'x', 0xD800, u'y'})); }},
      {"lone low surrogate at the end", 4 + 2 * 1, [](CDataOutStream& o) { o.writeString(units({0xDFFF})); },
       [](CDataInStream& i) { EXPECT_EQ(i.readString(), units({0xDFFF})); }},
      {"reversed pair", 4 + 2 * 2, [](CDataOutStream& o) { o.writeString(units({0xDC00, 0xD800})); },
       [](CDataInStream& i) { EXPECT_EQ(i.readString(), units({0xDC00, 0xD800})); }},
      {"invalid time", 8, [](CDataOutStream& o) { o.writeTime(CTime()); },
       [=](CDataInStream& i) {
         // A default CTime is invalid and travels as the largest int64_t. It has to come back as
         // invalid, not as a date in the far future.
         CTime t = i.readTime();
         EXPECT_FALSE(t.isValid());
         EXPECT_EQ(t.toMicros(), i64max);
       }},
      {"time before 1970", 8, [](CDataOutStream& o) { o.writeTime(CTime::fromMicros(-1)); },
       [](CDataInStream& i) { EXPECT_EQ(i.readTime(), CTime::fromMicros(-1)); }},
      {"time span", 8, [](CDataOutStream& o) { o.writeTimeSpan(CTimeSpan::fromSeconds(-90)); },
       [](CDataInStream& i) { EXPECT_EQ(i.readTimeSpan(), CTimeSpan::fromSeconds(-90)); }},
      {"raw bytes", 3, [](CDataOutStream& o) { o.write("\0\1\2", 3); },
       [](CDataInStream& i) {
         char b[3];
         i.read(b, 3);
         EXPECT_EQ(std::string(b, 3), std::string("\0\1\2", 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, so that the position after the write is the size of that one
    // value.
    CBufferStream buf(nullptr, 2.0);
    CDataOutStream out(buf);
    c.write(out);
    EXPECT_EQ(out.getPosition(), c.size);
    // The reader starts where the shared stream stands, which after the write is its end.
    buf.seek(0);
    CDataInStream in(buf);
    c.readAndCheck(in);
    // Shows that the reader took all that was written; the size check above covers the writer
    // alone.
    EXPECT_TRUE(in.isEndOfStream());
  }
}

TEST(DataStream, ValuesFollowEachOtherWithoutFramingAndChain) {
  CBufferStream buf(nullptr, 2.0);
  CDataOutStream out(buf);
  out.writeUInt8(1).writeInt32(2).writeString("ab").writeBool(true).writeInt64(3);
  // In order: the uint8, the int32, the string's count, its two units, the bool and the int64, 22
  // bytes in all.
  EXPECT_EQ(buf.getLength(), 1 + 4 + 4 + 4 + 1 + 8);
  // Emptying a buffer stream: seek to 0 and set the used size to 0.
  buf.seek(0);
  buf.getBuffer().setUsed(0);
  EXPECT_EQ(buf.getLength(), 0);
  // The same writer goes on after the stream was emptied beneath it, and the position counts from
  // the new start.
  out.writeUInt16(7);
  EXPECT_EQ(buf.getPosition(), 2);
}

TEST(DataStream, GoldenBytesReadBackByPythonStruct) {
  strxtest::TempDir dir;
  const std::string path = dir / "golden.bin";
  CBufferStream buf(nullptr, 2.0);
  CDataOutStream out(buf);
  // The lines expected from the script follow these writes one by one, so a value added or moved
  // here has to be added or moved there too.
  out.writeUInt8(0xAB)
      .writeUInt16(0x1234)
      .writeUInt32(0xDEADBEEF)
      .writeUInt64(0x0102030405060708ull)
      .writeInt32(-2)
      .writeInt64(std::numeric_limits<int64_t>::max())
      .writeBool(true)
      .writeBool(false)
      .writeString(String("K\xC3\xA4se \xF0\x9F\x98\x80"))
      .writeString(units({0xD800, u'z'}))
      .writeTime(CTime())
      .writeTimeSpan(CTimeSpan::fromMicros(-5))
      .writeDouble(0.5);
  const TBuffer<unsigned char>& bytes = buf.getBuffer();
  // The first bytes pin the byte order without Python's help.
  const unsigned char head[] = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE};
  // Stops the test here if there are fewer bytes, as memcmp would otherwise read past them.
  ASSERT_GE(bytes.getUsed(), sizeof head);
  EXPECT_EQ(0, memcmp(bytes.getData(), head, sizeof head));
  {
    // The block closes the file before the script opens it; until then some bytes could still sit
    // in the stream's buffer.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.getData()), static_cast<std::streamsize>(bytes.getUsed()));
  }
  const std::string got = strxtest::mustRunTool("python3 scripts/read_data_stream.py " + path);
  EXPECT_EQ(got,
            "u8 171\n"
            "u16 4660\n"
            "u32 3735928559\n"
            "u64 72623859790382856\n"
            "i32 -2\n"
            "i64 9223372036854775807\n"
            "bool 1\n"
            "bool 0\n"
            "str 004b 00e4 0073 0065 0020 d83d de00\n"
            "str d800 007a\n"
            "time 9223372036854775807\n"
            "span -5\n"
            "double 0.5\n");
}

TEST(DataStream, ReadPastTheEndThrowsAndReadsNothingBeyond) {
  struct Case {
    const char* name;
    // The bytes the stream holds, too few for the read. In "string count huge" FF FF FF 7F is a
    // count of 0x7FFFFFFF with one unit behind it: the reader must report missing data, not fail
    // to allocate room for the claimed count.
    std::vector<unsigned char> data;
    std::function<void(CDataInStream&)> read;
  };
  const Case cases[] = {
      {"uint8 of nothing", {}, [](CDataInStream& i) { i.readUInt8(); }},
      {"uint16 of one byte", {1}, [](CDataInStream& i) { i.readUInt16(); }},
      {"uint32 of three", {1, 2, 3}, [](CDataInStream& i) { i.readUInt32(); }},
      {"int64 of seven", {1, 2, 3, 4, 5, 6, 7}, [](CDataInStream& i) { i.readInt64(); }},
      {"bool of nothing", {}, [](CDataInStream& i) { i.readBool(); }},
      {"string count short", {2, 0}, [](CDataInStream& i) { i.readString(); }},
      {"string units short", {2, 0, 0, 0, 'a', 0, 'b'}, [](CDataInStream& i) { i.readString(); }},
      {"string count huge", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, [](CDataInStream& i) { i.readString(); }},
      {"raw bytes", {1, 2}, [](CDataInStream& i) {
         char b[3];
         i.read(b, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBuffer<unsigned char> data(c.data.data(), c.data.size());
    CStrictInStream stream(&data);
    CDataInStream in(stream);
    try {
      c.read(in);
      ADD_FAILURE() << "no error";
    } catch (const CIOError& e) {
      EXPECT_EQ(e.getCode(), CIOError::unexpectedEndOfData);
    }
    // A failed read may have taken some of the bytes, as a string's count before its units, but
    // none past the end.
    EXPECT_LE(stream.getPosition(), static_cast<int64_t>(c.data.size()));
  }
}

TEST(DataStream, BufferStreamReadPastTheEndKeepsPositionAndURI) {
  TBuffer<unsigned char> data;
  data.setUsed(3);
  CBufferStream s(&data);
  s.setURI(CURI("mem:test"));
  CDataInStream in(s);
  in.readUInt16();
  try {
    // Needs the bytes at 2 and 3, and only the one at 2 exists. The read takes neither, so the
    // position stays 2 and that last byte can still be read alone below.
    in.readUInt16();
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::unexpectedEndOfData);
    EXPECT_EQ(e.getProp(CIOError::paramURI()), "mem:test");
  }
  EXPECT_EQ(s.getPosition(), 2);
  EXPECT_EQ(in.readUInt8(), 0);
}

TEST(DataStream, BadBooleanByteIsRefused) {
  TBuffer<unsigned char> data;
  // Only 0 and 1 are written for a bool. A 2 means the data is not what the reader takes it for,
  // so it is an error and not simply true.
  data.append(2);
  CBufferStream s(&data);
  CDataInStream in(s);
  EXPECT_THROW(in.readBool(), CIOError);
}

TEST(DataStream, BufferStreamKeepsACountedBufferAlive) {
  P<TBuffer<unsigned char>> data = new TBuffer<unsigned char>();
  P<CBufferStream> s = new CBufferStream(data, 2.0);
  CDataOutStream(*s).writeInt32(7);
  EXPECT_EQ(data->getUsed(), 4u);  // writes land in the given buffer
  // Drops the test's own reference. The one the stream took keeps the buffer alive, or the read
  // below would touch freed memory.
  data = nullptr;
  s->seek(0);
  EXPECT_EQ(CDataInStream(*s).readInt32(), 7);
}
