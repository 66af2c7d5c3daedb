#pragma once
// TSimpleType: a counted box of one plain value, for results handed out as
// P<CBase> (an operation's run ID, a flag); callers cast and read it.

#include <utility>

#include "basq/Base.h"

namespace basq {

template <class T>
class TSimpleType : public CBase {
 public:
  TSimpleType() = default;
  explicit TSimpleType(T v) : m_value(std::move(v)) {}

  const T& getValue() const { return m_value; }
  const T& get() const { return m_value; }
  void setValue(T v) { m_value = std::move(v); }
  operator const T&() const { return m_value; }

 private:
  T m_value{};
};

}  // namespace basq
