#pragma once
// Whether deflate can shrink a piece, told from samples of it: random or
// already compressed bytes are sealed as deflate's stored blocks, which
// level 9's search would come to at many times the cost. It looks at the
// bytes alone, so the same bytes are stored the same way on every thread.

namespace strx {

bool looksIncompressible(const void* src, int srcLen);

}  // namespace strx
