#pragma once
// LZMA (the .xz container, CRC-32 check) behind the one-shot compressor
// interface. Every call sets up its own coder, so one object may serve many
// threads; the engine shares its compressors that way.

#include <cstdint>

#include "basq/Compressor.h"

namespace densify {

class CLZMACompressor : public basq::CBase, public virtual basq::ISimpleCompressor {
 public:
  enum Flags : uint32_t {
    none = 0,
    extreme = 1,  // the slower "extreme" variant of the preset
  };
  // level: the xz preset, 0 (quick) to 9 (best); 6 is xz's default.
  explicit CLZMACompressor(int level = 6, uint32_t flags = none);

  basq::String getInternalDesc() const override;
  int getCompressedSizeUpperBound(int srcLen) const override;
  int compressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;
  int decompressSingleStep(const void* src, int srcLen, void* dst, int dstCap) override;

  int getLevel() const { return m_level; }
  // The decoded size the stream's index states, read without decoding;
  // -1 when the buffer is no complete .xz stream.
  static int64_t getDecodedSize(const void* src, int srcLen);

 private:
  int m_level;
  uint32_t m_flags;
};

}  // namespace densify
