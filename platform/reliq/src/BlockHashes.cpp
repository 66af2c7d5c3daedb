// MD4 (RFC 1320) and SHA-1 (FIPS 180-4) with a running state of our own
// layout. SHA-1's compression function is OpenSSL's block transform, which
// uses the processor's SHA instructions where it has them; the state around
// it (chaining words, length, partial block) stays ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "DigestAlgorithm.h"
#include "basq/Error.h"

namespace reliq::detail {

// Tops up a partial block first, then compresses whole blocks straight from the input and keeps
// the rest in m_buffer. The fill level is not stored: it is m_length % 64, so it must be read
// before m_length grows. With 60 bytes held and 100 arriving, 4 complete the block, 64 are
// compressed in place and 32 are kept.
void CBlockHash::update(const uint8_t* data, size_t n) {
  size_t fill = static_cast<size_t>(m_length % 64);
  m_length += n;
  if (fill) {
    size_t take = std::min(n, 64 - fill);
    std::memcpy(m_buffer + fill, data, take);
    data += take;
    n -= take;
    if (fill + take < 64) return;
    compress(m_buffer, 1);
  }
  if (n >= 64) compress(data, n / 64);
  data += n / 64 * 64;
  n %= 64;
  if (n) std::memcpy(m_buffer, data, n);
}

void CBlockHash::final(uint8_t* out) {
  // Taken before the padding goes through update, which adds to m_length.
  const uint64_t bits = m_length * 8;
  uint8_t pad[72] = {0x80};
  size_t fill = static_cast<size_t>(m_length % 64);
  // Pads so that the 8 length bytes end a block. With 55 bytes held padLen is 1; with 56 the
  // length no longer fits, so padLen is 64 and a second block follows. That is the longest case
  // and needs all 72 bytes of pad.
  size_t padLen = (fill < 56 ? 56 : 120) - fill;
  for (int i = 0; i < 8; ++i)
    pad[padLen + static_cast<size_t>(i)] =
        static_cast<uint8_t>(bits >> (m_bigEndian ? 56 - 8 * i : 8 * i));
  // This counts the padding as input and leaves the chaining words final, so the object needs a
  // reset before it can hash anything else.
  update(pad, padLen + 8);
  for (int w = 0; w < m_words; ++w)
    for (int i = 0; i < 4; ++i)
      out[4 * w + i] = static_cast<uint8_t>(m_h[w] >> (m_bigEndian ? 24 - 8 * i : 8 * i));
}

// The partial block is written without a count of its own; load works it out from the length, so
// the length must come first.
void CBlockHash::store(basq::CDataOutStream& out) const {
  for (int w = 0; w < m_words; ++w) out.writeUInt32(m_h[w]);
  out.writeUInt64(m_length);
  out.write(m_buffer, static_cast<int64_t>(m_length % 64));
}

void CBlockHash::load(basq::CDataInStream& in) {
  for (int w = 0; w < m_words; ++w) m_h[w] = in.readUInt32();
  m_length = in.readUInt64();
  // Keeps the bit count that final computes, m_length * 8, within 64 bits.
  if (m_length > (UINT64_MAX >> 3)) throw basq::CIOError(basq::CIOError::badData, "Digest state has an invalid length");
  in.read(m_buffer, static_cast<int64_t>(m_length % 64));
}

namespace {

inline uint32_t le32(const uint8_t* p) {
  // The top byte is widened before the shift because p[3] << 24 as an int could reach the sign
  // bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class CMD4 : public CBlockHash {
 public:
  CMD4() : CBlockHash(4, false) { reset(); }
  size_t size() const override { return 16; }
  void reset() override {
    m_h[0] = 0x67452301;
    m_h[1] = 0xefcdab89;
    m_h[2] = 0x98badcfe;
    m_h[3] = 0x10325476;
    // A zero length also empties the partial block, so m_buffer needs no clearing.
    m_length = 0;
  }

 protected:
  void compress(const uint8_t* blocks, size_t count) override {
    for (; count; --count, blocks += 64) compressOne(blocks);
  }

 private:
  void compressOne(const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le32(block + 4 * i);
    uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
    // Instead of naming a different target in every step, the four variables rotate. After 16
    // steps each is back in its own role, which the additions to m_h at the end rely on.
    for (int i = 0; i < 16; ++i) {
      uint32_t t = rotl(a + f(b, c, d) + x[i], kS1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
      // Walks the words as columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5 and so on; i = 6
      // gives 2 * 4 + 1 = 9.
      int k = (i % 4) * 4 + i / 4;
      uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5a827999, kS2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Each entry is its index with the four bits reversed: 3 (0011) gives 12 (1100).
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + 0x6ed9eba1, kS3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    m_h[0] += a;
    m_h[1] += b;
    m_h[2] += c;
    m_h[3] += d;
  }
};

class CSHA1 : public CBlockHash {
 public:
  CSHA1() : CBlockHash(5, true) { reset(); }
  size_t size() const override { return 20; }
  void reset() override {
    m_h[0] = 0x67452301;
    m_h[1] = 0xefcdab89;
    m_h[2] = 0x98badcfe;
    m_h[3] = 0x10325476;
    m_h[4] = 0xc3d2e1f0;
    m_length = 0;
  }

 protected:
  void compress(const uint8_t* blocks, size_t count) override {
    SHA_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.h0 = m_h[0], ctx.h1 = m_h[1], ctx.h2 = m_h[2], ctx.h3 = m_h[3], ctx.h4 = m_h[4];
    // The chaining words are copied in and out once for the whole run of blocks, not once per
    // block.
    for (; count; --count, blocks += 64) SHA1_Transform(&ctx, blocks);
    m_h[0] = ctx.h0, m_h[1] = ctx.h1, m_h[2] = ctx.h2, m_h[3] = ctx.h3, m_h[4] = ctx.h4;
  }
};

// Adler-32 (RFC 1950); the result is big-endian, as in a zlib trailer.
class CAdler32 : public CDigestAlgorithm {
 public:
  size_t size() const override { return 4; }
  void reset() override { m_a = 1, m_b = 0; }
  void update(const uint8_t* data, size_t n) override {
    constexpr uint32_t kMod = 65521;
    constexpr size_t kMaxRun = 5552;  // longest run before the sums can overflow 32 bits
    while (n) {
      size_t run = std::min(n, kMaxRun);
      n -= run;
      for (; run; --run) {
        m_a += *data++;
        // Adds the already updated m_a, which makes the result depend on byte order. The single
        // byte 97 gives m_a = 98 and m_b = 98.
        m_b += m_a;
      }
      m_a %= kMod;
      m_b %= kMod;
    }
  }
  void final(uint8_t* out) override {
    uint32_t v = m_b << 16 | m_a;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void store(basq::CDataOutStream& out) const override { out.writeUInt32(m_a).writeUInt32(m_b); }
  void load(basq::CDataInStream& in) override {
    m_a = in.readUInt32();
    m_b = in.readUInt32();
    // The limit on run length in update assumes that both sums start below the modulus, so a
    // loaded state must keep to that too.
    if (m_a >= 65521 || m_b >= 65521) throw basq::CIOError(basq::CIOError::badData, "Adler-32 state out of range");
  }

 private:
  uint32_t m_a = 1, m_b = 0;
};

}  // namespace

// Each call makes a separate digest in its starting state, owned by the caller.
std::unique_ptr<CDigestAlgorithm> createMD4() { return std::make_unique<CMD4>(); }
std::unique_ptr<CDigestAlgorithm> createSHA1() { return std::make_unique<CSHA1>(); }
std::unique_ptr<CDigestAlgorithm> createAdler32() { return std::make_unique<CAdler32>(); }

}  // namespace reliq::detail
