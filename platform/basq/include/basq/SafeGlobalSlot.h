#pragma once
// CSafeGlobalSlot: a process-wide instance made on first use.
//
// A slot is declared as a static (namespace or function scope); it has no
// constructor or destructor work, so it is usable at any point of static
// initialisation and never dies before the code that uses it. use() runs
// the creation function once, under one process-wide lock (a creation
// function may use other slots), and returns the same pointer to every
// caller. Slots are torn down in the reverse order of creation by
// tearDownAll(), which also runs at process exit; a slot used after its
// teardown creates a fresh instance.

#include <atomic>

namespace basq {

class CSafeGlobalSlot {
 public:
  using CreateFn = void* (*)();
  using DisposeFn = void (*)(void*);

  constexpr CSafeGlobalSlot() = default;
  CSafeGlobalSlot(const CSafeGlobalSlot&) = delete;
  CSafeGlobalSlot& operator=(const CSafeGlobalSlot&) = delete;

  // The instance; created by `create` on the first call. `dispose` (may be
  // null) frees it at teardown.
  void* use(CreateFn create, DisposeFn dispose);
  template <class T>
  T* use(CreateFn create, DisposeFn dispose) {
    return static_cast<T*>(use(create, dispose));
  }
  // The instance when it exists, else null; creates nothing.
  void* peek() const { return m_value.load(std::memory_order_acquire); }
  // Disposes this slot's instance now, if any.
  void dispose();

  static void tearDownAll();

 private:
  std::atomic<void*> m_value{nullptr};
  DisposeFn m_dispose = nullptr;
  CSafeGlobalSlot* m_next = nullptr;  // creation list, newest first
  bool m_listed = false;
};

// A typed process-wide instance of T, default-constructed on first use.
template <class T>
class TSafeGlobal {
 public:
  constexpr TSafeGlobal() = default;
  T& get() {
    return *m_slot.use<T>([]() -> void* { return new T(); }, [](void* p) { delete static_cast<T*>(p); });
  }

 private:
  CSafeGlobalSlot m_slot;
};

}  // namespace basq
