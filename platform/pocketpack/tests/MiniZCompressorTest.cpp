/*
 * Checks the compressor against itself, against zlib's compress2 and against Python's zlib module,
 * then its failure paths. The inputs come from the strxtest helpers.
 */
#include "pocketpack/MiniZCompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using ppkz::CMiniZCompressor;
using Bytes = std::vector<unsigned char>;

TEST(MiniZCompressor, RoundTrips) {
  for (int level : {-1, 1, 2, 9}) {
    CMiniZCompressor c(level);
    strxtest::expectRoundTrips(c);
  }
}

// Random bytes are stored uncompressed here, and four extra bytes follow the stream. Decoding has
// to stop at the stream's end and still return exactly 3000.
TEST(MiniZCompressor, ReadsStoredModeStreamsWithTrailingBytes) {
  Bytes in = strxtest::randomBytes(3000, 1);
  Bytes packed(compressBound(3000));
  uLongf len = packed.size();
  ASSERT_EQ(compress2(packed.data(), &len, in.data(), 3000, 0), Z_OK);  // level 0: stored blocks
  packed.resize(len);
  packed.insert(packed.end(), {1, 2, 3, 4});
  CMiniZCompressor c(1);
  Bytes out(3000);
  EXPECT_EQ(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 3000), 3000);
  EXPECT_EQ(out, in);
}

TEST(MiniZCompressor, PythonReadsOurStreams) {
  strxtest::TempDir dir;
  // The input is picked by position, so reordering the standard list changes what this test
  // covers.
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  CMiniZCompressor c(2);
  Bytes packed(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  packed.resize(static_cast<size_t>(c.compressSingleStep(in.data(), static_cast<int>(in.size()), packed.data(),
                                                         static_cast<int>(packed.size()))));
  strxtest::writeFile(dir.file("p"), std::string(packed.begin(), packed.end()));
  auto r = strxtest::runTool("python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
                             strxtest::shellQuote(dir.file("p")));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(in.begin(), in.end()));
}

TEST(MiniZCompressor, FailuresThrow) {
  CMiniZCompressor c(1);
  Bytes in = strxtest::randomBytes(2000, 2);
  Bytes small(50), out(2000);
  // 2000 random bytes cannot shrink to 50, so deflate runs out of output.
  EXPECT_THROW(c.compressSingleStep(in.data(), 2000, small.data(), 50), basq::CError);
  // A zlib header read as a 16-bit number must be a multiple of 31; 0x3333 is 13107, which leaves
  // 25, so inflate rejects the first two bytes.
  Bytes junk(40, 0x33);
  EXPECT_THROW(c.decompressSingleStep(junk.data(), 40, out.data(), 2000), basq::CError);
  Bytes packed(static_cast<size_t>(c.getCompressedSizeUpperBound(2000)));
  packed.resize(static_cast<size_t>(c.compressSingleStep(in.data(), 2000, packed.data(), static_cast<int>(packed.size()))));
  // One byte short of the real size must throw rather than return truncated data. The next call
  // covers zero capacity, which goes through the scratch byte.
  EXPECT_THROW(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 1999), basq::CError);
  EXPECT_THROW(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), nullptr, 0), basq::CError);
  EXPECT_THROW(CMiniZCompressor(12), basq::CInvalidArgError);
}

}  // namespace
