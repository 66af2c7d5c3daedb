#pragma once
// Ids that stand in a URL path of the API for any text (a device path, a
// backup path, a folder): the text's UTF-8 bytes in URL-safe Base64 ("-"
// and "_", no padding). An id of 250 characters or more is replaced by a
// random hexadecimal key ending in ".id", which only the process that made
// it can expand; equal texts get the same key there.

#include <map>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"

namespace hgwy {

class Base64IdShortener : public basq::CBase {
 public:
  // An encoded id this long or longer is shortened: a path segment must stay below 255 characters.
  static constexpr size_t kLongIdLength = 250;
  // The process-wide shortener; its maps only grow.
  static basq::P<Base64IdShortener> get();

  // The text itself when shorter than kLongIdLength, else its key.
  basq::String shortenId(const basq::String& longText);
  // The long text of a key ending in ".id" (a CError "Invalid shortened ID: "
  // for an unknown one); any other id unchanged.
  basq::String expandId(const basq::String& id);

 private:
  basq::CMutex m_mutex;
  std::map<basq::String, basq::String> m_shortToLong GUARDED_BY(m_mutex);
  std::map<basq::String, basq::String> m_longToShort GUARDED_BY(m_mutex);
};

basq::String encodeUrlSafeShortId(const basq::String& text);
// Malformed Base64 is a basq::CParseError.
basq::String decodeUrlSafeShortId(const basq::String& id);

}  // namespace hgwy
