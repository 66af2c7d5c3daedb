#include "basq/Margins.h"

#include <cmath>
#include <limits>

#include "basq/Error.h"

namespace basq {

namespace {

int32_t scaleSide(int32_t v, double factor) {
  const double product = static_cast<double>(v) * factor;
  const double whole = std::ceil(product - 1e-9);
  if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()))
    throw CInvalidArgError("CMargins::toScaled", "Scaled margin out of range: " + toString(product));
  return static_cast<int32_t>(whole);
}

}  // namespace

CMargins CMargins::parseString(const String& text) {
  std::vector<String> parts;
  String current;
  for (char16_t c : text) {
    if (c == u',' || String::isSpace(c)) {
      if (!current.isEmpty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.isEmpty()) parts.push_back(current);
  const auto fail = [&]() { return CParseError("Invalid margins: '" + text + "'", CProps{{"text", text}}); };
  if (parts.size() != 1 && parts.size() != 4) throw fail();
  int32_t v[4];
  for (size_t i = 0; i < parts.size(); ++i) {
    int64_t n = 0;
    try {
      n = parseInt64(parts[i]);
    } catch (const CParseError&) {
      throw fail();
    }
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) throw fail();
    v[i] = static_cast<int32_t>(n);
  }
  if (parts.size() == 1) return CMargins(v[0], v[0], v[0], v[0]);
  return CMargins(v[0], v[1], v[2], v[3]);
}

String CMargins::toString() const {
  return basq::toString(m_left) + "," + basq::toString(m_top) + "," + basq::toString(m_right) + "," +
         basq::toString(m_bottom);
}

CMargins CMargins::toScaled(double factor) const {
  return CMargins(scaleSide(m_left, factor), scaleSide(m_top, factor), scaleSide(m_right, factor),
                  scaleSide(m_bottom, factor));
}

}  // namespace basq
