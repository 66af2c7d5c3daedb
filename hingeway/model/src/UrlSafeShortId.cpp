#include "hgwy/UrlSafeShortId.h"

#include <string>

#include "basq/MTRand.h"
#include "basq/SafeGlobalSlot.h"

namespace hgwy {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

basq::String encodeBase64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < n + 1; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 63];
  }
  return basq::String::fromUTF8(out);
}

int valueOf(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string decodeBase64(const basq::String& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == u'=') --end;
  if (end % 4 == 1) throw basq::CParseError("Invalid URL-safe Base64 text (length): " + text);
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const int d = valueOf(text[i]);
    if (d < 0) throw basq::CParseError("Invalid URL-safe Base64 text: " + text);
    v = v << 6 | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

struct ShortenerHolder {
  basq::P<Base64IdShortener> shortener{new Base64IdShortener};
};
basq::TSafeGlobal<ShortenerHolder> g_shortener;

}  // namespace

basq::P<Base64IdShortener> Base64IdShortener::get() {
  return g_shortener.get().shortener;
}

basq::String Base64IdShortener::shortenId(const basq::String& longText) {
  if (longText.size() < kLongIdLength) return longText;
  basq::CMutexLock lock(m_mutex);
  if (auto it = m_longToShort.find(longText); it != m_longToShort.end()) return it->second;
  basq::String key;
  do {
    basq::CMutexLock random(basq::CMTRand::getGlobalInstanceMutex());
    key = basq::toHexString(basq::CMTRand::getGlobal().rand63()) + ".id";
  } while (m_shortToLong.count(key));
  m_shortToLong[key] = longText;
  m_longToShort[longText] = key;
  return key;
}

basq::String Base64IdShortener::expandId(const basq::String& id) {
  if (!id.endsWith(".id")) return id;
  basq::CMutexLock lock(m_mutex);
  auto it = m_shortToLong.find(id);
  if (it == m_shortToLong.end()) throw basq::CError("Invalid shortened ID: " + id);
  return it->second;
}

basq::String encodeUrlSafeShortId(const basq::String& text) {
  return Base64IdShortener::get()->shortenId(encodeBase64(text.toUTF8()));
}

basq::String decodeUrlSafeShortId(const basq::String& id) {
  return basq::String::fromUTF8(decodeBase64(Base64IdShortener::get()->expandId(id)));
}

}  // namespace hgwy
