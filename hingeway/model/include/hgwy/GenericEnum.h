#pragma once
// The API's string enums: a value is its wire string, the text the API
// program sees in the records' JSON. The empty text is the null value, so
// an enum cannot hold an empty text.

#include <string>

#include <nlohmann/json.hpp>

namespace Ziza {

class GenericEnum {
 public:
  GenericEnum() = default;
  // "null" gives the null value; an empty text or one that begins with a
  // double quote is read as JSON (fromJson, so it may throw the JSON
  // library's parse or type error); any other text is the value itself,
  // unchecked against the class's constants.
  explicit GenericEnum(const std::string& valueText);
  GenericEnum(const GenericEnum&) = default;
  GenericEnum& operator=(const GenericEnum&) = default;
  GenericEnum(GenericEnum&&) = default;
  GenericEnum& operator=(GenericEnum&&) = default;
  virtual ~GenericEnum();

  std::string getValue() const { return m_value; }
  void setValue(std::string value) { m_value = std::move(value); }
  bool isNull() const { return m_value.empty(); }
  // By text alone: the classes are not compared.
  bool EqualTo(const GenericEnum& other) const { return m_value == other.m_value; }

  // The value as a JSON string, or JSON null.
  nlohmann::json toJson() const;
  // JSON null makes the enum null, a string becomes the value; any other
  // type throws type error 302 and keeps the old value.
  void fromJson(const std::string& jsonText);
  // fromJson of a value already parsed (what records read their fields with).
  void readJson(const nlohmann::json& value);

 private:
  std::string m_value;
};

namespace detail {
// A constant's wire string: its name with the first letter lowered.
std::string wireName(const char* constantName);
}  // namespace detail

}  // namespace Ziza

// An enum class: its type, its two constructors and, for each constant
// named in CONSTANTS (as ZIZA_CONSTANT(Name) ...), a static operation that
// returns a new enum of the constant's wire string.
#define ZIZA_ENUM(Cls, CONSTANTS)                                        \
  class Cls : public ::Ziza::GenericEnum {                               \
   public:                                                               \
    using Self = Cls;                                                    \
    Cls() = default;                                                     \
    explicit Cls(const std::string& valueText) : GenericEnum(valueText) {} \
    CONSTANTS                                                            \
  };

#define ZIZA_CONSTANT(Name)                       \
  static Self Name() {                            \
    Self e;                                       \
    e.setValue(::Ziza::detail::wireName(#Name));  \
    return e;                                     \
  }
