// What the cloud engine reads from JSON answers: the body parsed as a
// service's or the OAuth proxy's answer (a token answer read as tokens and
// lifetime, a year at most), every member read as text, every string written back as a
// literal that must parse to the same text, and every string put through
// the listing's name check.

#include <cstdlib>
#include <cstring>
#include <string>

#include "../FuzzSupport.h"
#include "skyvault/JSON.h"
#include "skyvault/OAuthClient.h"
#include "skyvault/SimpleFileInfo.h"

namespace {

void walk(const Json::Value& v, int depth) {
  if (depth > 64) return;
  if (v.isString()) {
    const basq::String text = skyvault::decodeJsonStringVal(v);
    Json::Value back;
    skyvault::parseJSON(basq::String::fromUTF8(skyvault::toJSONLiteral(text)), back);
    if (skyvault::decodeJsonStringVal(back) != text) std::abort();
    basq::P<skyvault::CSimpleFolderContentsIterator> it = new skyvault::CSimpleFolderContentsIterator();
    it->addItem(text, nullptr);
    it->allItemsAdded();
    if (it->nextItem() && !skyvault::CSimpleFolderContentsIterator::isSafeItemName(it->getItemName())) std::abort();
    return;
  }
  if (v.isObject()) {
    basq::CProps props;
    for (const std::string& name : v.getMemberNames()) {
      strxfuzz::tolerate([&] { props.set(basq::String::fromUTF8(name), skyvault::decodeJsonStringVal(v[name])); });
      walk(v[name], depth + 1);
    }
    Json::Value back;
    skyvault::parseJSON(basq::String::fromUTF8(skyvault::encodeJSONMap(props)), back);
    return;
  }
  if (v.isArray())
    for (const Json::Value& e : v) walk(e, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  if (size) std::memcpy(body->getData(), data, size);
  Json::Value value;
  if (!skyvault::tryParseJSON(*body, value)) return 0;
  strxfuzz::tolerate([&] { walk(value, 0); });
  if (value.isObject())
    strxfuzz::tolerate([&] {
      basq::P<skyvault::COAuthResult> r = skyvault::COAuthClient::resultFromTokenAnswer(value);
      if (r->getAccessToken().isEmpty()) std::abort();
      // Whatever the lifetime says, a token is valid a year at most.
      const basq::CTime until = r->getAccessTokenValidUntil();
      const basq::CTime bound = basq::CTime::now() + basq::CTimeSpan::fromMicros(int64_t(366) * 24 * 3600 * 1000000);
      if (until.isValid() && until.toMicros() > bound.toMicros()) std::abort();
    });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const char* seeds[][2] = {
      {"ours-record", "{ \"recordID\": \"r1\", \"secret\": \"s\\u00e4\" }"},
      {"ours-token", "{\"access_token\":\"a\",\"token_type\":\"bearer\",\"expires_in\":3600,\"refresh_token\":\"r\"}"},
      {"ours-token-huge", "{\"access_token\":\"a\",\"expires_in\":9.3e12}"},
      {"ours-token-1e308", "{\"access_token\":\"a\",\"expires_in\":\"1e308\"}"},
      {"ours-token-38-digits", "{\"access_token\":\"a\",\"expires_in\":12345678901234567890123456789012345678}"},
      {"ours-token-infinite", "{\"access_token\":\"a\",\"expires_in\":\"1e999\"}"},
      {"ours-error", "{\"error\":\"invalid_grant\",\"error_description\":\"expired /* x */\"}"},
      {"ours-listing", "{\"entries\":[{\"name\":\"..\"},{\"name\":\"a/b\"},{\"name\":\"ok \\ud83d\\ude00\"}],\"n\":[1,2.5,true,null]}"},
  };
  for (const auto& s : seeds) put(s[0], s[1], std::strlen(s[1]));
}
