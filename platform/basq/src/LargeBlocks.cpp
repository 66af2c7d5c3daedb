#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "basq/Buffer.h"

namespace basq {
namespace {

struct SLargeBlocks {
  struct SBlock {
    void* p;
    size_t bytes;
  };
  std::mutex mutex;
  // The bounds of the reuses alive; none: nothing is kept.
  std::multiset<size_t> bounds;
  size_t held = 0;
  std::vector<SBlock> blocks;  // oldest first

  size_t bound() const { return bounds.empty() ? 0 : *bounds.begin(); }
  // The oldest go first: the sizes a run asks for now are its newest.
  void dropOldestUntil(size_t limit, std::vector<void*>& released) {
    size_t drop = 0;
    for (; held > limit; ++drop) {
      held -= blocks[drop].bytes;
      released.push_back(blocks[drop].p);
    }
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop));
  }
};

void freeAll(const std::vector<void*>& blocks) {
  for (void* p : blocks) std::free(p);
}

// Never destroyed: buffers of other statics may go after it at exit.
SLargeBlocks& largeBlocks() {
  static SLargeBlocks* blocks = new SLargeBlocks;
  return *blocks;
}

// A sixteenth more, rounded up to an eighth of the highest power of two:
// the parts of a run, a few bytes apart, ask for blocks of one size.
size_t roundedUp(size_t bytes) {
  bytes += bytes / 16;
  size_t step = size_t(1);
  while (step <= bytes / 16) step <<= 1;
  return (bytes + step - 1) / step * step;
}

}  // namespace

namespace detail {

void* allocLargeBlock(size_t bytes) {
  const size_t wanted = roundedUp(bytes);
  SLargeBlocks& s = largeBlocks();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // With no reuse alive a block is only what was asked.
    if (s.bounds.empty()) return std::malloc(bytes);
    // The smallest kept block that is not much larger.
    auto best = s.blocks.end();
    for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it)
      if (it->bytes >= wanted && it->bytes <= wanted + wanted / 4 &&
          (best == s.blocks.end() || it->bytes < best->bytes))
        best = it;
    if (best != s.blocks.end()) {
      void* p = best->p;
      s.held -= best->bytes;
      s.blocks.erase(best);
      return p;
    }
  }
  return std::malloc(wanted);
}

void freeLargeBlock(void* p) {
  // What the block holds, not what its buffer asked for: a buffer that
  // asks again for its capacity must not grow a block at each round.
  const size_t bytes = ::malloc_usable_size(p);
  SLargeBlocks& s = largeBlocks();
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (bytes <= s.bound()) {
      s.dropOldestUntil(s.bound() - bytes, released);
      s.blocks.push_back({p, bytes});
      s.held += bytes;
      p = nullptr;
    }
  }
  freeAll(released);
  std::free(p);
}

size_t heldLargeBlockBytes() {
  SLargeBlocks& s = largeBlocks();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.held;
}

}  // namespace detail

CLargeBlockReuse::CLargeBlockReuse(size_t maxHeldBytes) : m_maxHeldBytes(maxHeldBytes) {
  SLargeBlocks& s = largeBlocks();
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bounds.insert(maxHeldBytes);
    s.dropOldestUntil(s.bound(), released);
  }
  freeAll(released);
}

CLargeBlockReuse::~CLargeBlockReuse() {
  SLargeBlocks& s = largeBlocks();
  std::vector<void*> released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bounds.erase(s.bounds.find(m_maxHeldBytes));
    s.dropOldestUntil(s.bound(), released);
  }
  freeAll(released);
}

}  // namespace basq
