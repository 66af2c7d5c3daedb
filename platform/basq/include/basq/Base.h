#pragma once
// Reference-counted objects and the intrusive pointers that own them.
//
// Every counted object carries IBase as a virtual base; CBase implements the
// count. Counts are atomic, so a pointer may be copied and released on any
// thread; the object itself is not made thread-safe by this.
//
// Ownership across calls: a counted object passed by plain pointer is kept
// (the callee takes a reference and may hold it past the call) unless its
// parameter is marked "borrowed" where it is declared; kept parameters are
// marked "kept" there. A kept object must live on the heap: never pass an
// object on the stack, or a member, to a keeping parameter, since the last
// reference would free memory that is not the heap's. A caller that passes
// a fresh `new` object to a keeping parameter hands it over.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace basq {

class IBase {
 public:
  virtual void addRef() const = 0;
  virtual void release() const = 0;

 protected:
  virtual ~IBase() = default;
};

class CBase : public virtual IBase {
 public:
  CBase() = default;
  // A copy is a new object: it starts without owners.
  CBase(const CBase&) noexcept {}
  CBase& operator=(const CBase&) noexcept { return *this; }
  virtual ~CBase() = default;

  void addRef() const override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void release() const override {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) deleteThis();
  }
  int getRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 protected:
  // Frees the object when the last owner lets go; a class that lives in a
  // pool or a slot may do otherwise.
  virtual void deleteThis() const { delete this; }

 private:
  mutable std::atomic<int> m_refCount{0};
};

// Marks a counted class whose objects live only on the heap and are freed
// by their last reference (threads, objects that hand `this` to others).
// The destructor is protected so a stray `delete` does not compile.
template <class Base = CBase>
class TRequireNewAlloc : public Base {
 public:
  using Base::Base;

 protected:
  ~TRequireNewAlloc() override = default;
};

void throwCastError(const char* from, const char* to);

// Owning pointer to a mutable object. Taking a raw pointer adds a reference.
template <class T>
class P {
 public:
  using element_type = T;

  P() noexcept = default;
  P(std::nullptr_t) noexcept {}
  P(T* p) noexcept : m_p(p) { acquire(); }
  P(const P& o) noexcept : m_p(o.m_p) { acquire(); }
  P(P&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  P(const P<U>& o) noexcept : m_p(o.get()) { acquire(); }
  ~P() { releaseObj(); }

  P& operator=(const P& o) noexcept { return reset(o.m_p); }
  P& operator=(P&& o) noexcept {
    if (this != &o) {
      releaseObj();
      m_p = std::exchange(o.m_p, nullptr);
    }
    return *this;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  P& operator=(const P<U>& o) noexcept { return reset(o.get()); }
  P& operator=(T* p) noexcept { return reset(p); }
  P& operator=(std::nullptr_t) noexcept { return reset(nullptr); }

  P& reset(T* p = nullptr) noexcept {
    if (p) p->addRef();
    T* old = std::exchange(m_p, p);
    if (old) old->release();
    return *this;
  }

  T* get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  T& operator*() const noexcept { return *m_p; }
  bool isNull() const noexcept { return m_p == nullptr; }
  operator T*() const noexcept { return m_p; }

  // Builds a new T and takes the first reference.
  template <class... A>
  static P create(A&&... args) { return P(new T(std::forward<A>(args)...)); }

 private:
  void acquire() noexcept {
    if (m_p) m_p->addRef();
  }
  void releaseObj() noexcept {
    if (m_p) std::exchange(m_p, nullptr)->release();
  }
  T* m_p = nullptr;
};

// Owning pointer to a const object.
template <class T>
using PC = P<const T>;

template <class T, class... A>
P<T> makeP(A&&... args) {
  return P<T>(new T(std::forward<A>(args)...));
}

// Casts through the hierarchy; the checked form throws CCastError.
template <class To, class From>
P<To> dynamicCast(const P<From>& p) noexcept {
  return P<To>(dynamic_cast<To*>(p.get()));
}
template <class To, class From>
P<To> castTo(const P<From>& p) {
  if (!p) return P<To>();
  To* t = dynamic_cast<To*>(p.get());
  if (!t) throwCastError(typeid(*p.get()).name(), typeid(To).name());
  return P<To>(t);
}
template <class To, class From>
To* castTo(From* p) {
  if (!p) return nullptr;
  To* t = dynamic_cast<To*>(p);
  if (!t) throwCastError(typeid(*p).name(), typeid(To).name());
  return t;
}

}  // namespace basq
