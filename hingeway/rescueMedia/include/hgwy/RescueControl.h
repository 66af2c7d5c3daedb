#pragma once
// What the rescue control service sends and what a download keeps beside
// its file, read strictly: a value of the wrong type is a clear error
// (basq::CError, empty domain, code -1) that ends the run, never a crash
// and never a silent default. Missing values take their defaults.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "basq/String.h"

namespace hgwy {

// The "commands" member of a control response body (null when missing);
// a body that is no JSON is the error "Rescue control request did not
// return valid json data.".
Json::Value parseRescueControlResponse(const std::string& body);

// One element of "commands": its "command" name and "params" object.
class RescueControlCommand {
 public:
  // element must be an object; "command" a string, "params" an object or
  // null; "progressFactor" a number (default 0).
  explicit RescueControlCommand(const Json::Value& element);

  const basq::String& name() const { return m_name; }
  double progressFactor(double fallback) const;
  // A string parameter, empty when missing.
  basq::String text(const char* key) const;
  // An array of strings, empty when missing.
  std::vector<basq::String> texts(const char* key) const;
  // An array of 32-bit integers, empty when missing.
  std::set<int32_t> integers(const char* key) const;
  // An object of string values, null when missing.
  Json::Value stringMap(const char* key) const;

 private:
  [[noreturn]] void fail(const char* key, const char* expected) const;
  const Json::Value* find(const char* key) const;

  basq::String m_name;
  Json::Value m_params;
};

// A name a component may be stored and run under: one plain file name of
// the download folder. Refused: empty, ".", "..", names with "\", "/",
// ":" or control characters, and Windows device names (CON, NUL, COM1,
// with or without an extension).
bool isPlainComponentFileName(const basq::String& name);
// 64 hexadecimal digits, either case.
bool isSha256Hex(const basq::String& digest);

// The ".props" file beside a download.
struct DownloadProperties {
  basq::String etag;
  int64_t length = -1;
  basq::String url;
};
// Throws "Properties file is not valid json." for text that is no JSON
// object, and a CError for a member of the wrong type.
DownloadProperties parseDownloadProperties(const std::string& text);
// The JSON library's styled (indented) form.
std::string formatDownloadProperties(const DownloadProperties& properties);

}  // namespace hgwy
