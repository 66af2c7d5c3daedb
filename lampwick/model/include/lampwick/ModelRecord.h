#pragma once
// How every record and enumeration of the API model is held, read, written,
// compared, hashed and shown.
//
// A record is a plain struct whose members are named once, in a table
//
//   #define LWK_RECORD_LogEntry(M)
//     M(UnixTime, "unixTime", Int64, Req, NotNull)
//     M(Text, "text", Model::Text, Req, NotNull)
//   LWK_MODEL_RECORD(LogEntry)
//
// (program name, JSON name, type, required, may be null; lines joined by
// backslashes), in declaration
// order; LWK_MODEL_RECORD_DEFINITIONS(LogEntry) in one source file makes of
// the same table the reader's member catalogue, the writer, equality, hash
// and debug text. An enumeration is a table of (program name, value, wire
// string) and LWK_MODEL_ENUM.
//
// Every text, list and nested record may be null (std::optional), as the
// wire allows; list elements may not. Enumerations hold any 32-bit value,
// 0 being no member.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace LampwickLib::Model {

// Deeper nesting is a reading error, never a deep recursion.
inline constexpr int kMaxJsonDepth = 4096;

using Text = std::optional<std::string>;
using Int32 = std::int32_t;
using Int64 = std::int64_t;
using Real = double;
using Bool = bool;
using OptBool = std::optional<bool>;
using OptInt64 = std::optional<std::int64_t>;
template <class T>
using ListOf = std::optional<std::vector<T>>;
template <class T>
using RecordOf = std::optional<T>;

// A text that breaks a reading rule. what() is the text clients see after
// "Invalid request body: ", so it is stable.
class ModelJsonException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ModelJsonSerializerOptions {
  // The bridge writes an enumeration that was never set as null; its JSON
  // reads such a member as 0 (no member). Client bodies stay strict.
  bool NullEnumerationIsNone = false;
  int MaxDepth = kMaxJsonDepth;
};

// ---- Enumerations -------------------------------------------------------

struct EnumMember {
  std::int32_t Value;
  std::string_view WireString;
  std::string_view ProgramName;
};

template <class E>
struct EnumTraits;

template <class E>
concept ModelEnum = std::is_enum_v<E> && requires { EnumTraits<E>::Name; };

template <ModelEnum E>
constexpr std::optional<std::string_view> WireStringOf(E value) {
  for (const EnumMember& m : EnumTraits<E>::Members)
    if (m.Value == static_cast<std::int32_t>(value)) return m.WireString;
  return std::nullopt;
}

