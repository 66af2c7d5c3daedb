#pragma once
// JSON of the cloud services and the OAuth proxy: answer bodies parsed
// into JsonCpp values, string members read as text, literals and flat
// objects written for request bodies. Texts cross as UTF-8.

#include <json/json.h>

#include <string>

#include "basq/Buffer.h"
#include "basq/Props.h"
#include "basq/String.h"
#include "netloom/NetRequest.h"

namespace skyvault {

// Throw CError "Not valid JSON data." for text JsonCpp refuses.
void parseJSON(const basq::TBuffer<unsigned char>& buffer, Json::Value& out);
void parseJSON(const basq::String& text, Json::Value& out);
// The request's default receive buffer: the answer body.
void parseJSON(const netloom::CNetRequest& request, Json::Value& out);

// As parseJSON, false instead of any error.
bool tryParseJSON(const basq::TBuffer<unsigned char>& buffer, Json::Value& out);
bool tryParseJSON(const basq::String& text, Json::Value& out);
bool tryParseJSON(const netloom::CNetRequest& request, Json::Value& out);

// A string as itself, a number or boolean as its text, null (a missing
// member) as empty text; an array or object lets JsonCpp's error through.
basq::String decodeJsonStringVal(const Json::Value& value);

// One JSON string literal, quotes and escapes included.
std::string toJSONLiteral(const basq::String& text);
// "{ " members as string literals joined by ",\n" " }", in key order.
std::string encodeJSONMap(const basq::CProps& props);

}  // namespace skyvault
