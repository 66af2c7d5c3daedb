#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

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

}  // namespace

void* allocSecretMemory(size_t bytes, size_t align) {
  const size_t page = pageSize();
  const size_t rounded = wholePages(bytes);
  void* p = std::aligned_alloc(align > page ? align : page, rounded);
  if (!p) throw std::bad_alloc();
  // Best effort: a kernel without the flag still gets the wiping.
  ::madvise(p, rounded, MADV_DONTDUMP);
  return p;
}

void freeSecretMemory(void* p, size_t bytes) {
  if (!p) return;
  // The pages go back to the heap, where other data may use them.
  ::madvise(p, wholePages(bytes), MADV_DODUMP);
  std::free(p);
}

}  // namespace basq::detail
