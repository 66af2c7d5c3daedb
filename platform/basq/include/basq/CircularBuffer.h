#pragma once
// TCircularBuffer: a bounded ring of plain elements. A capacity of N keeps
// N + 1 slots of storage, so that a full ring and an empty one differ by
// their indexes alone (none when N is 0). Not thread-safe.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "basq/Error.h"

namespace basq {

template <class T>
class TCircularBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "the ring holds plain data");

 public:
  explicit TCircularBuffer(size_t capacity = 0) { setCapacity(capacity); }

  // Empties the ring and gives it a new capacity.
  void setCapacity(size_t capacity) {
    m_storage.assign(capacity ? capacity + 1 : 0, T());
    m_read = m_write = 0;
  }
  size_t getCapacity() const { return m_storage.empty() ? 0 : m_storage.size() - 1; }
  size_t getStorageSize() const { return m_storage.size(); }
  size_t getCount() const { return m_write >= m_read ? m_write - m_read : m_write + m_storage.size() - m_read; }
  size_t getFree() const { return getCapacity() - getCount(); }
  bool isEmpty() const { return m_read == m_write; }
  bool isFull() const { return getFree() == 0; }
  size_t getReadIndex() const { return m_read; }
  size_t getWriteIndex() const { return m_write; }

  // Appends what fits of n elements; returns how many went in.
  size_t write(const T* data, size_t n) {
    n = std::min(n, getFree());
    for (size_t done = 0; done < n;) {
      size_t run = std::min(n - done, m_storage.size() - m_write);
      std::memcpy(static_cast<void*>(m_storage.data() + m_write), data + done, run * sizeof(T));
      m_write = (m_write + run) % m_storage.size();
      done += run;
    }
    return n;
  }
  // Takes up to n elements from the front; returns how many.
  size_t read(T* out, size_t n) {
    n = peek(0, out, n);
    skip(n);
    return n;
  }
  // Copies up to n elements starting `offset` past the front, taking none.
  size_t peek(size_t offset, T* out, size_t n) const {
    const size_t count = getCount();
    if (offset >= count) return 0;
    n = std::min(n, count - offset);
    size_t pos = (m_read + offset) % m_storage.size();
    for (size_t done = 0; done < n;) {
      size_t run = std::min(n - done, m_storage.size() - pos);
      std::memcpy(static_cast<void*>(out + done), m_storage.data() + pos, run * sizeof(T));
      pos = (pos + run) % m_storage.size();
      done += run;
    }
    return n;
  }
  // Drops up to n elements from the front; returns how many.
  size_t skip(size_t n) {
    n = std::min(n, getCount());
    if (n) m_read = (m_read + n) % m_storage.size();
    return n;
  }
  // The element `i` past the front; throws CInvalidArgError beyond the count.
  const T& at(size_t i) const {
    if (i >= getCount()) throw CInvalidArgError("TCircularBuffer::at", "index beyond the buffered elements");
    return m_storage[(m_read + i) % m_storage.size()];
  }
  // Discards what is buffered; the indexes meet where the writer stands.
  void clear() { m_read = m_write; }

  // For producers and consumers that work in place: the storage itself, and
  // the free run that starts at the write index (up to the storage's end).
  // A producer that filled n slots of that run commits them.
  T* getStorage() { return m_storage.data(); }
  const T* getStorage() const { return m_storage.data(); }
  size_t getContiguousFree() const { return std::min(getFree(), m_storage.size() - m_write); }
  void commitWrite(size_t n) {
    if (n > getContiguousFree()) throw CInvalidArgError("TCircularBuffer::commitWrite", "more than the free run");
    if (n) m_write = (m_write + n) % m_storage.size();
  }

 private:
  std::vector<T> m_storage;
  size_t m_read = 0, m_write = 0;
};

}  // namespace basq
