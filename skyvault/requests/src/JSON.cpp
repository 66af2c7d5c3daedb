/*
 * Turns received bytes, text or a request's body into JsonCpp values, and writes strings and
 * property maps back as JSON. The parseJSON overloads all end in parseBytes, which throws on
 * malformed input; the tryParseJSON ones run them through guarded, which turns a std::exception
 * into false.
 */
#include "skyvault/JSON.h"

#include <algorithm>
#include <exception>

#include "basq/Error.h"

// The reader and writer the services were always read and written with;
// JsonCpp marks them deprecated in favour of its builders.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace skyvault {

using basq::String;

namespace {

void parseBytes(const char* begin, const char* end, Json::Value& out) {
  Json::Reader reader;
  if (!reader.parse(begin, end, out, true)) throw basq::CError("Not valid JSON data.");
}

template <class F>
bool guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void parseJSON(const basq::TBuffer<unsigned char>& buffer, Json::Value& out) {
  const char* data = reinterpret_cast<const char*>(buffer.getData());
  parseBytes(data, data + buffer.getUsed(), out);
}

void parseJSON(const String& text, Json::Value& out) {
  const std::string utf8 = text.toUTF8();
  // The pointers refer into utf8, so it must live until the parse has ended.
  parseBytes(utf8.data(), utf8.data() + utf8.size(), out);
}

void parseJSON(const netloom::CNetRequest& request, Json::Value& out) {
  basq::PC<basq::TBuffer<unsigned char>> body = request.getDefaultReceiveBuffer();
  if (!body) throw basq::CError("Not valid JSON data.");
  parseJSON(*body, out);
}

bool tryParseJSON(const basq::TBuffer<unsigned char>& buffer, Json::Value& out) {
  return guarded([&] { parseJSON(buffer, out); });
}

bool tryParseJSON(const String& text, Json::Value& out) {
  return guarded([&] { parseJSON(text, out); });
}

bool tryParseJSON(const netloom::CNetRequest& request, Json::Value& out) {
  return guarded([&] { parseJSON(request, out); });
}

// JsonCpp gives a null value, as for a missing key, as empty text and a number as its digits, but
// throws for an array or an object.
String decodeJsonStringVal(const Json::Value& value) { return String::fromUTF8(value.asString()); }

std::string toJSONLiteral(const String& text) {
  Json::FastWriter writer;
  // FastWriter ends its output with a line feed, which has to go because the literal is put inside
  // larger JSON text.
  std::string written = writer.write(Json::Value(text.toUTF8()));
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  return written;
}

// Sorting by name keeps the text independent of the order of entries(). Values go out as strings:
// b=2 and a=1 give "a": "1", then "b": "2".
std::string encodeJSONMap(const basq::CProps& props) {
  std::vector<basq::CProps::Entry> entries = props.entries();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{ ";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    out += toJSONLiteral(entries[i].first) + ": " + toJSONLiteral(entries[i].second);
  }
  return out + " }";
}

}  // namespace skyvault
