#pragma once
// One hash algorithm with a state that can be written to and read from a
// data stream. A digest object runs one or more of them over the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "basq/Stream.h"

namespace reliq::detail {

class CDigestAlgorithm {
 public:
  virtual ~CDigestAlgorithm() = default;
  virtual size_t size() const = 0;
  virtual void reset() = 0;
  virtual void update(const uint8_t* data, size_t n) = 0;
  // Writes size() bytes; the algorithm must be reset before further use.
  virtual void final(uint8_t* out) = 0;
  virtual void store(basq::CDataOutStream& out) const = 0;
  virtual void load(basq::CDataInStream& in) = 0;
};

// A Merkle–Damgård hash over 64-byte blocks, with 32-bit state words and a
// 64-bit bit-length trailer (MD4 and SHA-1 differ in word order and rounds).
class CBlockHash : public CDigestAlgorithm {
 public:
  void update(const uint8_t* data, size_t n) override;
  void final(uint8_t* out) override;
  void store(basq::CDataOutStream& out) const override;
  void load(basq::CDataInStream& in) override;

 protected:
  CBlockHash(int words, bool bigEndian) : m_words(words), m_bigEndian(bigEndian) {}
  // Runs the compression function over `count` consecutive 64-byte blocks.
  virtual void compress(const uint8_t* blocks, size_t count) = 0;

  uint32_t m_h[5] = {};
  uint64_t m_length = 0;  // bytes so far
  uint8_t m_buffer[64] = {};
  int m_words;
  bool m_bigEndian;
};

std::unique_ptr<CDigestAlgorithm> createMD4();
std::unique_ptr<CDigestAlgorithm> createSHA1();
std::unique_ptr<CDigestAlgorithm> createAdler32();
std::unique_ptr<CDigestAlgorithm> createOpenSSLMD5();
std::unique_ptr<CDigestAlgorithm> createOpenSSLSHA256();

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace reliq::detail
