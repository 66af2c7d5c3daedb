#pragma once
// CHTTPContentRange: the fields of a Content-Range header value,
// "unit first-last/length" or "unit */length", where the length may be "*".

#include <cstdint>

#include "basq/Base.h"
#include "basq/String.h"

namespace netloom {

class CHTTPContentRange : public basq::CBase {
 public:
  // Stored as given; no relation between the numbers is checked.
  CHTTPContentRange(const basq::String& unit, int64_t first, int64_t last, int64_t entireContentSize);
  CHTTPContentRange(const CHTTPContentRange& o) = default;
  CHTTPContentRange(CHTTPContentRange&& o) = default;
  CHTTPContentRange& operator=(const CHTTPContentRange& o) = default;
  CHTTPContentRange& operator=(CHTTPContentRange&& o) = default;

  // Never null; throws basq::CError "Invalid HTTP Content-Range header: "
  // followed by the trimmed value for any malformed value. The unit comes
  // back in lower case; "*" gives -1.
  static basq::P<CHTTPContentRange> parse(const basq::String& value);

  basq::String getUnit() const { return m_unit; }
  int64_t getFirst() const { return m_first; }
  // Inclusive.
  int64_t getLast() const { return m_last; }
  int64_t getEntireContentSize() const { return m_entireContentSize; }

 private:
  basq::String m_unit;
  int64_t m_first;
  int64_t m_last;
  int64_t m_entireContentSize;
};

}  // namespace netloom
