/*
 * Tests the zlib compressor for round trips, exchange with Python's zlib module, exact error
 * codes, copying and use from several threads. The codes matter because the class passes on what
 * zlib returns, even Z_OK for a failed compression. One helper packs an input into a buffer of the
 * promised bound, and another turns a thrown error into its code and, if asked, its message.
 */
#include "deflatekit/ZLibCompressor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "strxtest/CompressorChecks.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

using dfkz::CZLibCompressor;
using Bytes = std::vector<unsigned char>;

Bytes pack(CZLibCompressor& c, const Bytes& in) {
  Bytes out(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  out.resize(static_cast<size_t>(
      c.compressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

// Z_OK is also 0, so the returned value alone cannot tell an error with code 0 from no error; the
// recorded failure does that.
int64_t zlibCodeOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getDomain(), "zlib");
    if (message) *message = e.getMessage().toUTF8();
    return e.getCode();
  }
  ADD_FAILURE() << "no error";
  return 0;
}

TEST(ZLibCompressor, RoundTripsAtEveryLevel) {
  for (int level : {-1, 0, 1, 6, 8, 9}) {
    basq::P<CZLibCompressor> c = basq::makeP<CZLibCompressor>(level);
    strxtest::expectRoundTrips(*c);
  }
}

TEST(ZLibCompressor, DescriptionNamesTheLevel) {
  EXPECT_EQ(CZLibCompressor().getInternalDesc(), "zlib-8");
  EXPECT_EQ(CZLibCompressor(9).getInternalDesc(), "zlib-9");
  // The description keeps the level as passed, so -1 gives a double dash. CLibDeflateCompressor
  // names the level it resolved instead.
  EXPECT_EQ(CZLibCompressor(-1).getInternalDesc(), "zlib--1");
}

TEST(ZLibCompressor, LevelOutsideZlibRangeFailsInConstructor) {
  std::string msg;
  // The constructor has no range check of its own; deflateInit refuses 10 with Z_STREAM_ERROR, the
  // -2 in the message.
  EXPECT_EQ(zlibCodeOf([] { CZLibCompressor c(10); }, &msg), Z_STREAM_ERROR);
  EXPECT_EQ(msg, "Error initializing dfkz::CZLibCompressor. deflateInit has returned -2");
}

TEST(ZLibCompressor, OutputIsAZlibStreamOthersRead) {
  strxtest::TempDir dir;
  CZLibCompressor c(9);
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  Bytes packed = pack(c, in);
  // Written to a file so that the binary stream never passes through the shell.
  strxtest::writeFile(dir.file("p.z"), std::string(packed.begin(), packed.end()));
  auto r = strxtest::runTool("python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
                             strxtest::shellQuote(dir.file("p.z")));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(in.begin(), in.end()));
}

TEST(ZLibCompressor, ReadsStreamsOthersWroteAndIgnoresTrailingBytes) {
  auto r = strxtest::runTool(
      "python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.compress(b'hello hello hello', 3) + b'TRAILER')\"");
  ASSERT_EQ(r.exitCode, 0);
  CZLibCompressor c;
  Bytes out(64);
  // inflate stops at the end of the stream, so n counts the 17 bytes of text and leaves the
  // trailer unread.
  int n = c.decompressSingleStep(r.out.data(), static_cast<int>(r.out.size()), out.data(), 64);
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), "hello hello hello");
}

TEST(ZLibCompressor, EmptyInputMakesShortStream) {
  CZLibCompressor c;
  Bytes packed = pack(c, {});
  // Even without input there is a header, an empty final block and a checksum.
  EXPECT_GT(packed.size(), 0u);
  EXPECT_LE(packed.size(), 16u);
  // Takes the path without room: inflate leaves its one scratch byte unused, which counts as
  // success with length 0.
  EXPECT_EQ(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), nullptr, 0), 0);
}

TEST(ZLibCompressor, Failures) {
  CZLibCompressor c;
  Bytes in = strxtest::randomBytes(1000, 3);
  Bytes small(100);
  std::string msg;
  // deflate fills the 100 bytes and returns Z_OK, meaning that it has more to write; the class
  // treats this as a failure and reports code 0.
  EXPECT_EQ(zlibCodeOf([&] { c.compressSingleStep(in.data(), 1000, small.data(), 100); }, &msg), Z_OK);
  EXPECT_EQ(msg, "Error compressing data in dfkz::CZLibCompressor::compressSingleStep. deflate has returned 0");

  Bytes packed = pack(c, in);
  // Capacity 0 for a stream that holds data.
  EXPECT_EQ(zlibCodeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), nullptr, 0); }),
            Z_STREAM_ERROR);
  // Truncated stream.
  Bytes out(1000);
  // With the checksum and one data byte gone, inflate runs out of input and returns Z_BUF_ERROR,
  // the same code as for the output that is too small below.
  EXPECT_EQ(zlibCodeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()) - 5, out.data(), 1000); }),
            Z_BUF_ERROR);
  // More output than capacity.
  EXPECT_EQ(zlibCodeOf([&] { c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 999); }),
            Z_BUF_ERROR);
  // Garbage.
  Bytes junk(50, 0x11);
  // Bytes of 0x11 do not make a valid zlib header, so inflate fails at the start.
  EXPECT_EQ(zlibCodeOf([&] { c.decompressSingleStep(junk.data(), 50, out.data(), 1000); }), Z_DATA_ERROR);

  // The object still works after failures.
  ASSERT_EQ(c.decompressSingleStep(packed.data(), static_cast<int>(packed.size()), out.data(), 1000), 1000);
  // Each call resets its stream first, which is why the failures above leave no trace here.
  EXPECT_EQ(out, in);
}

TEST(ZLibCompressor, CopiesHaveTheirOwnStreams) {
  CZLibCompressor a(3);
  CZLibCompressor b(a);
  // Starts at another level, so the assignment has to end its streams and set them up again at
  // level 3.
  CZLibCompressor d(9);
  d = a;
  EXPECT_EQ(d.getInternalDesc(), "zlib-3");
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  // Equal bytes show that the copies really compress at level 3, not merely that their
  // descriptions say so.
  EXPECT_EQ(pack(a, in), pack(b, in));
  EXPECT_EQ(pack(a, in), pack(d, in));
}

TEST(ZLibCompressor, OneObjectServesManyThreads) {
  CZLibCompressor c(6);
  Bytes in = strxtest::standardCompressorInputs()[3].bytes;
  const Bytes expected = pack(c, in);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // pack makes two calls and another thread may get in between them. That does no harm,
        // because the compressing call depends on nothing the bound call left in the stream.
        Bytes p = pack(c, in);
        Bytes out(in.size());
        int n = c.decompressSingleStep(p.data(), static_cast<int>(p.size()), out.data(), static_cast<int>(out.size()));
        if (p != expected || n != static_cast<int>(in.size()) || out != in) ++bad;
      }
    });
  // The threads hold references to locals of this test, so they must end before those go, and
  // before bad is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
