#pragma once
// TFlags: a set of bit flags of an enumeration, type-checked.

#include <type_traits>

namespace basq {

namespace detail {
// The underlying type is asked of enumerations only: TFlags<int> is plain bits.
template <class E, bool = std::is_enum_v<E>>
struct TFlagsInt {
  using type = int;
};
template <class E>
struct TFlagsInt<E, true> {
  using type = std::underlying_type_t<E>;
};
}  // namespace detail

template <class E>
class TFlags {
 public:
  using Int = typename detail::TFlagsInt<E>::type;

  constexpr TFlags() = default;
  constexpr TFlags(E f) : m_bits(static_cast<Int>(f)) {}
  static constexpr TFlags fromInt(Int bits) {
    TFlags f;
    f.m_bits = bits;
    return f;
  }

  constexpr Int toInt() const { return m_bits; }
  constexpr bool isEmpty() const { return m_bits == 0; }
  // True when every bit of f is set.
  constexpr bool has(E f) const { return (m_bits & static_cast<Int>(f)) == static_cast<Int>(f) && static_cast<Int>(f) != 0; }
  constexpr bool hasAny(TFlags f) const { return (m_bits & f.m_bits) != 0; }
  TFlags& set(E f, bool on = true) {
    if (on) m_bits = static_cast<Int>(m_bits | static_cast<Int>(f));
    else m_bits = static_cast<Int>(m_bits & ~static_cast<Int>(f));
    return *this;
  }
  TFlags& clear(E f) { return set(f, false); }

  constexpr TFlags operator|(TFlags o) const { return fromInt(static_cast<Int>(m_bits | o.m_bits)); }
  constexpr TFlags operator&(TFlags o) const { return fromInt(static_cast<Int>(m_bits & o.m_bits)); }
  TFlags& operator|=(TFlags o) {
    m_bits = static_cast<Int>(m_bits | o.m_bits);
    return *this;
  }
  TFlags& operator&=(TFlags o) {
    m_bits = static_cast<Int>(m_bits & o.m_bits);
    return *this;
  }
  constexpr bool operator==(const TFlags&) const = default;

 private:
  Int m_bits = 0;
};

}  // namespace basq
