#pragma once
// Growable buffers of trivially copyable elements.
//
// TBuffer keeps a used size within an allocated capacity; setUsed grows or
// shrinks the used part and keeps what was there (new elements are zero;
// setUsedForOverwrite leaves them as they were).
// TCryptBuffer overwrites every byte it ever held before the memory goes
// back, for passwords and keys; its memory is whole pages that core dumps
// leave out. Buffers are counted objects, so they can be
// shared through P, but are plain values too: copies are deep.
// While a CLargeBlockReuse lives, the blocks of large buffers are kept for
// the next ones of about their size (see below).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "basq/Base.h"

namespace basq {

namespace detail {
// Whole pages (at least `align`-aligned) marked to stay out of core dumps,
// and their release; `bytes` is what was asked for.
void* allocSecretMemory(size_t bytes, size_t align);
void freeSecretMemory(void* p, size_t bytes);

// Blocks of buffers from this size on can be reused (see CLargeBlockReuse).
inline constexpr size_t kLargeBlockBytes = size_t(1) << 20;
// A block of at least `bytes`; every block from std::malloc, so one that
// is not kept goes back with std::free.
void* allocLargeBlock(size_t bytes);
void freeLargeBlock(void* p);
// What the blocks kept for reuse hold together.
size_t heldLargeBlockBytes();
}  // namespace detail

// While one lives, a freed block of a large buffer waits, up to a bound of
// all of them together, for the next buffer of about its size. A run that
// passes part after part of megabytes through fresh buffers would
// otherwise have the allocator give each block back to the kernel and
// fault every page in again, at a cost beside which the copies are small.
// The kept blocks go back when the last one ends.
class CLargeBlockReuse {
 public:
  static constexpr size_t kDefaultMaxHeldBytes = size_t(48) << 20;
  // maxHeldBytes: what the kept blocks may hold together while this one
  // lives; with several, the smallest of their bounds holds.
  explicit CLargeBlockReuse(size_t maxHeldBytes = kDefaultMaxHeldBytes);
  ~CLargeBlockReuse();
  CLargeBlockReuse(const CLargeBlockReuse&) = delete;
  CLargeBlockReuse& operator=(const CLargeBlockReuse&) = delete;

 private:
  const size_t m_maxHeldBytes;
};

template <class T, bool kWipe = false>
class TBufferImpl : public CBase {
  static_assert(std::is_trivially_copyable_v<T>, "buffers hold plain data");

 public:
  TBufferImpl() = default;
  explicit TBufferImpl(size_t used) { setUsed(used); }
  TBufferImpl(const T* data, size_t n) { assign(data, n); }
  TBufferImpl(const TBufferImpl& o) : CBase(o), m_align(o.m_align) { assign(o.m_data, o.m_used); }
  TBufferImpl(TBufferImpl&& o) noexcept
      : m_data(std::exchange(o.m_data, nullptr)),
        m_used(std::exchange(o.m_used, 0)),
        m_alloc(std::exchange(o.m_alloc, 0)),
        m_align(o.m_align) {}
  TBufferImpl& operator=(const TBufferImpl& o) {
    if (this != &o) assign(o.m_data, o.m_used);
    return *this;
  }
  TBufferImpl& operator=(TBufferImpl&& o) noexcept {
    if (this != &o) {
      freeMem();
      m_data = std::exchange(o.m_data, nullptr);
      m_used = std::exchange(o.m_used, 0);
      m_alloc = std::exchange(o.m_alloc, 0);
      m_align = o.m_align;
    }
    return *this;
  }
  ~TBufferImpl() override { freeMem(); }

  T* getData() { return m_data; }
  const T* getData() const { return m_data; }
  T* data() { return m_data; }
  const T* data() const { return m_data; }
  size_t getUsed() const { return m_used; }
  size_t size() const { return m_used; }
  size_t getAllocated() const { return m_alloc; }
  bool isEmpty() const { return m_used == 0; }
  T& operator[](size_t i) { return m_data[i]; }
  const T& operator[](size_t i) const { return m_data[i]; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_used; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_used; }

