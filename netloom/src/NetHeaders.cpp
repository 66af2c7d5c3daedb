#include "netloom/NetHeaders.h"

#include "basq/Error.h"

namespace netloom {

using basq::String;

CNetHeaders::CIterator::CIterator(const List& list) : m_list(list), m_current(list.end()), m_next(list.begin()) {}

CNetHeaders::CIterator::CIterator(const CIterator& o)
    : basq::CBase(), m_list(o.m_list), m_current(o.m_current), m_next(o.m_next) {}

CNetHeaders::CIterator::CIterator(CIterator&& o) noexcept
    : basq::CBase(), m_list(o.m_list), m_current(o.m_current), m_next(o.m_next) {}

bool CNetHeaders::CIterator::next() {
  m_current = m_next;
  if (m_current == m_list.end()) return false;
  m_next = std::next(m_current);
  return true;
}

void CNetHeaders::CIterator::reset() {
  m_current = m_list.end();
  m_next = m_list.begin();
}

CNetHeaders& CNetHeaders::operator=(const CNetHeaders& o) {
  if (this != &o) m_entries = o.m_entries;
  return *this;
}

void CNetHeaders::add(const String& name, const String& value) { m_entries.emplace_back(name.trim(), value.trim()); }

bool CNetHeaders::hasHeader(const String& name) const {
  String wanted = name.Lower();
  for (const auto& e : m_entries)
    if (e.first.Lower() == wanted) return true;
  return false;
}

basq::P<CNetHeaders::CIterator> CNetHeaders::createIterator() const { return new CIterator(m_entries); }

void CNetHeaders::fillMap(basq::TMap<String, String>& map) const {
  for (const auto& e : m_entries) {
    String key = e.first;
    key.MakeLower();
    if (String* existing = map.find(key)) {
      *existing += ",";
      *existing += e.second;
    } else {
      map.set(key, e.second);
    }
  }
}

void CNetHeaders::splitEntry(const String& entry, String& name, String& value) {
  size_t colon = entry.find(u':');
  if (colon == String::npos) throw basq::CInvalidArgError("CNetHeaders::splitEntry", "entry contains no ':'");
  name = entry.left(colon).trim();
  if (name.isEmpty()) throw basq::CInvalidArgError("CNetHeaders::splitEntry", "name is empty");
  value = entry.mid(colon + 1).trim();
}

}  // namespace netloom