#define LWK_ENUM_CONSTANT(Name, value, wire) Name = value,
#define LWK_ENUM_MEMBER(Name, value, wire) ::LampwickLib::Model::EnumMember{value, wire, #Name},
#define LWK_MODEL_ENUM(Cls)                                              \
  enum class Cls : std::int32_t { LWK_ENUM_##Cls(LWK_ENUM_CONSTANT) };   \
  template <>                                                            \
  struct EnumTraits<Cls> {                                               \
    static constexpr std::string_view Name = "LampwickLib.Model." #Cls;  \
    static constexpr EnumMember Members[] = {LWK_ENUM_##Cls(LWK_ENUM_MEMBER)}; \
  };

// ---- Reading ------------------------------------------------------------

class ValueReader;

// The reader's position, for its messages ("The JSON value at $.a[2].b ...").
class ReadContext {
 public:
  virtual const ModelJsonSerializerOptions& Options() const = 0;
  virtual std::string Path() const = 0;
  // found: "null", "a string", ...; expected: what the reader takes.
  [[noreturn]] void Mismatch(std::string_view found, const ValueReader& reader);
  [[noreturn]] void OutOfRange(std::string_view expected);
  [[noreturn]] void NoWireString(std::string_view enumName);

  // While it lives, the value being read may also be null, which a
  // mismatch says.
  class NullableScope {
   public:
    explicit NullableScope(ReadContext& c) : m_c(c), m_was(c.m_nullable) { c.m_nullable = true; }
    ~NullableScope() { m_c.m_nullable = m_was; }
    NullableScope(const NullableScope&) = delete;
    NullableScope& operator=(const NullableScope&) = delete;

   private:
    ReadContext& m_c;
    bool m_was;
  };

 protected:
  ~ReadContext() = default;

 private:
  bool m_nullable = false;
};

struct MemberInfo;

struct RecordInfo {
  std::string_view Name;  // the full name, "LampwickLib.Model.Plan"
  std::span<const MemberInfo> Members;
};

// What an object or array is read into.
struct Container {
  const RecordInfo* Record = nullptr;         // an object, member by member
  const ValueReader* Element = nullptr;       // list elements or map values
  void* (*Slot)(void* map, std::string&& key) = nullptr;  // a map's value for key, reset
  void* (*Append)(void* list) = nullptr;      // a list's new element
  void* Target = nullptr;
};

// Reads one JSON value into an object of its type, given as void*. Each
// token kind it does not take is a mismatch.
class ValueReader {
 public:
  virtual std::string_view Expected() const = 0;  // "a boolean"
  virtual void Null(ReadContext& ctx, void* target) const;
  virtual void Boolean(ReadContext& ctx, void* target, bool value) const;
  virtual void Integer(ReadContext& ctx, void* target, std::int64_t value) const;
  virtual void Unsigned(ReadContext& ctx, void* target, std::uint64_t value) const;
  // integral: the token had neither fraction nor exponent (too big for 64 bits).
  virtual void Float(ReadContext& ctx, void* target, double value, bool integral) const;
  virtual void String(ReadContext& ctx, void* target, std::string&& value) const;
  virtual Container Object(ReadContext& ctx, void* target) const;
  virtual Container Array(ReadContext& ctx, void* target) const;

 protected:
  ~ValueReader() = default;
};

struct MemberInfo {
  std::string_view JsonName;
  std::string_view ProgramName;
  const ValueReader* Reader;
  bool Required;
  bool MayBeNull;
  void* (*Access)(void* record);
};

// Reads text (exactly one JSON value, no comments) into target, by the
// reader of target's type. Throws ModelJsonException.
void ReadModelJson(std::string_view text, const ValueReader& reader, void* target,
                   const ModelJsonSerializerOptions& options);

// Specialised for every type the model reads; the empty primary says a
// type is none of them.
template <class T>
struct ReaderOf {};

template <class T>
concept ModelRecordType = requires { T::ModelRecordInfo(); };

const ValueReader& TextReader();
const ValueReader& Int32Reader();
const ValueReader& Int64Reader();
const ValueReader& RealReader();
const ValueReader& BoolReader();
const ValueReader& JsonValueReader();

template <>
struct ReaderOf<std::string> {
  static const ValueReader& Get() { return TextReader(); }
};
template <>
struct ReaderOf<std::int32_t> {
  static const ValueReader& Get() { return Int32Reader(); }
};
template <>
struct ReaderOf<std::int64_t> {
  static const ValueReader& Get() { return Int64Reader(); }
};
template <>
struct ReaderOf<double> {
  static const ValueReader& Get() { return RealReader(); }
};
template <>
struct ReaderOf<bool> {
  static const ValueReader& Get() { return BoolReader(); }
};
template <>
struct ReaderOf<nlohmann::json> {
  static const ValueReader& Get() { return JsonValueReader(); }
};

template <class T>
class OptionalReader final : public ValueReader {
 public:
  OptionalReader() : m_expected(std::string(Inner().Expected()) + " or null") {}
  std::string_view Expected() const override { return m_expected; }
  void Null(ReadContext&, void* t) const override { Opt(t).reset(); }
  void Boolean(ReadContext& c, void* t, bool v) const override {
    ReadContext::NullableScope s(c);
    Inner().Boolean(c, Fresh(t), v);
  }
  void Integer(ReadContext& c, void* t, std::int64_t v) const override {
    ReadContext::NullableScope s(c);
    Inner().Integer(c, Fresh(t), v);
  }
  void Unsigned(ReadContext& c, void* t, std::uint64_t v) const override {
    ReadContext::NullableScope s(c);
    Inner().Unsigned(c, Fresh(t), v);
  }
  void Float(ReadContext& c, void* t, double v, bool i) const override {
    ReadContext::NullableScope s(c);
    Inner().Float(c, Fresh(t), v, i);
  }
  void String(ReadContext& c, void* t, std::string&& v) const override {
    ReadContext::NullableScope s(c);
    Inner().String(c, Fresh(t), std::move(v));
  }
  Container Object(ReadContext& c, void* t) const override {
    ReadContext::NullableScope s(c);
    return Inner().Object(c, Fresh(t));
  }
  Container Array(ReadContext& c, void* t) const override {
    ReadContext::NullableScope s(c);
    return Inner().Array(c, Fresh(t));
  }

 private:
  static const ValueReader& Inner() { return ReaderOf<T>::Get(); }
  static std::optional<T>& Opt(void* t) { return *static_cast<std::optional<T>*>(t); }
  static void* Fresh(void* t) { return &Opt(t).emplace(); }
  std::string m_expected;
};

template <class T>
struct ReaderOf<std::optional<T>> {
  static const ValueReader& Get() {
    static const OptionalReader<T> reader;
    return reader;
  }
};

template <class T>
class ListReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "an array"; }
  Container Array(ReadContext&, void* t) const override {
    static_cast<std::vector<T>*>(t)->clear();
    Container c;
    c.Element = &ReaderOf<T>::Get();
    c.Append = [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); };
    c.Target = t;
    return c;
  }
};

