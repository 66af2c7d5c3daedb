#include "netloom/HTTPContentRange.h"

#include "basq/Error.h"

namespace netloom {

using basq::String;

CHTTPContentRange::CHTTPContentRange(const String& unit, int64_t first, int64_t last, int64_t entireContentSize)
    : m_unit(unit), m_first(first), m_last(last), m_entireContentSize(entireContentSize) {}

basq::P<CHTTPContentRange> CHTTPContentRange::parse(const String& value) {
  String text = value.trim();
  auto fail = [&text]() -> basq::CError { return basq::CError("Invalid HTTP Content-Range header: " + text); };

  size_t blank = text.find(u' ');
  if (blank == String::npos) throw fail();
  size_t slash = text.find(u'/', blank + 1);
  if (slash == String::npos) throw fail();
  size_t dash = text.find(u'-', blank + 1);
  String firstText, lastText;
  if (dash == String::npos) {
    if (text.mid(blank + 1, slash - blank - 1) != "*") throw fail();
    firstText = "-1";
    lastText = "-1";
  } else {
    // A dash after the slash still splits here; the parser then refuses the
    // pieces.
    firstText = text.mid(blank + 1, dash - blank - 1);
    lastText = dash < slash ? text.mid(dash + 1, slash - dash - 1) : text.mid(dash + 1);
  }
  String unit = text.left(blank);
  String lengthText = text.mid(slash + 1);
  if (unit.isEmpty()) throw fail();
  unit.MakeLower();

  int64_t first, last, entire = -1;
  try {
    first = basq::parseInt64(firstText, false);
    last = basq::parseInt64(lastText, false);
    if (lengthText != "*") entire = basq::parseInt64(lengthText, false);
  } catch (const basq::CError&) {
    throw fail();
  }
  return new CHTTPContentRange(unit, first, last, entire);
}

}  // namespace netloom
