/*
 * Checks the libdeflate compressor against itself, against zlib in both directions and against
 * Python's zlib module, so a mistake shared by writer and reader would still show. Most tests pack
 * an input through one helper, unpack it and compare length and bytes. The failure tests run a
 * call through a second helper that hands back the error's code.
 */
#include "deflatekit/LibDeflateCompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "deflatekit/ZLibCompressor.h"
#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using dfkz::CLibDeflateCompressor;
using Bytes = std::vector<unsigned char>;

// The buffer is exactly the promised upper bound, so every use also tests that bound: were it too
// small, compressSingleStep would throw. The result is then cut to the bytes written.
Bytes pack(basq::ISimpleCompressor& c, const Bytes& in) {
  Bytes out(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  out.resize(static_cast<size_t>(
      c.compressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

// Returns the code of the error that f throws. A call that throws nothing is recorded as a
// failure, and the 0 returned then only satisfies the compiler's need for a value.
int64_t codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getDomain(), "zlib");
    return e.getCode();
  }
  ADD_FAILURE() << "no error";
  return 0;
}

TEST(LibDeflateCompressor, RoundTripsAtEveryLevel) {
  for (int level : {-1, 0, 1, 6, 9, 12}) {
    basq::P<CLibDeflateCompressor> c = basq::makeP<CLibDeflateCompressor>(level);
    strxtest::expectRoundTrips(*c);
  }
  EXPECT_EQ(CLibDeflateCompressor(-1).getLevel(), 6);
  EXPECT_EQ(CLibDeflateCompressor(9).getInternalDesc(), "libdeflate-9");
  // The level itself is the code here, as the constructor reports it.
  EXPECT_EQ(codeOf([] { CLibDeflateCompressor c(13); }), 13);
}

// zlib and libdeflate read each other's streams at every level: what older
// runs stored stays readable, and what this writes, any zlib reads.
TEST(LibDeflateCompressor, ZlibAndLibdeflateReadEachOther) {
  for (int level = 1; level <= 9; ++level) {
    CLibDeflateCompressor fast(level);
    dfkz::CZLibCompressor zlib(level);
    for (const auto& input : strxtest::standardCompressorInputs()) {
      SCOPED_TRACE(input.name + " level " + std::to_string(level));
      // One byte more than needed, so that empty input still has a real buffer with room in it.
      Bytes out(input.bytes.size() + 1);
      Bytes a = pack(fast, input.bytes);
      ASSERT_EQ(zlib.decompressSingleStep(a.data(), int(a.size()), out.data(), int(out.size())),
                int(input.bytes.size()));
      EXPECT_TRUE(std::equal(input.bytes.begin(), input.bytes.end(), out.begin()));
      Bytes b = pack(zlib, input.bytes);
      ASSERT_EQ(fast.decompressSingleStep(b.data(), int(b.size()), out.data(), int(out.size())),
                int(input.bytes.size()));
      EXPECT_TRUE(std::equal(input.bytes.begin(), input.bytes.end(), out.begin()));
    }
  }
}

TEST(LibDeflateCompressor, OutputIsAZlibStreamPythonReads) {
  strxtest::TempDir dir;
  CLibDeflateCompressor c(9);
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  Bytes packed = pack(c, in);
  // Handed over as a file, which spares the binary data any shell quoting; python3 must be on the
  // path.
  strxtest::writeFile(dir.file("p.z"), std::string(packed.begin(), packed.end()));
  auto r = strxtest::runTool(
      "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
      strxtest::shellQuote(dir.file("p.z")));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(in.begin(), in.end()));
}

TEST(LibDeflateCompressor, ReadsStreamsOthersWroteAndIgnoresTrailingBytes) {
  auto r = strxtest::runTool(
      "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(b'hello hello hello', 3) + b'TRAILER')\"");
  ASSERT_EQ(r.exitCode, 0);
  CLibDeflateCompressor c;
  Bytes out(64);
  // The stream ends after its Adler-32, so n is 17, the length of the text, and the trailer adds
  // nothing.
  int n = c.decompressSingleStep(r.out.data(), static_cast<int>(r.out.size()), out.data(), 64);
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), "hello hello hello");
}

TEST(LibDeflateCompressor, Failures) {
  CLibDeflateCompressor c(9);
  Bytes in = strxtest::randomBytes(1000, 3);
  Bytes small(100);
  // Random bytes do not shrink, so 1000 of them can never fit in 100.
  EXPECT_EQ(codeOf([&] { c.compressSingleStep(in.data(), 1000, small.data(), 100); }), Z_BUF_ERROR);
  Bytes packed = pack(c, in);
  Bytes out(1000);
  EXPECT_EQ(codeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), nullptr, 0); }),
            Z_BUF_ERROR);
  // One byte short of the 1000 that the stream holds.
  EXPECT_EQ(codeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 999); }),
            Z_BUF_ERROR);
  // Cuts the 4-byte checksum and the last byte of deflate data. CZLibCompressor reports
  // Z_BUF_ERROR for the same cut.
  EXPECT_EQ(
      codeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()) - 5, out.data(), 1000); }),
      Z_DATA_ERROR);
  // The low half of the first header byte is 1 where deflate needs 8, so the header is already
  // refused.
  Bytes junk(50, 0x11);
  EXPECT_EQ(codeOf([&] { c.decompressSingleStep(junk.data(), 50, out.data(), 1000); }), Z_DATA_ERROR);
  EXPECT_THROW(c.compressSingleStep(in.data(), -1, out.data(), 1000), basq::CInvalidArgError);
  // The same thread's decompressor has just failed several times; this shows that it still
  // decodes.
  ASSERT_EQ(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 1000), 1000);
  EXPECT_EQ(out, in);
}

// Threads share one object without a lock, and every thread makes the same
// bytes: what is stored never depends on which thread compressed it.
TEST(LibDeflateCompressor, ThreadsMakeTheSameBytes) {
  CLibDeflateCompressor c(9);
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  // Made by the main thread's compressor, while each thread below builds its own.
  const Bytes expected = pack(c, in);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // The first pass makes the thread's coders and the later ones reuse them, so both cases are
      // compared.
      for (int i = 0; i < 20; ++i) {
        Bytes p = pack(c, in);
        Bytes out(in.size());
        int n = c.decompressSingleStep(p.data(), static_cast<int>(p.size()), out.data(), static_cast<int>(out.size()));
        // Counted in an atomic and checked once after the joins, which keeps test assertions out
        // of the threads.
        if (p != expected || n != static_cast<int>(in.size()) || out != in) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
