#pragma once
// The text form of the API's JSON: what records and enums are read from and
// what crosses to the API program.

#include <string>

#include <nlohmann/json.hpp>

namespace Ziza {

// The whole text as one JSON value: exceptions on, comments refused.
nlohmann::json parseJsonText(const std::string& text);
// Compact (no blanks), keys in ascending byte order, non-ASCII as UTF-8;
// a text that is not valid UTF-8 throws the JSON library's type error 316.
std::string toJsonText(const nlohmann::json& value);

}  // namespace Ziza
