// Pieces that deflate cannot shrink are sealed as its stored blocks at once,
// never larger than level 9 makes them; everything else is compressed as
// level 9 does.
#include "strx/IncompressibleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basq/StreamAdapters.h"
#include "deflatekit/LibDeflateCompressor.h"
#include "deflatekit/StoredStream.h"
#include "reliq/CipherManager.h"
#include "strx/CompressEncrypt.h"
#include "strxtest/CompressorChecks.h"

namespace {

using basq::TBuffer;
using Bytes = std::vector<unsigned char>;
using strxtest::randomBytes;

// Repeats one line of source text and cuts it to exactly n bytes, which deflate shrinks well. The
// length leaves out the literal's closing zero byte.
Bytes text(size_t n) {
  static const char kLine[] = "static int backup_folder(const char* path, size_t depth);\n";
  Bytes t;
  while (t.size() < n) t.insert(t.end(), kLine, kLine + sizeof(kLine) - 1);
  t.resize(n);
  return t;
}

Bytes repeated(const Bytes& block, size_t n) {
  Bytes r;
  while (r.size() < n) r.insert(r.end(), block.begin(), block.end());
  r.resize(n);
  return r;
}

// Takes the left side by value, so it can be extended and returned without touching the caller's
// bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reference result: the buffer starts at the compressor's upper bound for this input and is
// then cut to the size really written.
Bytes level9(const Bytes& in) {
  dfkz::CLibDeflateCompressor c(9);
  Bytes out(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))));
  out.resize(static_cast<size_t>(
      c.compressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

// The reference for a sealed but uncompressed piece. The size of a stored stream follows from the
// input length alone, so the buffer needs no trimming.
Bytes stored(const Bytes& in) {
  Bytes out(static_cast<size_t>(dfkz::storedZlibStreamSize(static_cast<int64_t>(in.size()))));
  dfkz::writeStoredZlibStream(9, in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
  return out;
}

// With the null cipher an envelope's payload is the compressor's stream:
// after the head (19 bytes), the session key and its length, the payload's
// length.
Bytes payloadOf(const TBuffer<unsigned char>& envelope) {
  // Copies the four bytes out with memcpy, because the offset need not be aligned for an int32_t.
  auto int32At = [&](size_t at) {
    int32_t v = 0;
    std::memcpy(&v, envelope.getData() + at, 4);
    return static_cast<size_t>(v);
  };
  // The key's length sits at 19 and the key starts at 23. With a key of 32 bytes, the payload's
  // length is at 55 and the payload itself starts at 59.
  const size_t lengthAt = 23 + int32At(19);
  return Bytes(envelope.getData() + lengthAt + 4, envelope.getData() + lengthAt + 4 + int32At(lengthAt));
}

// The null cipher leaves the payload readable for payloadOf. The password is still needed, as the
// envelope holds a session key and is opened again with "pw".
strx::CBackupParams plainParams() {
  strx::CBackupParams params;
  params.setCipher(reliq::CCipherManager::get().getCipher("null").get());
  params.setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params.setEncryptKeyIterations(50);
  return params;
}

struct Case {
  const char* name;
  Bytes input;
  bool stored;
};

// The least size probed is 4096 bytes, so 4095 random bytes go to the compressor. Text at the
// start or in the last 40 KiB is enough to prevent storing. Deflate looks back at most 32 KiB: it
// finds the repeats of an 8 KiB block, but not those of a 64 KiB block, which therefore counts as
// random.
std::vector<Case> cases() {
  return {
      {"random, a part's size", randomBytes(10 << 20, 1), true},
      {"random, the least probed", randomBytes(4096, 2), true},
      {"random, below the probe", randomBytes(4095, 3), false},
      {"random, its last 40 KiB text", randomBytes(1 << 20, 4) + text(40960), false},
      {"random, its first 4 KiB text", text(4096) + randomBytes(1 << 20, 5), false},
      {"text", text(1 << 20), false},
      {"a random 8 KiB block over and over", repeated(randomBytes(8192, 6), 1 << 20), false},
      {"a random 64 KiB block over and over, past the window", repeated(randomBytes(65536, 7), 1 << 20), true},
      {"zeros", Bytes(1 << 20, 0), false},
  };
}

TEST(IncompressibleProbe, SealsWhatDeflateCannotShrinkAsStoredBlocks) {
  strx::CBackupParams params = plainParams();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The probe is asked directly first, so a wrong choice is told apart from a wrong stream in
    // the checks that follow.
    EXPECT_EQ(strx::looksIncompressible(c.input.data(), static_cast<int>(c.input.size())), c.stored);
    const Bytes nine = level9(c.input);
    const Bytes expected = c.stored ? stored(c.input) : nine;
    if (c.stored) {
      // Storing must cost nothing: on these inputs the stored form may not exceed what level 9
      // would have produced.
      EXPECT_LE(expected.size(), nine.size()) << "never larger than level 9";
    }
    // Both ways of sealing, and what they seal reads back.
    TBuffer<unsigned char> plain(c.input.data(), c.input.size()), sealed;
    // The first way seals into a buffer, the second below writes to a stream; both payloads must
    // match the same expected bytes.
    strx::sealEnvelope(&params, plain, sealed, false);
    EXPECT_EQ(payloadOf(sealed), expected);
    basq::CBufferStream stream;
    {
      // The block ends the output stream's life, after an explicit flush, before the buffer behind
      // it is read.
      basq::CDataOutStream out(stream);
      TBuffer<unsigned char> work1, work2;
      strx::compressEncrypt(out, &params, plain, work1, work2);
      out.flush();
    }
    TBuffer<unsigned char> written = stream.getBuffer();
    EXPECT_EQ(payloadOf(written), expected);
    basq::CBufferStream back(&written);
    basq::CDataInStream in(back);
    // Opening starts from the password alone, so the envelope itself has to supply everything else
    // needed to read it.
    reliq::CPasswordKeyCache keys(basq::TCryptBuffer<char>::fromString("pw"));
    TBuffer<unsigned char> work, opened;
    strx::decompressDecrypt(in, keys, work, opened);
    // The size is compared first, because std::equal reads as many bytes from opened as the input
    // has.
    EXPECT_TRUE(opened.getUsed() == c.input.size() &&
                std::equal(c.input.begin(), c.input.end(), opened.getData()));
  }
  // The compressor stays level 9 under its own name.
  EXPECT_EQ(params.getCompress()->getID(), "zlib");
  // Storing some pieces must not change the compressor's ID or description, which are the same
  // after all cases have been sealed.
  EXPECT_EQ(params.getCompress()->getInternalDesc(), "libdeflate-9");
}

// The choice looks at the bytes alone: every thread seals the same.
TEST(IncompressibleProbe, ThreadsSealTheSameBytes) {
  strx::CBackupParams params = plainParams();
  // One input is stored whole, the other ends in text and is compressed, so the threads go through
  // both branches.
  const std::vector<Bytes> inputs = {randomBytes(3 << 20, 10), randomBytes(1 << 20, 11) + text(1 << 20)};
  auto seal = [&](const Bytes& in) {
    TBuffer<unsigned char> plain(in.data(), in.size()), sealed;
    strx::sealEnvelope(&params, plain, sealed, false);
    return payloadOf(sealed);
  };
  // The expected payloads are made on one thread before the others start, and are only read
  // afterwards.
  std::vector<Bytes> expected;
  for (const Bytes& in : inputs) expected.push_back(seal(in));
  // Several threads may find a mismatch at once, so they share an atomic counter, which is checked
  // on the main thread.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // The four threads use the same params and inputs by reference; the joins below keep these
  // locals alive until the last thread is done.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t i = 0; i < inputs.size(); ++i)
        if (seal(inputs[i]) != expected[i]) ++bad;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
