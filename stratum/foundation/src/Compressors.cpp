#include "strx/Compressors.h"

namespace strx {

CLZMACompress::CLZMACompress(const basq::String& id, int level) : densify::CLZMACompressor(level, 0), m_id(id) {}

CMiniZCompress::CMiniZCompress(const basq::String& id, int level) : ppkz::CMiniZCompressor(level), m_id(id) {}

}  // namespace strx
