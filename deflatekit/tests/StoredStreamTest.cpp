// Stored streams are plain zlib to every reader, at every block edge, with
// the header libdeflate itself writes at the level.
#include "deflatekit/StoredStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "deflatekit/LibDeflateCompressor.h"
#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer has exactly the computed size, so a result of 0 would mean that the writer found it
// too small. For empty input in.data() may be null, which the writer accepts at length 0.
Bytes stored(int level, const Bytes& in) {
  Bytes out(static_cast<size_t>(dfkz::storedZlibStreamSize(static_cast<int64_t>(in.size()))));
  const int n = dfkz::writeStoredZlibStream(level, in.data(), static_cast<int>(in.size()), out.data(),
                                            static_cast<int>(out.size()));
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

TEST(StoredStream, EveryReaderReadsItAtEveryBlockEdge) {
  strxtest::TempDir dir;
  dfkz::CLibDeflateCompressor level9(9);
  std::string script = "import sys,zlib\n";
  // 65535 fills one block, 65536 spills a single byte into a second, 131070 fills two with no
  // third, and 200000 takes four, the last holding 3395 bytes.
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(131070), size_t(200000)}) {
    SCOPED_TRACE(size);
    const Bytes in = strxtest::randomBytes(size, static_cast<uint32_t>(size));
    const Bytes out = stored(9, in);
    // The size worked out independently: 6 is the 2-byte header plus the 4-byte checksum. For
    // 65536 bytes it is 6 + 5 * 2 + 65536 = 65552.
    EXPECT_EQ(out.size(), 6 + 5 * std::max<size_t>(1, (size + 65534) / 65535) + size);
    // A buffer sized for level 9 output must also take the stored stream.
    EXPECT_LE(out.size(), static_cast<size_t>(level9.getCompressedSizeUpperBound(static_cast<int>(size))));
    // The spare byte gives size 0 a real buffer and would let a stream that decodes too long show
    // up in the length.
    Bytes back(size + 1);
    uLongf backLen = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(back.data(), &backLen, out.data(), static_cast<uLong>(out.size())), Z_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(backLen)), in);
    ASSERT_EQ(level9.decompressSingleStep(out.data(), static_cast<int>(out.size()), back.data(),
                                          static_cast<int>(back.size())),
              static_cast<int>(size));
    const std::string name = dir.file("s" + std::to_string(size));
    strxtest::writeFile(name + ".z", std::string(out.begin(), out.end()));
    strxtest::writeFile(name, std::string(in.begin(), in.end()));
    // eof shows that the final block and checksum were reached, and empty unused_data that nothing
    // follows them. The script grows by one check per size and runs once after the loop.
    script += "d=zlib.decompressobj(); o=d.decompress(open('" + name + ".z','rb').read())\n"
              "assert d.eof and not d.unused_data and o == open('" + name + "','rb').read(), '" + name + "'\n";
  }
  strxtest::writeFile(dir.file("check.py"), script);
  // Standard error is merged in, so a failed assert prints its traceback with the test failure.
  const auto r = strxtest::runTool("python3 " + strxtest::shellQuote(dir.file("check.py")) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST(StoredStream, HeaderIsLibdeflatesForTheLevel) {
  const Bytes in = strxtest::randomBytes(1000, 5);
  // Covers both sides of each step in the header's level hint, at 2, 6 and 8.
  for (int level = 0; level <= 12; ++level) {
    SCOPED_TRACE(level);
    dfkz::CLibDeflateCompressor c(level);
    Bytes theirs(static_cast<size_t>(c.getCompressedSizeUpperBound(1000)));
    c.compressSingleStep(in.data(), 1000, theirs.data(), static_cast<int>(theirs.size()));
    const Bytes mine = stored(level, in);
    // Only the two header bytes can match; the blocks after them may differ.
    EXPECT_EQ(Bytes(mine.begin(), mine.begin() + 2), Bytes(theirs.begin(), theirs.begin() + 2));
  }
}

TEST(StoredStream, TooSmallAnOutputAndBadArguments) {
  const Bytes in = strxtest::randomBytes(70000, 6);
  // One byte under the 70016 that two blocks need. Lack of room returns 0, while an unknown level
  // or a negative length throws.
  Bytes out(static_cast<size_t>(dfkz::storedZlibStreamSize(70000)) - 1);
  EXPECT_EQ(dfkz::writeStoredZlibStream(9, in.data(), 70000, out.data(), static_cast<int>(out.size())), 0);
  EXPECT_THROW(dfkz::writeStoredZlibStream(13, in.data(), 10, out.data(), 100), basq::CInvalidArgError);
  EXPECT_THROW(dfkz::writeStoredZlibStream(9, in.data(), -1, out.data(), 100), basq::CInvalidArgError);
}

TEST(StoredStream, Level1TellsWhatShrinks) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool shrinks;
  } cases[] = {
      {"random", strxtest::randomBytes(32768, 7), false},
      {"text", strxtest::standardCompressorInputs()[3].bytes, true},
      {"zeros", Bytes(32768, 0), true},
      {"one byte", Bytes(1, 0), false},
      {"nothing", Bytes(), false},
  };
  // The last two cases are settled by the length check, before any compression; the first three go
  // through libdeflate.
  for (const Case& c : cases)
    EXPECT_EQ(dfkz::shrinksAtLevel1(c.bytes.data(), static_cast<int>(c.bytes.size())), c.shrinks) << c.name;
}

}  // namespace
