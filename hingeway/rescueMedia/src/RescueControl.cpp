#include "hgwy/RescueControl.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "basq/Error.h"

namespace hgwy {
namespace {

bool parseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

basq::String utf8(const Json::Value& v) { return basq::String::fromUTF8(v.asString()); }

bool isInt32(const Json::Value& v) {
  if (v.isInt()) return true;
  // 3010.0 is a number the service may well write for an integer.
  if (!v.isDouble()) return false;
  const double d = v.asDouble();
  return std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int32_t>::min() &&
         d <= std::numeric_limits<int32_t>::max();
}

}  // namespace

Json::Value parseRescueControlResponse(const std::string& body) {
  Json::Value root;
  if (!parseJson(body, root)) throw basq::CError("Rescue control request did not return valid json data.");
  if (!root.isObject()) return Json::Value();
  return root.get("commands", Json::Value());
}

RescueControlCommand::RescueControlCommand(const Json::Value& element) {
  if (!element.isObject()) throw basq::CError("Invalid rescue control command: not a JSON object");
  const Json::Value& name = element["command"];
  if (!name.isNull() && !name.isString()) throw basq::CError("Invalid rescue control command: \"command\" is not a string");
  m_name = name.isNull() ? basq::String() : utf8(name);
  m_params = element["params"];
  if (!m_params.isNull() && !m_params.isObject())
    throw basq::CError("Invalid rescue control command \"" + m_name + "\": \"params\" is not an object");
}

void RescueControlCommand::fail(const char* key, const char* expected) const {
  throw basq::CError("Invalid parameter \"" + basq::String::fromUTF8(key) + "\" of rescue control command \"" + m_name +
                     "\": " + basq::String::fromUTF8(expected) + " expected");
}

const Json::Value* RescueControlCommand::find(const char* key) const {
  if (!m_params.isObject()) return nullptr;
  const Json::Value* v = m_params.find(key, key + std::char_traits<char>::length(key));
  return v && !v->isNull() ? v : nullptr;
}

double RescueControlCommand::progressFactor(double fallback) const {
  const Json::Value* v = find("progressFactor");
  if (!v) return fallback;
  if (!v->isNumeric() || v->isBool() || !std::isfinite(v->asDouble())) fail("progressFactor", "a number");
  return v->asDouble();
}

basq::String RescueControlCommand::text(const char* key) const {
  const Json::Value* v = find(key);
  if (!v) return basq::String();
  if (!v->isString()) fail(key, "a string");
  return utf8(*v);
}

std::vector<basq::String> RescueControlCommand::texts(const char* key) const {
  std::vector<basq::String> out;
  const Json::Value* v = find(key);
  if (!v) return out;
  if (!v->isArray()) fail(key, "an array of strings");
  for (const Json::Value& e : *v) {
    if (!e.isString()) fail(key, "an array of strings");
    out.push_back(utf8(e));
  }
  return out;
}

std::set<int32_t> RescueControlCommand::integers(const char* key) const {
  std::set<int32_t> out;
  const Json::Value* v = find(key);
  if (!v) return out;
  if (!v->isArray()) fail(key, "an array of integers");
  for (const Json::Value& e : *v) {
    if (!isInt32(e)) fail(key, "an array of 32-bit integers");
    out.insert(static_cast<int32_t>(e.asDouble()));
  }
  return out;
}

Json::Value RescueControlCommand::stringMap(const char* key) const {
  const Json::Value* v = find(key);
  if (!v) return Json::Value();
  if (!v->isObject()) fail(key, "an object");
  for (const std::string& name : v->getMemberNames())
    if (!(*v)[name].isString()) fail(key, "an object of strings");
  return *v;
}

bool isPlainComponentFileName(const basq::String& name) {
  if (name.isEmpty() || name == "." || name == "..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'"' ||
        c == u'|' || c == u'?' || c == u'*')
      return false;
  // Windows drops trailing dots and blanks: "x.exe." is another name for x.exe.
  if (name.last() == u'.' || name.last() == u' ') return false;
  basq::String base = name;
  if (auto dot = name.find(u'.'); dot != basq::String::npos) base = name.substr(0, dot);
  while (!base.isEmpty() && base.last() == u' ') base = base.substr(0, base.size() - 1);
  const std::string upper = base.toUpper().toUTF8();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return false;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' && upper[3] <= '9')
    return false;
  return true;
}

bool isSha256Hex(const basq::String& digest) {
  if (digest.size() != 64) return false;
  for (char16_t c : digest)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  return true;
}

DownloadProperties parseDownloadProperties(const std::string& text) {
  Json::Value root;
  if (!parseJson(text, root) || !root.isObject()) throw basq::CError("Properties file is not valid json.");
  DownloadProperties p;
  const Json::Value& etag = root["etag"];
  const Json::Value& url = root["url"];
  const Json::Value& length = root["length"];
  if (!etag.isNull() && !etag.isString()) throw basq::CError("Properties file: \"etag\" is not a string.");
  if (!url.isNull() && !url.isString()) throw basq::CError("Properties file: \"url\" is not a string.");
  if (!length.isNull() && !length.isInt64()) throw basq::CError("Properties file: \"length\" is not an integer.");
  if (etag.isString()) p.etag = utf8(etag);
  if (url.isString()) p.url = utf8(url);
  if (length.isInt64()) p.length = length.asInt64();
  return p;
}

std::string formatDownloadProperties(const DownloadProperties& properties) {
  Json::Value root(Json::objectValue);
  root["etag"] = properties.etag.toUTF8();
  root["length"] = Json::Int64(properties.length);
  root["url"] = properties.url.toUTF8();
  return Json::StyledWriter().write(root);
}

}  // namespace hgwy
