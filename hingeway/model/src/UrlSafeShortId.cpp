/*
 * Turns text into an id that fits in a URL, and back again. Text goes through UTF-8 and URL-safe
 * base64, and a long result is swapped for a random key ending in ".id". The pairs live in one
 * shared shortener, so a short id expands only through the shortener that made it.
 */
#include "hgwy/UrlSafeShortId.h"

#include <string>

#include "basq/Base64.h"
#include "basq/MTRand.h"
#include "basq/SafeGlobalSlot.h"

namespace hgwy {
namespace {

// RFC 4648's URL-safe alphabet, without padding.
const basq::CBase64Codec& urlSafeBase64() {
  static const basq::CBase64Codec codec(u'-', u'_', u' ');
  return codec;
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
    // The shared generator has its own mutex, taken while m_mutex is held; other code must not
    // take the two in reverse order.
    basq::CMutexLock random(basq::CMTRand::getGlobalInstanceMutex());
    key = basq::toHexString(basq::CMTRand::getGlobal().rand63()) + ".id";
  } while (m_shortToLong.count(key));
  m_shortToLong[key] = longText;
  m_longToShort[longText] = key;
  return key;
}

basq::String Base64IdShortener::expandId(const basq::String& id) {
  // Base64 output has no dot, so this suffix marks shortened ids.
  if (!id.endsWith(".id")) return id;
  basq::CMutexLock lock(m_mutex);
  auto it = m_shortToLong.find(id);
  if (it == m_shortToLong.end()) throw basq::CError("Invalid shortened ID: " + id);
  return it->second;
}

basq::String encodeUrlSafeShortId(const basq::String& text) {
  return Base64IdShortener::get()->shortenId(urlSafeBase64().encode(text.toUTF8()));
}

basq::String decodeUrlSafeShortId(const basq::String& id) {
  return basq::String::fromUTF8(urlSafeBase64().decode(Base64IdShortener::get()->expandId(id)));
}

}  // namespace hgwy
