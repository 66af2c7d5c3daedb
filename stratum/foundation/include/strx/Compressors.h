#pragma once
// The compressors that the envelope names by ID text besides zlib: LZMA at
// three presets and the pass-through one, and the lookup by ID text.

#include "basq/Compressor.h"
#include "densify/LZMACompressor.h"
#include "strx/ICompress.h"

namespace strx {

// "lzma_quick" (preset 0), "lzma_normal" (6), "lzma_best" (9).
class CLZMACompress : public densify::CLZMACompressor, public virtual ICompress {
 public:
  explicit CLZMACompress(const basq::String& id);
  basq::String getID() const override { return m_id; }
  // The .xz index names the decoded size.
  int64_t getDecodedSizeLimit(const void* src, int srcLen) const override { return getDecodedSize(src, srcLen); }

 private:
  basq::String m_id;
};

class CNullCompress : public basq::CNullCompressor, public virtual ICompress {
 public:
  basq::String getID() const override { return "null"; }
  int64_t getDecodedSizeLimit(const void*, int srcLen) const override { return srcLen; }
};

// A new compressor for the ID text; an unknown text throws
// basq::CInvalidArgError.
basq::P<ICompress> createCompressByID(const basq::String& id);

}  // namespace strx
