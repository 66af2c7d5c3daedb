#pragma once
// The checks every basq::ISimpleCompressor must pass: round trips of the
// inputs that break compressors (empty, one byte, incompressible, large and
// repetitive), with the output inside the announced worst-case bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "basq/Compressor.h"

namespace strxtest {

struct CompressorInput {
  std::string name;
  std::vector<unsigned char> bytes;
};

inline std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

inline std::vector<CompressorInput> standardCompressorInputs() {
  std::vector<CompressorInput> in;
  in.push_back({"empty", {}});
  in.push_back({"oneByte", {0x5a}});
  in.push_back({"incompressible64k", randomBytes(65536, 7)});
  std::vector<unsigned char> text;
  while (text.size() < 65536) {
    static const char kLine[] = "The quick brown fox jumps over the lazy dog 0123456789\n";
    text.insert(text.end(), kLine, kLine + sizeof(kLine) - 1);
  }
  text.resize(65536);
  in.push_back({"text64k", text});
  in.push_back({"zeros64k", std::vector<unsigned char>(65536, 0)});
  return in;
}

// Compresses into exactly the announced bound, decompresses into exactly the
// original size, and compares.
inline void expectRoundTrips(basq::ISimpleCompressor& c) {
  for (const auto& in : standardCompressorInputs()) {
    SCOPED_TRACE(in.name + " with " + c.getInternalDesc().toUTF8());
    const int n = static_cast<int>(in.bytes.size());
    const int bound = c.getCompressedSizeUpperBound(n);
    ASSERT_GE(bound, 0);
    std::vector<unsigned char> packed(static_cast<size_t>(bound));
    const int packedLen = c.compressSingleStep(in.bytes.data(), n, packed.data(), bound);
    ASSERT_GE(packedLen, 0);
    ASSERT_LE(packedLen, bound);
    std::vector<unsigned char> out(in.bytes.size() + 1, 0xee);
    const int outLen = c.decompressSingleStep(packed.data(), packedLen, out.data(), n);
    ASSERT_EQ(outLen, n);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, in.bytes);
  }
}

}  // namespace strxtest
