// The strict reader: nlohmann's SAX parser drives a stack of frames, one per
// open object or array, so no JSON value is read by recursion.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lampwick/ModelRecord.h"

namespace LampwickLib::Model {

namespace {

std::string at(const ReadContext& ctx) { return "The JSON value at " + ctx.Path() + " "; }

}  // namespace

void ReadContext::Mismatch(std::string_view found, const ValueReader& reader) {
  throw ModelJsonException(at(*this) + "is " + std::string(found) + ", not " + std::string(reader.Expected()) +
                           (m_nullable ? " or null." : "."));
}

void ReadContext::OutOfRange(std::string_view expected) {
  throw ModelJsonException(at(*this) + "is out of the range of " + std::string(expected) + ".");
}

void ReadContext::NoWireString(std::string_view enumName) {
  throw ModelJsonException(at(*this) + "is no wire string of " + std::string(enumName) + ".");
}

void ValueReader::Null(ReadContext& c, void*) const { c.Mismatch("null", *this); }
void ValueReader::Boolean(ReadContext& c, void*, bool) const { c.Mismatch("a boolean", *this); }
void ValueReader::Integer(ReadContext& c, void*, std::int64_t) const { c.Mismatch("a number", *this); }
void ValueReader::Unsigned(ReadContext& c, void*, std::uint64_t) const { c.Mismatch("a number", *this); }
void ValueReader::Float(ReadContext& c, void*, double, bool) const { c.Mismatch("a number", *this); }
void ValueReader::String(ReadContext& c, void*, std::string&&) const { c.Mismatch("a string", *this); }
Container ValueReader::Object(ReadContext& c, void*) const { c.Mismatch("an object", *this); }
Container ValueReader::Array(ReadContext& c, void*) const { c.Mismatch("an array", *this); }

namespace {

class TextValueReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "a string"; }
  void String(ReadContext&, void* t, std::string&& v) const override { *static_cast<std::string*>(t) = std::move(v); }
};

template <class I>
class IntegerValueReader final : public ValueReader {
 public:
  explicit IntegerValueReader(std::string_view expected) : m_expected(expected) {}
  std::string_view Expected() const override { return m_expected; }
  void Integer(ReadContext& c, void* t, std::int64_t v) const override {
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) c.OutOfRange(m_expected);
    *static_cast<I*>(t) = static_cast<I>(v);
  }
  void Unsigned(ReadContext& c, void* t, std::uint64_t v) const override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) c.OutOfRange(m_expected);
    *static_cast<I*>(t) = static_cast<I>(v);
  }
  void Float(ReadContext& c, void*, double, bool integral) const override {
    if (integral) c.OutOfRange(m_expected);
    c.Mismatch("a number with a fraction or exponent", *this);
  }

 private:
  std::string_view m_expected;
};

class RealValueReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "a number"; }
  void Integer(ReadContext&, void* t, std::int64_t v) const override { *static_cast<double*>(t) = static_cast<double>(v); }
  void Unsigned(ReadContext&, void* t, std::uint64_t v) const override {
    *static_cast<double*>(t) = static_cast<double>(v);
  }
  void Float(ReadContext&, void* t, double v, bool) const override { *static_cast<double*>(t) = v; }
};

class BoolValueReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "a boolean"; }
  void Boolean(ReadContext&, void* t, bool v) const override { *static_cast<bool*>(t) = v; }
};

// Any JSON value, as the JSON library holds it.
class JsonDomReader final : public ValueReader {
 public:
  std::string_view Expected() const override { return "a JSON value"; }
  void Null(ReadContext&, void* t) const override { J(t) = nullptr; }
  void Boolean(ReadContext&, void* t, bool v) const override { J(t) = v; }
  void Integer(ReadContext&, void* t, std::int64_t v) const override { J(t) = v; }
  void Unsigned(ReadContext&, void* t, std::uint64_t v) const override { J(t) = v; }
  void Float(ReadContext&, void* t, double v, bool) const override { J(t) = v; }
  void String(ReadContext&, void* t, std::string&& v) const override { J(t) = std::move(v); }
  Container Object(ReadContext&, void* t) const override {
    J(t) = nlohmann::json::object();
    Container c;
    c.Element = this;
    c.Slot = [](void* object, std::string&& key) -> void* {
      nlohmann::json& value = J(object)[std::move(key)];
      value = nullptr;
      return &value;
    };
    c.Target = t;
    return c;
  }
  Container Array(ReadContext&, void* t) const override {
    J(t) = nlohmann::json::array();
    Container c;
    c.Element = this;
    c.Append = [](void* array) -> void* {
      J(array).push_back(nullptr);
      return &J(array).back();
    };
    c.Target = t;
    return c;
  }

 private:
  static nlohmann::json& J(void* t) { return *static_cast<nlohmann::json*>(t); }
};

class SaxReader final : public ReadContext {
 public:
  using json = nlohmann::json;

  SaxReader(const ValueReader& root, void* target, const ModelJsonSerializerOptions& options)
      : m_root(root), m_target(target), m_options(options) {}

  const ModelJsonSerializerOptions& Options() const override { return m_options; }

  std::string Path() const override {
    std::string path = "$";
    for (const Frame& f : m_frames) {
      if (f.skipDepth > 0) break;
      if (f.container.Record) {
        if (!f.member) break;
        path += '.';
        path += f.member->JsonName;
      } else if (f.container.Slot) {
        path += '.';
        path += f.key;
      } else {
        path += '[' + std::to_string(f.count - 1) + ']';
      }
    }
    return path;
  }

