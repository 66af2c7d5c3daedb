/*
 * Tests the LZMA compressor by round trips, by exchanging streams with the xz command-line tool,
 * and by feeding it short, cut and damaged buffers. The pack helper produces the streams that most
 * tests start from. The tool tests need xz to be installed, since they run it through a shell and
 * compare its output byte for byte.
 */
#include "densify/LZMACompressor.h"

#include <gtest/gtest.h>

#include <vector>

#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using densify::CLZMACompressor;
using Bytes = std::vector<unsigned char>;

// Allocates the upper bound, then shrinks to the bytes written. The trim matters: getDecodedSize
// looks for the footer at the very end, so leftover space would hide it.
Bytes pack(CLZMACompressor& c, const Bytes& in) {
  Bytes out(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  out.resize(static_cast<size_t>(
      c.compressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

TEST(LZMACompressor, RoundTripsAtTheEngineLevels) {
  for (int level : {0, 5, 6, 9}) {
    CLZMACompressor c(level, 0);
    strxtest::expectRoundTrips(c);
  }
  CLZMACompressor extreme(3, CLZMACompressor::extreme);
  strxtest::expectRoundTrips(extreme);
}

// Round trips alone would miss an error made the same way in both directions. An independent tool
// on one side shows that the container is really .xz.
TEST(LZMACompressor, XzToolReadsOurOutputAndWeReadItsOutput) {
  strxtest::TempDir dir;
  CLZMACompressor c(5, 0);
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  Bytes packed = pack(c, in);
  strxtest::writeFile(dir.file("a.xz"), std::string(packed.begin(), packed.end()));
  auto r = strxtest::runTool("xz -d -c " + strxtest::shellQuote(dir.file("a.xz")));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(in.begin(), in.end()));

  strxtest::writeFile(dir.file("b"), std::string(in.begin(), in.end()));
  r = strxtest::runTool("xz -9 -c " + strxtest::shellQuote(dir.file("b")));
  ASSERT_EQ(r.exitCode, 0);
  Bytes out(in.size());
  EXPECT_EQ(c.decompressSingleStep(r.out.data(), static_cast<int>(r.out.size()), out.data(), static_cast<int>(out.size())),
            static_cast<int>(in.size()));
  EXPECT_EQ(out, in);
}

// The decoded size comes from the stream's index, before anything is
// decoded: ours, the xz tool's, and nothing for what is no whole stream.
TEST(LZMACompressor, DecodedSizeIsReadFromTheIndex) {
  CLZMACompressor c(0, 0);
  for (const auto& input : strxtest::standardCompressorInputs()) {
    const Bytes packed = pack(c, input.bytes);
    EXPECT_EQ(CLZMACompressor::getDecodedSize(packed.data(), static_cast<int>(packed.size())),
              static_cast<int64_t>(input.bytes.size()));
  }
  strxtest::TempDir dir;
  // 3 << 20 is 3,145,728 zero bytes, which pack into a far smaller stream, so the expected answer
  // cannot come from the packed length.
  strxtest::writeFile(dir.file("zeros"), std::string(3 << 20, '\0'));
  auto r = strxtest::runTool("xz -c " + strxtest::shellQuote(dir.file("zeros")));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(CLZMACompressor::getDecodedSize(r.out.data(), static_cast<int>(r.out.size())), 3 << 20);
  const Bytes packed = pack(c, strxtest::randomBytes(1000, 3));
  // One missing byte shifts the 12 bytes taken as the footer, so its magic no longer matches. The
  // next case, 11 bytes, is already below the 24 needed for header and footer.
  EXPECT_EQ(CLZMACompressor::getDecodedSize(packed.data(), static_cast<int>(packed.size()) - 1), -1);
  EXPECT_EQ(CLZMACompressor::getDecodedSize(packed.data(), 11), -1);
  const Bytes garbage = strxtest::randomBytes(200, 4);
  EXPECT_EQ(CLZMACompressor::getDecodedSize(garbage.data(), 200), -1);
  EXPECT_EQ(CLZMACompressor::getDecodedSize(nullptr, 0), -1);
}

TEST(LZMACompressor, FailuresAreErrors) {
  CLZMACompressor c(0, 0);
  // Random bytes hardly compress, so 5000 of them cannot fit into the 100-byte buffer.
  Bytes in = strxtest::randomBytes(5000, 9);
  Bytes small(100);
  EXPECT_THROW(c.compressSingleStep(in.data(), 5000, small.data(), 100), basq::CError);
  Bytes packed = pack(c, in);
  Bytes out(5000);
  EXPECT_THROW(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()) - 1, out.data(), 5000), basq::CError);
  // The stream is whole here, but the output is one byte short of 5000. This must throw, not
  // return a partial result.
  EXPECT_THROW(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 4999), basq::CError);
  Bytes damaged = packed;
  // Flips one bit in the middle, which lies in the packed data and not in the header or index, so
  // the error has to come from decoding or the CRC-32 check.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_THROW(c.decompressSingleStep(damaged.data(), static_cast<int>(damaged.size()), out.data(), 5000), basq::CError);
  EXPECT_THROW(CLZMACompressor(10, 0), basq::CInvalidArgError);
}

TEST(LZMACompressor, Description) {
  EXPECT_EQ(CLZMACompressor(5, 0).getInternalDesc(), "lzma-5");
  EXPECT_EQ(CLZMACompressor(9, CLZMACompressor::extreme).getInternalDesc(), "lzma-9e");
}

}  // namespace
