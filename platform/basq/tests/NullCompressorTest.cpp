/*
 * Checks that the null compressor copies its input unchanged in both directions, for empty, tiny
 * and larger blocks, and throws when the output has less room than the input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "basq/Compressor.h"

namespace {

TEST(NullCompressor, PassesBytesThroughAndChecksRoom) {
  basq::P<basq::CNullCompressor> c = basq::makeP<basq::CNullCompressor>();
  EXPECT_EQ(c->getInternalDesc(), "null");
  for (int n : {0, 1, 65536}) {
    std::vector<unsigned char> in(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(c->getCompressedSizeUpperBound(n), n);
    // The spare byte gives both buffers storage even for n = 0; out is cut back to n before the
    // compare.
    std::vector<unsigned char> packed(static_cast<size_t>(n) + 1), out(static_cast<size_t>(n) + 1);
    ASSERT_EQ(c->compressSingleStep(in.data(), n, packed.data(), n), n);
    ASSERT_EQ(c->decompressSingleStep(packed.data(), n, out.data(), n), n);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, in);
  }
  unsigned char two[2] = {1, 2}, one[1];
  EXPECT_THROW(c->compressSingleStep(two, 2, one, 1), basq::CError);
  EXPECT_THROW(c->decompressSingleStep(two, 2, one, 1), basq::CError);
}

}  // namespace
