#include "netloom/HTTPServerHeader.h"

namespace netloom {

using basq::String;

CHTTPServerHeader::CHTTPServerHeader(const String& value) : m_value(value) {
  size_t pos = 0;
  while (pos < value.length()) {
    size_t end = value.find(u' ', pos);
    if (end == String::npos) end = value.length();
    String token = value.mid(pos, end - pos);
    if (!token.isEmpty()) {
      size_t slash = token.find(u'/');
      if (slash == String::npos) m_components.set(token, String());
      else m_components.set(token.left(slash), token.mid(slash + 1));
    }
    pos = end + 1;
  }
}

String CHTTPServerHeader::getComponentVersion(const String& name) const {
  const String* v = m_components.find(name);
  return v ? *v : String();
}

}  // namespace netloom
