#include "strx/FileCopyFolderMetaInfo.h"

#include <json/json.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "strx/FileCopyNameManager.h"

namespace strx {

using basq::CTime;
using basq::String;

namespace {

// A failure carries at most the first 10,000 characters of the file: enough to see the fault, no flood.
constexpr size_t kMaxTextInError = 10000;
// The longest run between separators (a name, a value or blanks): a name
// of the longest a file system keeps, each UTF-16 unit escaped in six
// bytes, is 1.5 KiB.
constexpr size_t kMaxRunBytes = 65536;
// What the reader took before it read in pieces (jsoncpp's stack limit);
// the writer nests three.
constexpr int kMaxDepth = 1000;

String textForError(const std::string& bytes) {
  String text(bytes);
  if (text.length() > kMaxTextInError) text = text.left(kMaxTextInError) + "<snipped...>";
  return text;
}

// The stream in pieces, for a parser that takes it a byte at a time. It
// keeps the file's start for errors, and ends early at a run between
// separators past its bound: the parser holds a token whole.
class CMetaStreamBuf : public std::streambuf {
 public:
  explicit CMetaStreamBuf(basq::IInStream* in) : m_in(in) {}
  const std::string& head() const { return m_head; }
  bool runTooLong() const { return m_runTooLong; }

 protected:
  int_type underflow() override {
    if (m_runTooLong) return traits_type::eof();
    const int64_t n = m_in->readLax(m_chunk, sizeof m_chunk);
    if (n <= 0) return traits_type::eof();
    // Characters, as the error cuts them, take up to four bytes each.
    const size_t headRoom = 4 * (kMaxTextInError + 1) - std::min(m_head.size(), 4 * (kMaxTextInError + 1));
    m_head.append(m_chunk, std::min(static_cast<size_t>(n), headRoom));
    const size_t usable = scan(static_cast<size_t>(n));
    setg(m_chunk, m_chunk, m_chunk + usable);
    return usable ? traits_type::to_int_type(m_chunk[0]) : traits_type::eof();
  }

 private:
  // How many of the n bytes come before a run grows past its bound.
  size_t scan(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = m_chunk[i];
      if (m_inString) {
        if (m_escaped)
          m_escaped = false;
        else if (c == '\\')
          m_escaped = true;
        else if (c == '"')
          m_inString = false;
      } else if (c == '"') {
        m_inString = true;
      } else if (std::strchr("{}[],:", c) && c != '\0') {
        m_run = 0;
        continue;
      }
      if (++m_run > kMaxRunBytes) {
        m_runTooLong = true;
        return i;
      }
    }
    return n;
  }

  basq::IInStream* m_in;
  char m_chunk[65536];
  std::string m_head;
  size_t m_run = 0;
  bool m_inString = false, m_escaped = false, m_runTooLong = false;
};

using SaxJson = nlohmann::json;

// The members the writer writes, as events: {"items": {name: {"m": time,
// "s": size, "pm": time, "ps": size}}}; other members are passed over, as
// are null items and values. Each finished item goes to `keep`.
class CMetaEvents : public nlohmann::json_sax<SaxJson> {
 public:
  using Item = CFileCopyFolderMetaInfo::Item;
  // keep(name, item) takes an item; keep(name, nullptr) drops a name whose
  // item a later null replaced; keep(String(), nullptr) drops them all.
  explicit CMetaEvents(std::function<void(const String&, const Item*)> keep) : m_keep(std::move(keep)) {}