template <class T>
struct ReaderOf<std::vector<T>> {
  static const ValueReader& Get() {
    static const ListReader<T> reader;
    return reader;
  }
};

// A text-keyed map: an object whose members are all values of V; a key
// given twice keeps its last value.
template <class V>
class MapReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "an object"; }
  Container Object(ReadContext&, void* t) const override {
    static_cast<std::map<std::string, V>*>(t)->clear();
    Container c;
    c.Element = &ReaderOf<V>::Get();
    c.Slot = [](void* map, std::string&& key) -> void* {
      V& value = (*static_cast<std::map<std::string, V>*>(map))[std::move(key)];
      value = V{};
      return &value;
    };
    c.Target = t;
    return c;
  }
};

template <class V>
struct ReaderOf<std::map<std::string, V>> {
  static const ValueReader& Get() {
    static const MapReader<V> reader;
    return reader;
  }
};

// A string is matched against the wire strings exactly; a number token is
// taken as the value, member or not.
template <ModelEnum E>
class EnumReader final : public ValueReader {
 public:
  EnumReader() : m_expected("a wire string or number of " + std::string(EnumTraits<E>::Name)) {}
  std::string_view Expected() const override { return m_expected; }
  void Null(ReadContext& c, void* t) const override {
    if (!c.Options().NullEnumerationIsNone) c.Mismatch("null", *this);
    Set(t, 0);
  }
  void Integer(ReadContext& c, void* t, std::int64_t v) const override {
    if (v < INT32_MIN || v > INT32_MAX) c.OutOfRange(m_expected);
    Set(t, static_cast<std::int32_t>(v));
  }
  void Unsigned(ReadContext& c, void* t, std::uint64_t v) const override {
    if (v > static_cast<std::uint64_t>(INT32_MAX)) c.OutOfRange(m_expected);
    Set(t, static_cast<std::int32_t>(v));
  }
  void Float(ReadContext& c, void* t, double, bool integral) const override {
    if (integral) c.OutOfRange(m_expected);
    c.Mismatch("a number with a fraction or exponent", *this);
    (void)t;
  }
  void String(ReadContext& c, void* t, std::string&& v) const override {
    for (const EnumMember& m : EnumTraits<E>::Members)
      if (m.WireString == v) return Set(t, m.Value);
    c.NoWireString(EnumTraits<E>::Name);
  }

 private:
  static void Set(void* t, std::int32_t v) { *static_cast<E*>(t) = static_cast<E>(v); }
  std::string m_expected;
};

template <ModelEnum E>
struct ReaderOf<E> {
  static const ValueReader& Get() {
    static const EnumReader<E> reader;
    return reader;
  }
};

template <ModelRecordType R>
class RecordReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "an object"; }
  Container Object(ReadContext&, void* t) const override {
    *static_cast<R*>(t) = R{};
    Container c;
    c.Record = &R::ModelRecordInfo();
    c.Target = t;
    return c;
  }
};

template <ModelRecordType R>
struct ReaderOf<R> {
  static const ValueReader& Get() {
    static const RecordReader<R> reader;
    return reader;
  }
};

// ---- Writing: compact, every member in declaration order, nulls written ----

void WriteJsonValue(std::string& out, std::string_view text);  // invalid UTF-8 becomes U+FFFD
inline void WriteJsonValue(std::string& out, const std::string& text) { WriteJsonValue(out, std::string_view(text)); }
void WriteJsonValue(std::string& out, const char*) = delete;
void WriteJsonValue(std::string& out, bool value);
void WriteJsonValue(std::string& out, std::int32_t value);
void WriteJsonValue(std::string& out, std::int64_t value);
// The shortest form that reads back to the same double; JSON has no NaN or
// infinity, so those are written as null.
void WriteJsonValue(std::string& out, double value);
void WriteJsonValue(std::string& out, const nlohmann::json& value);
void WriteJsonValue(std::string& out, const nlohmann::ordered_json& value);

template <class T>
void WriteJsonValue(std::string& out, const std::optional<T>& value);
template <class T>
void WriteJsonValue(std::string& out, const std::vector<T>& list);
template <class V>
void WriteJsonValue(std::string& out, const std::map<std::string, V>& map);

