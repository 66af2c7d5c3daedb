#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "basq/Buffer.h"

namespace basq::detail {
namespace {

size_t pageSize() {
  static const size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t(4096);
  }();
  return size;
}

size_t wholePages(size_t bytes) {
  const size_t page = pageSize();
  return (bytes ? (bytes + page - 1) / page : 1) * page;
}

// Freed secret pages, already wiped, kept marked for the next allocation
// of their size: marking pages is a system call that takes the process's
// memory map lock for writing, which every other thread's page fault then
// waits for, and keys and paths are encrypted for every file.
struct FreePages {
  static constexpr size_t kMaxBlockBytes = 64 << 10;
  static constexpr size_t kMaxBlocks = 64;
  std::mutex mutex;
  std::vector<std::pair<size_t, void*>> blocks;
};

FreePages& freePages() {
  // Never destroyed: secret buffers may be freed by other static objects'
  // destructors.
  static FreePages* const pages = new FreePages;
  return *pages;
}

}  // namespace

void* allocSecretMemory(size_t bytes, size_t align) {
  const size_t page = pageSize();
  const size_t rounded = wholePages(bytes);
  if (align <= page && rounded <= FreePages::kMaxBlockBytes) {
    FreePages& pool = freePages();
    std::lock_guard lock(pool.mutex);
    for (size_t i = pool.blocks.size(); i-- > 0;)
      if (pool.blocks[i].first == rounded) {
        void* p = pool.blocks[i].second;
        pool.blocks[i] = pool.blocks.back();
        pool.blocks.pop_back();
        return p;
      }
  }
  void* p = std::aligned_alloc(align > page ? align : page, rounded);
  if (!p) throw std::bad_alloc();
  // Best effort: a kernel without the flag still gets the wiping.
  ::madvise(p, rounded, MADV_DONTDUMP);
  return p;
}

void freeSecretMemory(void* p, size_t bytes) {
  if (!p) return;
  const size_t rounded = wholePages(bytes);
  if (rounded <= FreePages::kMaxBlockBytes) {
    FreePages& pool = freePages();
    std::lock_guard lock(pool.mutex);
    if (pool.blocks.size() < FreePages::kMaxBlocks) {
      pool.blocks.emplace_back(rounded, p);
      return;
    }
  }
  // The pages go back to the heap, where other data may use them.
  ::madvise(p, rounded, MADV_DODUMP);
  std::free(p);
}

}  // namespace basq::detail