  bool null() override { return value(kNull); }
  bool boolean(bool) override { return value(kOther); }
  bool number_integer(number_integer_t v) override { return size(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v > static_cast<number_unsigned_t>(INT64_MAX) ? value(kOther) : size(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return value(kOther); }
  bool string(string_t& v) override {
    m_text = &v;
    return value(kString);
  }
  bool binary(binary_t&) override { return value(kOther); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (m_skipFrom) return true;
    if (m_depth == 1) {
      m_inItemsMember = k == "items";
      // A later "items" replaces the earlier, as the last of equal names does.
      if (m_inItemsMember) m_keep(String(), nullptr);
    } else if (m_depth == 2 && m_inItems) {
      m_name = String(k);
    } else if (m_depth == 3 && m_inItems) {
      m_member = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Kind { kNull, kString, kSize, kObject, kOther };

  bool size(int64_t v) {
    m_size = v;
    return value(kSize);
  }

  [[noreturn]] static void refuse(const std::string& what) { throw basq::CError(String(what), String(), -1); }

  // A value at the depth the events have reached; a container's is told
  // before it is entered.
  bool value(Kind kind) {
    if (m_skipFrom) return true;
    if (m_depth == 0 && kind != kNull && kind != kObject) refuse("The meta file holds no JSON object.");
    if (m_depth == 1 && m_inItemsMember && kind != kNull && kind != kObject)
      refuse("The meta file's \"items\" is no JSON object.");
    if (m_depth == 2 && m_inItems) {
      if (kind == kNull) m_keep(m_name, nullptr);
      if (kind != kNull && kind != kObject) refuse("The meta file's item '" + m_name.toUTF8() + "' is no JSON object.");
    }
    if (m_depth == 3 && m_inItems) member(kind);
    return true;
  }

  void member(Kind kind) {
    const bool time = m_member == "m" || m_member == "pm", size = m_member == "s" || m_member == "ps";
    if ((!time && !size) || kind == kNull) return;
    if (time && kind != kString) refuse("The meta file's time '" + m_member + "' is no text.");
    if (size && kind != kSize) refuse("The meta file's size '" + m_member + "' is no whole number.");
    if (m_member == "m") m_item.modifiedTime = timeOf(*m_text);
    if (m_member == "pm") m_item.prevModifiedTime = timeOf(*m_text);
    if (m_member == "s") m_item.sourceSize = m_size;
    if (m_member == "ps") m_item.prevSourceSize = m_size;
  }

  static basq::CTime timeOf(const std::string& text) {
    return basq::CTimeFields::parseISODateTime(String(text)).toTimeUTC();
  }

  bool open(bool object) {
    value(object ? kObject : kOther);
    ++m_depth;
    if (m_depth > kMaxDepth) refuse("The meta file nests deeper than " + std::to_string(kMaxDepth) + " levels.");
    if (m_skipFrom) return true;
    if (!object && m_depth > 1) {
      m_skipFrom = m_depth;
      return true;
    }
    if (m_depth == 2 && !m_inItemsMember) m_skipFrom = m_depth;
    if (m_depth == 2 && m_inItemsMember) m_inItems = true;
    if (m_depth == 3 && m_inItems) m_item = Item();
    if (m_depth == 4 && m_inItems) m_skipFrom = m_depth;
    return true;
  }

  bool close() {
    if (m_skipFrom == m_depth) m_skipFrom = 0;
    if (!m_skipFrom) {
      if (m_depth == 3 && m_inItems) m_keep(m_name, &m_item);
      if (m_depth == 2 && m_inItems) m_inItems = m_inItemsMember = false;
    }
    --m_depth;
    return true;
  }

  std::function<void(const String&, const Item*)> m_keep;
  int m_depth = 0;
  // The depth of the container passed over, 0 for none.
  int m_skipFrom = 0;
  bool m_inItemsMember = false, m_inItems = false;
  String m_name;
  std::string m_member;
  Item m_item;
  const std::string* m_text = nullptr;
  int64_t m_size = 0;
};

}  // namespace

String CFileCopyFolderMetaInfo::timeToText(const CTime& t) { return basq::CTimeFields::fromTimeUTC(t).toISODateTime(6); }

void CFileCopyFolderMetaInfo::load(basq::IInStream* in, const Lookups* lookups) {
  m_itemMap.clear();
  // Of the names that share an association ID, the first in map order.
  basq::TMap<String, String> firstByAssocID;
  CMetaEvents events([&](const String& name, const Item* item) {
    if (name.isEmpty() && !item) {
      m_itemMap.clear();
      firstByAssocID.clear();
    } else if (!item) {
      m_itemMap.remove(name);
    } else {
      keep(name, *item, lookups, firstByAssocID);
    }
  });
  CMetaStreamBuf buffer(in);
  std::istream text(&buffer);
  const basq::CProps where{{"uri", in->getURI().toString(true)}};
  try {
    const bool read = SaxJson::sax_parse(text, &events, SaxJson::input_format_t::json, false);
    if (buffer.runTooLong())
      throw basq::CError("File copy meta info file holds a name or value longer than " + basq::toString(int64_t(kMaxRunBytes)) +
                             " bytes: more than its writer ever writes, so it is not read.",
                         String(), -1, where);
    if (!read) throw basq::CError("File copy meta info file is not valid JSON data.", String(), -1, where);
  } catch (basq::CError& e) {
    e.setProp("jsonData", textForError(buffer.head()));
    if (!e.hasProp("uri")) e.setProp("uri", where.get("uri"));
    throw;
  } catch (const std::exception& e) {
    throw basq::CError(String(e.what()), String(), -1,
                       basq::CProps{{"uri", where.get("uri")}, {"jsonData", textForError(buffer.head())}});
  }
}

void CFileCopyFolderMetaInfo::keep(const String& name, const Item& item, const Lookups* lookups,
                                   basq::TMap<String, String>& firstByAssocID) {
  if (!lookups || lookups->names.contains(name)) {
    m_itemMap.set(name, item);
    return;
  }
  String assocID;
  CTime modified, superseded;
  lookups->nameManager->parseDestName(name, assocID, modified, superseded);
  if (!lookups->assocIDs.contains(assocID)) return;
  String* first = firstByAssocID.find(assocID);
  if (first && *first < name) return;
  if (first && *first != name) m_itemMap.remove(*first);
  firstByAssocID.set(assocID, name);
  m_itemMap.set(name, item);
}

void CFileCopyFolderMetaInfo::store(basq::IOutStream* out) const {
  Json::Value items(Json::objectValue);
  for (const auto& [name, item] : m_itemMap) {
    Json::Value v(Json::objectValue);
    if (item.modifiedTime.isValid()) v["m"] = timeToText(item.modifiedTime).toUTF8();
    if (item.sourceSize != -1) v["s"] = Json::Int64(item.sourceSize);
    if (item.prevModifiedTime.isValid()) v["pm"] = timeToText(item.prevModifiedTime).toUTF8();
    if (item.prevSourceSize != -1) v["ps"] = Json::Int64(item.prevSourceSize);
    items[name.toUTF8()] = v;
  }
  Json::Value root(Json::objectValue);
  root["items"] = items;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  const std::string text = writer.write(root);
#pragma GCC diagnostic pop
  out->write(text.data(), static_cast<int64_t>(text.size()));
}

CFileCopyFolderMetaInfo::Item CFileCopyFolderMetaInfo::getItemFromOldRevAssocID(const String& oldRevAssocID,
                                                                               const CFileCopyNameManager& names) const {
  for (const auto& [name, item] : m_itemMap) {
    String assocID;
    CTime modified, superseded;
    names.parseDestName(name, assocID, modified, superseded);
    if (assocID == oldRevAssocID) return item;
  }
  return Item();
}

}  // namespace strx
