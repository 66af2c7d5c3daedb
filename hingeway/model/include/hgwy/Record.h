#pragma once
// The one pattern every record of the API is built from. A record names its
// fields once, in a table
//
//   #define ZIZA_LOG_ENTRY_FIELDS(F) F(get, std::int64_t, unixTime, UnixTime) F(get, std::string, text, Text)
//
// (one entry per field: getter prefix, type, JSON key, the key with its first letter raised), and
// ZIZA_RECORD / ZIZA_RECORD_DEFINITIONS make of it the members, the
// accessors, both constructors, fromJson and toJson. The table's order is
// the order of reading and writing.
//
// The not-null flag: false on construction, set by reading any JSON value
// but null and by setKnownToBeNotNull. A record whose flag is clear writes
// JSON null when it equals a default record, and its full object otherwise.
//
// Every failure is an exception of the JSON library: a parse error, type
// error 302 for a value of the wrong type. A failed read leaves the fields
// before the failing key read and the flag set.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "hgwy/GenericEnum.h"
#include "hgwy/JsonText.h"
#include "hgwy/Lists.h"

namespace Ziza::detail {

// How a field of type T reads a present value and writes itself. Records
// read nested values from the parsed tree; that is what reading their
// compact text again would give, without parsing every level once more.
template <class T>
struct Codec;

template <class T>
concept EnumType = std::is_base_of_v<GenericEnum, T>;

template <class T>
concept RecordType = !EnumType<T> && requires(T& record, const nlohmann::json& value) {
  record.readJson(value);
  { record.toJson() } -> std::same_as<nlohmann::json>;
};

template <>
struct Codec<std::string> {
  // Null keeps the text; any type but string throws type error 302.
  static void read(const nlohmann::json& v, std::string& field);
  static nlohmann::json write(const std::string& field) { return field; }
};

template <>
struct Codec<std::int32_t> {
  // Null keeps the number; integers give their low 32 bits, a fraction is
  // cut toward zero (beyond the 64-bit range, to its bound first), a bool
  // gives 1 or 0; any other type throws type error 302.
  static void read(const nlohmann::json& v, std::int32_t& field);
  static nlohmann::json write(std::int32_t field) { return static_cast<std::int64_t>(field); }
};

template <>
struct Codec<std::int64_t> {
  // Never throws: the digits that lead the value's compact text (so 7.9 is
  // 7 and 1e20 is 1), saturated at the 64-bit bounds; any value that is no
  // number, null included, reads 0.
  static void read(const nlohmann::json& v, std::int64_t& field);
  static nlohmann::json write(std::int64_t field) { return field; }
};

template <>
struct Codec<double> {
  // Null keeps the number; a bool is refused like any other non-number.
  static void read(const nlohmann::json& v, double& field);
  static nlohmann::json write(double field) { return field; }
};

template <>
struct Codec<bool> {
  // Null keeps the flag; a number is refused (type error 302).
  static void read(const nlohmann::json& v, bool& field);
  static nlohmann::json write(bool field) { return field; }
};

template <EnumType E>
struct Codec<E> {
  // Null clears the enum; the text is taken unchecked.
  static void read(const nlohmann::json& v, E& field) { field.readJson(v); }
  static nlohmann::json write(const E& field) { return field.toJson(); }
};

// Nested records: null leaves the record as it was, flag included.
template <RecordType R>
struct Codec<R> {
  static void read(const nlohmann::json& v, R& field) { field.readJson(v); }
  static nlohmann::json write(const R& field) { return field.toJson(); }
};

// Lists are replaced whole by the value's elements: an array's, an
// object's member values in key order, none for null, the value itself for
// any other. Each element is read into an element of its own, so one that
// is null or lacks keys never takes a value from the element before it.
template <class T>
struct Codec<List<T>> {
  static void read(const nlohmann::json& v, List<T>& field) {
    List<T> items;
    auto readOne = [&](const nlohmann::json& element) {
      T item{};
      Codec<T>::read(element, item);
      items.AddLast(std::move(item));
    };
    if (v.is_array() || v.is_object()) {
      for (const nlohmann::json& element : v) readOne(element);
    } else if (!v.is_null()) {
      readOne(v);
    }
    field = std::move(items);
  }
  static nlohmann::json write(const List<T>& field) {
    nlohmann::json array = nlohmann::json::array();
    for (const T& item : field) array.push_back(Codec<T>::write(item));
    return array;
  }
};

template <class T>
void readField(const nlohmann::json& object, const char* key, T& field) {
  const auto it = object.find(key);
  if (it != object.end()) Codec<T>::read(*it, field);
}

// out_of_range 408 of the JSON library, "records nested deeper than <limit>
// levels".
[[noreturn]] void throwTooDeep(int limit);

// How deep records of a class may nest in themselves while read; 0 is no
// bound (the types alone bound it). A recursive record sets its own.
template <class R>
struct NestingLimit : std::integral_constant<int, 0> {};

// Counts the levels of R being read on this thread and refuses one past
// the limit with an out_of_range error of the JSON library.
template <class R>
class NestingGuard {
 public:
  NestingGuard() {
    if constexpr (NestingLimit<R>::value > 0) {
      if (++depth() > NestingLimit<R>::value) {
        --depth();
        throwTooDeep(NestingLimit<R>::value);
      }
    }
  }
  ~NestingGuard() {
    if constexpr (NestingLimit<R>::value > 0) --depth();
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  static int& depth() {
    thread_local int levels = 0;
    return levels;
  }
};


constexpr bool sameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The accessor name is the key with its first letter raised.
constexpr bool raisedKey(const char* key, const char* name) {
  return *key >= 'a' && *key <= 'z' && *name == *key - 'a' + 'A' && sameText(key + 1, name + 1);
}

}  // namespace Ziza::detail

#define ZIZA_ACCESSORS(prefix, Type, key, Name)          \
  Type prefix##Name() const { return m_##key; }          \
  void set##Name(Type value) { m_##key = std::move(value); }

#define ZIZA_SETTER(prefix, Type, key, Name) \
  void set##Name(Type value) { m_##key = std::move(value); }

#define ZIZA_MEMBER(prefix, Type, key, Name) Type m_##key{};

// The declarations of a record that reads and writes itself.
#define ZIZA_RECORD(Cls, FIELDS)                       \
 public:                                               \
  Cls();                                               \
  explicit Cls(const std::string& jsonText);           \
  Cls(const Cls&) = default;                           \
  Cls& operator=(const Cls&) = default;                \
  Cls(Cls&&) = default;                                \
  Cls& operator=(Cls&&) = default;                     \
  virtual ~Cls();                                      \
  void fromJson(const std::string& jsonText);          \
  /* fromJson of a value already parsed */             \
  void readJson(const nlohmann::json& value);          \
  nlohmann::json toJson() const;                       \
  void setKnownToBeNotNull(bool notNull) { m_knownToBeNotNull = notNull; } \
  FIELDS(ZIZA_ACCESSORS)                               \
                                                       \
 private:                                              \
  nlohmann::json fieldsJson() const;                   \
  bool m_knownToBeNotNull = false;                     \
  FIELDS(ZIZA_MEMBER)

// The declarations of a record the bridge only builds and writes: setters
// and toJson; the code that builds one sets the flag itself.
#define ZIZA_WRITE_ONLY_RECORD(Cls, FIELDS)  \
 public:                                     \
  Cls();                                     \
  Cls(const Cls&) = default;                 \
  Cls& operator=(const Cls&) = default;      \
  Cls(Cls&&) = default;                      \
  Cls& operator=(Cls&&) = default;           \
  virtual ~Cls();                            \
  nlohmann::json toJson() const;             \
  FIELDS(ZIZA_SETTER)                        \
  bool knownToBeNotNull = false;             \
                                             \
 private:                                    \
  nlohmann::json fieldsJson() const;         \
  FIELDS(ZIZA_MEMBER)

#define ZIZA_CHECK_FIELD(prefix, Type, key, Name)                                           \
  static_assert(::Ziza::detail::raisedKey(#key, #Name), #Name " is not " #key " raised");   \
  static_assert(std::is_same_v<Type, bool> == ::Ziza::detail::sameText(#prefix, "is"),     \
                "a bool field's getter begins with is, any other's with get: " #key);

#define ZIZA_READ_FIELD(prefix, Type, key, Name) ::Ziza::detail::readField(value, #key, m_##key);

#define ZIZA_WRITE_FIELD(prefix, Type, key, Name) \
  object.emplace(#key, ::Ziza::detail::Codec<Type>::write(m_##key));

#define ZIZA_WRITING_DEFINITIONS(Cls, FIELDS, flag)                          \
  FIELDS(ZIZA_CHECK_FIELD)                                                   \
  Cls::Cls() = default;                                                      \
  Cls::~Cls() = default;                                                     \
  nlohmann::json Cls::fieldsJson() const {                                   \
    nlohmann::json object = nlohmann::json::object();                        \
    FIELDS(ZIZA_WRITE_FIELD)                                                 \
    return object;                                                           \
  }                                                                          \
  nlohmann::json Cls::toJson() const {                                       \
    nlohmann::json object = fieldsJson();                                    \
    if (flag) return object;                                                 \
    static const nlohmann::json defaults = Cls().fieldsJson();               \
    return object == defaults ? nlohmann::json() : object;                   \
  }

// The definitions, in the record's source file.
#define ZIZA_RECORD_DEFINITIONS(Cls, FIELDS)                                    \
  ZIZA_WRITING_DEFINITIONS(Cls, FIELDS, m_knownToBeNotNull)                     \
  Cls::Cls(const std::string& jsonText) { fromJson(jsonText); }                 \
  void Cls::fromJson(const std::string& jsonText) { readJson(::Ziza::parseJsonText(jsonText)); } \
  void Cls::readJson(const nlohmann::json& value) {                             \
    if (value.is_null()) return;                                                \
    ::Ziza::detail::NestingGuard<Cls> guard;                                    \
    m_knownToBeNotNull = true;                                                  \
    if (!value.is_object()) return;                                             \
    FIELDS(ZIZA_READ_FIELD)                                                     \
  }

#define ZIZA_WRITE_ONLY_RECORD_DEFINITIONS(Cls, FIELDS) ZIZA_WRITING_DEFINITIONS(Cls, FIELDS, knownToBeNotNull)
