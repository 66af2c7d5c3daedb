#include "quickpack/LZ4Compressor.h"

#include <gtest/gtest.h>

#include <vector>

#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using qpkz::CLZ4Compressor;
using Bytes = std::vector<unsigned char>;

basq::CError errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return basq::CError();
}

TEST(LZ4Compressor, RoundTripsBothVariants) {
  for (bool hc : {false, true}) {
    CLZ4Compressor c(hc);
    strxtest::expectRoundTrips(c);
  }
}

TEST(LZ4Compressor, DescriptionAndBound) {
  EXPECT_EQ(CLZ4Compressor().getInternalDesc(), "lz4");
  EXPECT_EQ(CLZ4Compressor(true).getInternalDesc(), "lz4hc");
  for (int n : {0, 1, 65536})
    EXPECT_EQ(CLZ4Compressor().getCompressedSizeUpperBound(n), CLZ4Compressor(true).getCompressedSizeUpperBound(n));
}

TEST(LZ4Compressor, EmptyBuffersAsNullPointers) {
  CLZ4Compressor c;
  Bytes out(16);
  int n = c.compressSingleStep(nullptr, 0, out.data(), 16);
  ASSERT_GT(n, 0);
  EXPECT_EQ(c.decompressSingleStep(out.data(), n, nullptr, 0), 0);
}

TEST(LZ4Compressor, TooSmallOutputNamesTheCompressorUsed) {
  Bytes in = strxtest::randomBytes(1000, 5);
  Bytes small(100);
  for (bool hc : {false, true}) {
    CLZ4Compressor c(hc);
    basq::CError e = errorOf([&] { c.compressSingleStep(in.data(), 1000, small.data(), 100); });
    EXPECT_EQ(e.getMessage(), "LZ4 compression error");
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_EQ(e.getProp("action"), "qpkz::CLZ4Compressor::compressSingleStep");
    EXPECT_EQ(e.getProp("func"), hc ? "LZ4_compressHC_limitedOutput" : "LZ4_compress_limitedOutput");
  }
}

TEST(LZ4Compressor, BadInputToDecoder) {
  CLZ4Compressor c;
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  Bytes packed(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  packed.resize(static_cast<size_t>(c.compressSingleStep(in.data(), static_cast<int>(in.size()), packed.data(),
                                                         static_cast<int>(packed.size()))));
  Bytes out(in.size());
  struct Case {
    const char* name;
    int srcLen;
    int cap;
  } cases[] = {{"truncated", static_cast<int>(packed.size()) / 2, static_cast<int>(in.size())},
               {"capacity short", static_cast<int>(packed.size()), static_cast<int>(in.size()) - 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    basq::CError e = errorOf([&] { c.decompressSingleStep(packed.data(), k.srcLen, out.data(), k.cap); });
    EXPECT_EQ(e.getMessage(), "LZ4 decompression error");
    EXPECT_EQ(e.getDomain(), "lz4");
    EXPECT_LT(e.getCode(), 0);
    EXPECT_EQ(e.getProp("func"), "LZ4_decompress_safe");
  }
}

// The lz4 tool's legacy frame is a magic number, then blocks each led by a
// 32-bit little-endian size; its single block is plain LZ4 block format.
TEST(LZ4Compressor, BlocksMatchTheLz4Tool) {
  strxtest::TempDir dir;
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  strxtest::writeFile(dir.file("in"), std::string(in.begin(), in.end()));
  auto r = strxtest::runTool("lz4 -q -l -c " + strxtest::shellQuote(dir.file("in")));
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_GT(r.out.size(), 8u);
  const auto* p = reinterpret_cast<const unsigned char*>(r.out.data());
  uint32_t blockLen = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
  ASSERT_LE(blockLen + 8, r.out.size());
  CLZ4Compressor c;
  Bytes out(in.size());
  EXPECT_EQ(c.decompressSingleStep(p + 8, static_cast<int>(blockLen), out.data(), static_cast<int>(out.size())),
            static_cast<int>(in.size()));
  EXPECT_EQ(out, in);
}

}  // namespace