  void setUsed(size_t n) {
    // No object can be larger; a size from a negative count lands here.
    if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    if (n > m_alloc) grow(n);
    if (n > m_used) std::memset(static_cast<void*>(m_data + m_used), 0, (n - m_used) * sizeof(T));
    else if (kWipe && n < m_used) wipe(m_data + n, m_used - n);
    m_used = n;
  }
  // For a caller that writes every new element before reading it (a read or
  // a decoder's output): grows without zeroing, which for a fresh buffer of
  // many megabytes also spares touching every page twice.
  void setUsedForOverwrite(size_t n) {
    if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    if (n > m_alloc) grow(n);
    if (kWipe && n < m_used) wipe(m_data + n, m_used - n);
    m_used = n;
  }
  void resize(size_t n) { setUsed(n); }
  void clear() { setUsed(0); }
  void reserve(size_t n) {
    if (n > m_alloc) grow(n);
  }
  void assign(const T* data, size_t n) {
    setUsed(0);
    append(data, n);
  }
  void append(const T* data, size_t n) {
    if (!n) return;
    size_t old = m_used;
    if (old + n > m_alloc) grow(std::max(old + n, m_alloc * 2));
    std::memcpy(static_cast<void*>(m_data + old), data, n * sizeof(T));
    m_used = old + n;
  }
  void append(const T& v) { append(&v, 1); }
  void push_back(const T& v) { append(&v, 1); }
  void fill(const T& v) {
    for (size_t i = 0; i < m_used; ++i) m_data[i] = v;
  }
  // Later allocations start on a multiple of `bytes` (a power of two), for
  // unbuffered device I/O. Existing content is moved when needed.
  void setAllocAlignBytes(size_t bytes) {
    m_align = bytes < alignof(std::max_align_t) ? alignof(std::max_align_t) : bytes;
    if (m_data && reinterpret_cast<uintptr_t>(m_data) % m_align) grow(m_alloc ? m_alloc : 1, true);
  }
  void swap(TBufferImpl& o) noexcept {
    std::swap(m_data, o.m_data);
    std::swap(m_used, o.m_used);
    std::swap(m_alloc, o.m_alloc);
    std::swap(m_align, o.m_align);
  }

  bool operator==(const TBufferImpl& o) const {
    return m_used == o.m_used && (m_used == 0 || std::memcmp(m_data, o.m_data, m_used * sizeof(T)) == 0);
  }

 private:
  static void wipe(T* p, size_t n) {
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n * sizeof(T); ++i) b[i] = 0;
  }
  void grow(size_t n, bool force = false) {
    if (n <= m_alloc && !force) return;
    size_t bytes = n * sizeof(T);
    size_t rounded = (bytes + m_align - 1) / m_align * m_align;
    T* p = nullptr;
    if (kWipe) {
      p = static_cast<T*>(detail::allocSecretMemory(bytes, m_align));
    } else if (bytes >= detail::kLargeBlockBytes && m_align == alignof(std::max_align_t)) {
      p = static_cast<T*>(detail::allocLargeBlock(bytes));
    } else {
      p = static_cast<T*>(std::aligned_alloc(m_align, rounded ? rounded : m_align));
    }
    if (!p) throw std::bad_alloc();
    if (m_used) std::memcpy(static_cast<void*>(p), m_data, m_used * sizeof(T));
    freeMem();
    m_data = p;
    m_alloc = n;
  }
  void freeMem() {
    if (!m_data) return;
    if (kWipe) {
      wipe(m_data, m_alloc);
      detail::freeSecretMemory(m_data, m_alloc * sizeof(T));
    } else if (m_alloc * sizeof(T) >= detail::kLargeBlockBytes) {
      detail::freeLargeBlock(m_data);
    } else {
      std::free(m_data);
    }
    m_data = nullptr;
    m_alloc = 0;
  }

  T* m_data = nullptr;
  size_t m_used = 0;
  size_t m_alloc = 0;
  size_t m_align = alignof(std::max_align_t);
};

template <class T = unsigned char>
class TBuffer : public TBufferImpl<T, false> {
 public:
  using TBufferImpl<T, false>::TBufferImpl;
};

// A buffer for secrets; passwords travel in it as UTF-8 bytes.
template <class T = unsigned char>
class TCryptBuffer : public TBufferImpl<T, true> {
 public:
  using TBufferImpl<T, true>::TBufferImpl;
  static TCryptBuffer fromString(const std::string& s) {
    return TCryptBuffer(reinterpret_cast<const T*>(s.data()), s.size() / sizeof(T));
  }
};

// A read-only view of part of a buffer, holding a reference to it when the
// buffer is counted so the bytes outlive the writer that handed them over.
template <class T = unsigned char>
class TConstBufferSlice {
 public:
  TConstBufferSlice() = default;
  TConstBufferSlice(const T* data, size_t len) : m_data(data), m_len(len) {}
  TConstBufferSlice(PC<CBase> owner, const T* data, size_t len) : m_owner(std::move(owner)), m_data(data), m_len(len) {}
  const T* getData() const { return m_data; }
  const T* data() const { return m_data; }
  size_t getLength() const { return m_len; }
  size_t size() const { return m_len; }
  bool isEmpty() const { return m_len == 0; }

 private:
  PC<CBase> m_owner;
  const T* m_data = nullptr;
  size_t m_len = 0;
};

}  // namespace basq
