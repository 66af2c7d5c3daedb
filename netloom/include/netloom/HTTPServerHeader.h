#pragma once
// CHTTPServerHeader: a Server header value split at blanks into product
// components "name/version" (a token without "/" is a name with no
// version). Names are case-sensitive; the last occurrence of a name wins.

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"

namespace netloom {

class CHTTPServerHeader : public basq::CBase {
 public:
  // Accepts any text.
  explicit CHTTPServerHeader(const basq::String& value);
  CHTTPServerHeader(const CHTTPServerHeader& o) = default;
  CHTTPServerHeader(CHTTPServerHeader&& o) = default;
  CHTTPServerHeader& operator=(const CHTTPServerHeader& o) = default;
  CHTTPServerHeader& operator=(CHTTPServerHeader&& o) = default;

  bool hasComponent(const basq::String& name) const { return m_components.contains(name); }
  // Empty when the name is absent or has no version.
  basq::String getComponentVersion(const basq::String& name) const;
  const basq::TMap<basq::String, basq::String>& getComponentVersionMap() const { return m_components; }

 private:
  basq::String m_value;
  basq::TMap<basq::String, basq::String> m_components;
};

}  // namespace netloom
