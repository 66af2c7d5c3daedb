#pragma once
// Four integer sides in the order left, top, right, bottom: margins,
// borders and picture slices in logical pixels.
//
// Text form (parseString): one integer for all four sides, or four integers
// in the order left, top, right, bottom, separated by commas, blanks or
// both ("3", "10,5,10,5", "10 5 10 5"). Numbers are read independently of
// the process locale; anything else is a CParseError naming the text.

#include <cstdint>

#include "basq/String.h"

namespace basq {

class CMargins {
 public:
  constexpr CMargins() = default;
  constexpr CMargins(int32_t left, int32_t top, int32_t right, int32_t bottom)
      : m_left(left), m_top(top), m_right(right), m_bottom(bottom) {}

  static CMargins parseString(const String& text);
  String toString() const;

  // Each side multiplied by the factor and rounded up to a whole pixel (a
  // product within 1e-9 of a whole number counts as that number).
  CMargins toScaled(double factor) const;

  int32_t getLeft() const { return m_left; }
  int32_t getTop() const { return m_top; }
  int32_t getRight() const { return m_right; }
  int32_t getBottom() const { return m_bottom; }
  void setLeft(int32_t v) { m_left = v; }
  void setTop(int32_t v) { m_top = v; }
  void setRight(int32_t v) { m_right = v; }
  void setBottom(int32_t v) { m_bottom = v; }
  int32_t getHorizontal() const { return m_left + m_right; }
  int32_t getVertical() const { return m_top + m_bottom; }

  bool operator==(const CMargins& o) const = default;

 private:
  int32_t m_left = 0;
  int32_t m_top = 0;
  int32_t m_right = 0;
  int32_t m_bottom = 0;
};

}  // namespace basq
