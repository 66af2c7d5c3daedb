#pragma once
// OpenSSL's blocks in use, counted through its allocation hooks, for a test
// that checks what a thread leaves behind. The hooks go in only before
// OpenSSL's first allocation: a test runs them in a process of its own.
// Its binary links OpenSSL's libcrypto.

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace strxtest {

namespace detail {
inline std::atomic<long> g_openSSLBlocks{0};
inline void* countedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p) ++g_openSSLBlocks;
  return p;
}
inline void* countedRealloc(void* p, size_t n, const char*, int) {
  if (!p) return countedMalloc(n, nullptr, 0);
  if (n == 0) {
    std::free(p);
    --g_openSSLBlocks;
    return nullptr;
  }
  return std::realloc(p, n);
}
inline void countedFree(void* p, const char*, int) {
  if (p) --g_openSSLBlocks;
  std::free(p);
}
}  // namespace detail

// False once OpenSSL has allocated anything.
inline bool countOpenSSLBlocks() {
  return CRYPTO_set_mem_functions(detail::countedMalloc, detail::countedRealloc, detail::countedFree) == 1;
}
inline long openSSLBlocks() { return detail::g_openSSLBlocks; }

}  // namespace strxtest