template <ModelEnum E>
void WriteJsonValue(std::string& out, E value) {
  if (const auto wire = WireStringOf(value)) {
    out += '"';
    out += *wire;  // wire strings need no escaping
    out += '"';
  } else {
    WriteJsonValue(out, static_cast<std::int32_t>(value));
  }
}

template <class T>
void WriteJsonValue(std::string& out, const std::optional<T>& value) {
  if (value)
    WriteJsonValue(out, *value);
  else
    out += "null";
}

template <class T>
void WriteJsonValue(std::string& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const T& item : list) {
    if (!first) out += ',';
    first = false;
    WriteJsonValue(out, item);
  }
  out += ']';
}

template <class V>
void WriteJsonValue(std::string& out, const std::map<std::string, V>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    WriteJsonValue(out, key);
    out += ':';
    WriteJsonValue(out, value);
  }
  out += '}';
}

// ---- Value equality: ordinal texts, a NaN equals a NaN, absent != empty ----

template <class T>
bool ModelEquals(const T& a, const T& b) {
  return a == b;
}
inline bool ModelEquals(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
template <class T>
bool ModelEquals(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool ModelEquals(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || ModelEquals(*a, *b));
}
template <class T>
bool ModelEquals(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!ModelEquals(a[i], b[i])) return false;
  return true;
}

// ---- Hash: 41, then for each present member h = h * 59 + its hash ----

inline std::size_t ModelHash(std::string_view text) { return std::hash<std::string_view>()(text); }
inline std::size_t ModelHash(const std::string& text) { return ModelHash(std::string_view(text)); }
inline std::size_t ModelHash(bool value) { return value ? 1 : 0; }
inline std::size_t ModelHash(std::int32_t value) { return static_cast<std::size_t>(value); }
inline std::size_t ModelHash(std::int64_t value) { return static_cast<std::size_t>(value); }
inline std::size_t ModelHash(double value) {
  return std::isnan(value) ? static_cast<std::size_t>(0x7ff8) : std::hash<double>()(value);
}
inline std::size_t ModelHash(const nlohmann::json& value) { return std::hash<nlohmann::json>()(value); }
template <ModelEnum E>
std::size_t ModelHash(E value) {
  return static_cast<std::size_t>(static_cast<std::int32_t>(value));
}
template <class T>
std::size_t ModelHash(const std::vector<T>& list);
template <class T>
void ModelHashAdd(std::size_t& hash, const std::optional<T>& value);
template <class T>
void ModelHashAdd(std::size_t& hash, const T& value) {
  hash = hash * 59 + ModelHash(value);
}
template <class T>
void ModelHashAdd(std::size_t& hash, const std::optional<T>& value) {
  if (value) ModelHashAdd(hash, *value);
}
template <class T>
std::size_t ModelHash(const std::vector<T>& list) {
  std::size_t hash = 41;
  for (const T& item : list) ModelHashAdd(hash, item);
  return hash;
}

// For unordered containers of records.
struct ModelHasher {
  template <class T>
  std::size_t operator()(const T& value) const {
    return ModelHash(value);
  }
};

// ---- Debug text: "class Name {", a line per member, "}" ----

// Passwords and login values are shown as *** wherever they are set.
constexpr bool IsSecretMember(std::string_view jsonName) {
  return jsonName == "associatedValue" || jsonName.ends_with("assword");
}

template <class T>
void AppendDebugValue(std::string& out, const T& value, int) {
  WriteJsonValue(out, value);
}
template <class T>
void AppendDebugValue(std::string& out, const std::vector<T>& list, int indent);
template <class T>
void AppendDebugValue(std::string& out, const std::optional<T>& value, int indent) {
  if (value)
    AppendDebugValue(out, *value, indent);
  else
    out += "null";
}
template <class T>
void AppendDebugValue(std::string& out, const std::vector<T>& list, int indent) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (const T& item : list) {
    out.append(indent + 2, ' ');
    AppendDebugValue(out, item, indent + 2);
    out += '\n';
  }
  out.append(indent, ' ');
  out += ']';
}

template <class T>
void AppendDebugMember(std::string& out, std::string_view programName, std::string_view jsonName, const T& value,
                       int indent) {
  out.append(indent + 2, ' ');
  out += programName;
  out += ": ";
  if constexpr (std::is_same_v<T, Text>) {
    if (value && IsSecretMember(jsonName)) {
      out += "***\n";
      return;
    }
  }
  AppendDebugValue(out, value, indent + 2);
  out += '\n';
}

}  // namespace LampwickLib::Model