  bool null() {
    if (const Slot s = Next(); s.reader) s.reader->Null(*this, s.target);
    return true;
  }
  bool boolean(bool v) {
    if (const Slot s = Next(); s.reader) s.reader->Boolean(*this, s.target, v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (const Slot s = Next(); s.reader) s.reader->Integer(*this, s.target, v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (const Slot s = Next(); s.reader) s.reader->Unsigned(*this, s.target, v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    if (const Slot s = Next(); s.reader)
      s.reader->Float(*this, s.target, v, raw.find_first_of(".eE") == std::string::npos);
    return true;
  }
  bool string(json::string_t& v) {
    if (const Slot s = Next(); s.reader) s.reader->String(*this, s.target, std::move(v));
    return true;
  }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    Open();
    const Slot s = Next();
    if (!s.reader) return Skip();
    Frame f;
    f.container = s.reader->Object(*this, s.target);
    m_frames.push_back(std::move(f));
    return true;
  }
  bool key(json::string_t& k) {
    Frame& f = m_frames.back();
    if (f.skipDepth > 0) return true;
    if (f.container.Record) {
      f.member = nullptr;
      const auto members = f.container.Record->Members;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].JsonName == k) {
          f.member = &members[i];
          f.seen |= std::uint64_t{1} << i;
          break;
        }
      }
    } else {
      f.key = k;
      f.slot = f.container.Slot(f.container.Target, std::move(k));
    }
    return true;
  }
  bool end_object() {
    Frame& f = m_frames.back();
    if (f.skipDepth > 0) return Unskip();
    if (f.container.Record) CheckRequired(*f.container.Record, f.seen);
    m_frames.pop_back();
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) {
    Open();
    const Slot s = Next();
    if (!s.reader) return Skip();
    Frame f;
    f.container = s.reader->Array(*this, s.target);
    m_frames.push_back(std::move(f));
    return true;
  }
  bool end_array() {
    if (m_frames.back().skipDepth > 0) return Unskip();
    m_frames.pop_back();
    --m_depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    // The library's own text without its "[json.exception...] " prefix.
    std::string text = e.what();
    if (const std::size_t end = text.find("] "); text.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
      text.erase(0, end + 2);
    throw ModelJsonException(text);
  }

 private:
  struct Frame {
    Container container;
    const MemberInfo* member = nullptr;  // the member whose value comes next; null skips it
    std::uint64_t seen = 0;
    std::size_t count = 0;  // list elements begun
    std::string key;        // map key whose value comes next
    void* slot = nullptr;
    int skipDepth = 0;  // > 0: inside a value that is skipped
  };
  struct Slot {
    const ValueReader* reader = nullptr;  // null: the value is skipped
    void* target = nullptr;
  };

  Slot Next() {
    if (m_frames.empty()) return {&m_root, m_target};
    Frame& f = m_frames.back();
    if (f.skipDepth > 0) return {};
    if (f.container.Record) return f.member ? Slot{f.member->Reader, f.member->Access(f.container.Target)} : Slot{};
    if (f.container.Slot) return {f.container.Element, f.slot};
    ++f.count;
    return {f.container.Element, f.container.Append(f.container.Target)};
  }

  void Open() {
    if (m_depth >= m_options.MaxDepth)
      throw ModelJsonException("JSON nesting is deeper than " + std::to_string(m_options.MaxDepth) + " levels");
    ++m_depth;
  }
  // A value nobody reads: its nesting is counted, nothing more.
  bool Skip() {
    if (m_frames.back().skipDepth == 0) {
      Frame f;
      f.skipDepth = 1;
      m_frames.push_back(std::move(f));
    } else {
      ++m_frames.back().skipDepth;
    }
    return true;
  }
  bool Unskip() {
    if (--m_frames.back().skipDepth == 0) m_frames.pop_back();
    --m_depth;
    return true;
  }

  static void CheckRequired(const RecordInfo& record, std::uint64_t seen) {
    std::string missing;
    for (std::size_t i = 0; i < record.Members.size(); ++i) {
      if (!record.Members[i].Required || (seen & (std::uint64_t{1} << i))) continue;
      if (!missing.empty()) missing += ", ";
      missing += '\'';
      missing += record.Members[i].JsonName;
      missing += '\'';
    }
    if (!missing.empty())
      throw ModelJsonException("JSON deserialization for type '" + std::string(record.Name) +
                               "' was missing required properties including: " + missing + ".");
  }

  const ValueReader& m_root;
  void* m_target;
  const ModelJsonSerializerOptions& m_options;
  std::vector<Frame> m_frames;
  int m_depth = 0;
};

}  // namespace

const ValueReader& TextReader() {
  static const TextValueReader reader;
  return reader;
}
const ValueReader& Int32Reader() {
  static const IntegerValueReader<std::int32_t> reader("a 32-bit integer");
  return reader;
}
const ValueReader& Int64Reader() {
  static const IntegerValueReader<std::int64_t> reader("a 64-bit integer");
  return reader;
}
const ValueReader& RealReader() {
  static const RealValueReader reader;
  return reader;
}
const ValueReader& BoolReader() {
  static const BoolValueReader reader;
  return reader;
}
const ValueReader& JsonValueReader() {
  static const JsonDomReader reader;
  return reader;
}

void ReadModelJson(std::string_view text, const ValueReader& reader, void* target,
                   const ModelJsonSerializerOptions& options) {
  SaxReader sax(reader, target, options);
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
}

}  // namespace LampwickLib::Model
