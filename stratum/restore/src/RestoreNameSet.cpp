/*
 * Keeps names as one run of UTF-16 text plus a start and a length for each, instead of one string
 * object per name. Adding marks the set unsorted, and the first lookup after that sorts the spans,
 * never the text.
 */
#include "strx/RestoreNameSet.h"

#include <algorithm>
#include <limits>

#include "basq/Error.h"

namespace strx {

void CRestoreNameSet::add(const basq::String& name) {
  const std::u16string& text = name.u16();
  // Starts and lengths are stored in 32 bits; a longer text would be cut by the casts below.
  if (m_chars.size() + text.size() > std::numeric_limits<uint32_t>::max())
    throw basq::CError("A folder of the storage names more items than a restore can hold.");
  m_spans.push_back(Span{static_cast<uint32_t>(m_chars.size()), static_cast<uint32_t>(text.size())});
  m_chars += text;
  m_sorted = false;
}

// Reorders the spans although it is const, so lookups on an unsorted set must not run in parallel;
// compact() sorts beforehand.
void CRestoreNameSet::sort() const {
  std::sort(m_spans.begin(), m_spans.end(), [this](const Span& a, const Span& b) { return viewOf(a) < viewOf(b); });
  m_sorted = true;
}

void CRestoreNameSet::compact() {
  if (!m_sorted) sort();
  m_spans.shrink_to_fit();
  m_chars.shrink_to_fit();
}

bool CRestoreNameSet::contains(const basq::String& name) const {
  if (!m_sorted) sort();
  const std::u16string_view wanted(name.u16());
  auto it = std::lower_bound(m_spans.begin(), m_spans.end(), wanted,
                             [this](const Span& span, std::u16string_view w) { return viewOf(span) < w; });
  // lower_bound gives the first name not less than the wanted one, which may be a different name.
  return it != m_spans.end() && viewOf(*it) == wanted;
}

void CRestoreNameSet::clear() {
  m_chars.clear();
  m_chars.shrink_to_fit();
  m_spans.clear();
  m_spans.shrink_to_fit();
  m_sorted = true;
}

}  // namespace strx