// ---- The record macros ----

#define LWK_RECORD_DECLARE_MEMBER(Name, json, Type, required, nullable) Type Name{};

#define LWK_MODEL_RECORD(Cls)                                                    \
  struct Cls {                                                                   \
    LWK_RECORD_##Cls(LWK_RECORD_DECLARE_MEMBER)                                  \
    static const ::LampwickLib::Model::RecordInfo& ModelRecordInfo();            \
    std::size_t HashCode() const;                                                \
    std::string DebugText() const;                                               \
    friend bool operator==(const Cls& a, const Cls& b);                          \
    friend std::ostream& operator<<(std::ostream& out, const Cls& record);       \
  };                                                                             \
  bool ModelEquals(const Cls& a, const Cls& b);                                  \
  std::size_t ModelHash(const Cls& record);                                      \
  void WriteJsonValue(std::string& out, const Cls& record);                      \
  void AppendDebugValue(std::string& out, const Cls& record, int indent);

#define LWK_RECORD_FLAG_Req true
#define LWK_RECORD_FLAG_Opt false
#define LWK_RECORD_FLAG_Null true
#define LWK_RECORD_FLAG_NotNull false

#define LWK_RECORD_MEMBER_INFO(Name, json, Type, required, nullable)                              \
  ::LampwickLib::Model::MemberInfo{json,                                                          \
                                   #Name,                                                         \
                                   &::LampwickLib::Model::ReaderOf<Type>::Get(),                  \
                                   LWK_RECORD_FLAG_##required,                                    \
                                   LWK_RECORD_FLAG_##nullable,                                    \
                                   [](void* r) -> void* { return &static_cast<Self*>(r)->Name; }},
#define LWK_RECORD_WRITE_MEMBER(Name, json, Type, required, nullable) \
  out += ",\"" json "\":";                                            \
  WriteJsonValue(out, r.Name);
#define LWK_RECORD_EQUAL_MEMBER(Name, json, Type, required, nullable) &&ModelEquals(a.Name, b.Name)
#define LWK_RECORD_HASH_MEMBER(Name, json, Type, required, nullable) ModelHashAdd(hash, r.Name);
#define LWK_RECORD_DEBUG_MEMBER(Name, json, Type, required, nullable) \
  AppendDebugMember(out, #Name, json, r.Name, indent);

#define LWK_MODEL_RECORD_DEFINITIONS(Cls)                                                  \
  const RecordInfo& Cls::ModelRecordInfo() {                                               \
    using Self = Cls;                                                                      \
    static const MemberInfo members[] = {LWK_RECORD_##Cls(LWK_RECORD_MEMBER_INFO)};        \
    static_assert(std::size(members) <= 64, "a record reads at most 64 members");          \
    static const RecordInfo info{"LampwickLib.Model." #Cls, members};                      \
    return info;                                                                           \
  }                                                                                        \
  bool ModelEquals(const Cls& a, const Cls& b) { return true LWK_RECORD_##Cls(LWK_RECORD_EQUAL_MEMBER); } \
  bool operator==(const Cls& a, const Cls& b) { return ModelEquals(a, b); }                \
  std::size_t ModelHash(const Cls& r) {                                                    \
    std::size_t hash = 41;                                                                 \
    LWK_RECORD_##Cls(LWK_RECORD_HASH_MEMBER) return hash;                                  \
  }                                                                                        \
  std::size_t Cls::HashCode() const { return ModelHash(*this); }                           \
  void WriteJsonValue(std::string& out, const Cls& r) {                                    \
    const std::size_t open = out.size();                                                   \
    LWK_RECORD_##Cls(LWK_RECORD_WRITE_MEMBER);                                             \
    if (out.size() == open)                                                                \
      out += '{';                                                                          \
    else                                                                                   \
      out[open] = '{';                                                                     \
    out += '}';                                                                            \
  }                                                                                        \
  void AppendDebugValue(std::string& out, const Cls& r, int indent) {                      \
    out += "class " #Cls " {\n";                                                           \
    LWK_RECORD_##Cls(LWK_RECORD_DEBUG_MEMBER);                                             \
    out.append(indent, ' ');                                                               \
    out += '}';                                                                            \
  }                                                                                        \
  std::string Cls::DebugText() const {                                                     \
    std::string out;                                                                       \
    AppendDebugValue(out, *this, 0);                                                       \
    return out;                                                                            \
  }                                                                                        \
  std::ostream& operator<<(std::ostream& out, const Cls& record) { return out << record.DebugText(); }
