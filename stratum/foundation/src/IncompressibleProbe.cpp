#include "strx/IncompressibleProbe.h"

#include <algorithm>
#include <cstdint>

#include "deflatekit/StoredStream.h"

namespace strx {

namespace {

// Below this, level 9 costs little; a sample spans deflate's window.
constexpr int kProbedFrom = 4096;
constexpr int kSampleSize = 32768;
// Chosen: 16 samples cover a 10 MiB part at spread places for half a MiB of trial work.
constexpr int kMaxSamples = 16;

// Bytes whose values crowd into a small alphabet (text, tables) shrink for
// sure, with no trial compression: the sum of the squared byte counts is
// n * n / k for k values used evenly. Chosen: fewer than 128 values in effect.
bool fewByteValues(const unsigned char* p, int n) {
  uint32_t counts[256] = {};
  for (int i = 0; i < n; ++i) ++counts[p[i]];
  uint64_t squares = 0;
  for (uint32_t c : counts) squares += uint64_t(c) * c;
  return squares * 128 > uint64_t(n) * uint64_t(n);
}

}  // namespace

bool looksIncompressible(const void* src, int srcLen) {
  if (srcLen < kProbedFrom || !src) return false;
  const auto* bytes = static_cast<const unsigned char*>(src);
  const int sample = std::min(srcLen, kSampleSize);
  const int samples = std::clamp(srcLen / kSampleSize, 1, kMaxSamples);
  for (int i = 0; i < samples; ++i) {
    // Spread from the first byte to the last.
    const int64_t at = samples == 1 ? 0 : int64_t(srcLen - sample) * i / (samples - 1);
    const unsigned char* p = bytes + at;
    if (fewByteValues(p, sample) || dfkz::shrinksAtLevel1(p, sample)) return false;
  }
  return true;
}

}  // namespace strx
