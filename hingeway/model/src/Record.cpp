#include "hgwy/Record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Ziza::detail {

namespace {

// The library's own type error, with its text: "type must be <kind>, but
// is <type>".
[[noreturn]] void throwWrongType(const char* kind, const nlohmann::json& v) {
  throw nlohmann::json::type_error::create(302, std::string("type must be ") + kind + ", but is " + v.type_name(),
                                           nullptr);
}

std::int64_t saturatedTruncation(double d) {
  // 2^63 is exact in a double; the cast of anything at or beyond it is
  // undefined, so the bounds come first.
  constexpr double bound = 9223372036854775808.0;
  if (d >= bound) return std::numeric_limits<std::int64_t>::max();
  if (d < -bound) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

// The low 32 bits, as the conversion of C++20 defines it.
std::int32_t low32(std::uint64_t bits) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }

}  // namespace

void Codec<std::string>::read(const nlohmann::json& v, std::string& field) {
  if (v.is_null()) return;
  field = v.get<std::string>();
}

void Codec<std::int32_t>::read(const nlohmann::json& v, std::int32_t& field) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return;
    case nlohmann::json::value_t::number_integer:
      field = low32(static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      field = low32(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      field = low32(static_cast<std::uint64_t>(saturatedTruncation(v.get<double>())));
      return;
    case nlohmann::json::value_t::boolean:
      field = v.get<bool>() ? 1 : 0;
      return;
    default:
      throwWrongType("number", v);
  }
}

void Codec<std::int64_t>::read(const nlohmann::json& v, std::int64_t& field) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      field = v.get<std::int64_t>();
      return;
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      field = u > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
      return;
    }
    case nlohmann::json::value_t::number_float: {
      // The text decides ("1e+20" is 1); strtoll saturates where atoll
      // would be undefined.
      const std::string text = v.dump();
      field = std::strtoll(text.c_str(), nullptr, 10);
      return;
    }
    default:
      // The compact text of any other value begins with a letter, a quote,
      // "{" or "[", which has no digits to convert. It is not written out,
      // since a deep array would take as deep a recursion to write.
      field = 0;
      return;
  }
}

void Codec<double>::read(const nlohmann::json& v, double& field) {
  if (v.is_null()) return;
  if (!v.is_number()) throwWrongType("number", v);
  field = v.get<double>();
}

void Codec<bool>::read(const nlohmann::json& v, bool& field) {
  if (v.is_null()) return;
  field = v.get<bool>();
}

void throwTooDeep(int limit) {
  throw nlohmann::json::out_of_range::create(
      408, "records nested deeper than " + std::to_string(limit) + " levels", nullptr);
}

}  // namespace Ziza::detail
