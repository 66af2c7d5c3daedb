#include "basq/Props.h"

namespace basq {

CProps& CProps::set(const String& key, const String& value) {
  for (auto& e : m_entries) {
    if (e.first == key) {
      e.second = value;
      return *this;
    }
  }
  m_entries.emplace_back(key, value);
  return *this;
}

const String* CProps::find(const String& key) const {
  for (const auto& e : m_entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

String CProps::get(const String& key) const {
  const String* v = find(key);
  return v ? *v : String();
}

String CProps::get(const String& key, const String& fallback) const {
  const String* v = find(key);
  return v ? *v : fallback;
}

bool CProps::remove(const String& key) {
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->first == key) {
      m_entries.erase(it);
      return true;
    }
  }
  return false;
}

CProps& CProps::merge(const CProps& other) {
  for (const auto& e : other.m_entries) set(e.first, e.second);
  return *this;
}

String CProps::toString() const {
  String out;
  for (const auto& e : m_entries) {
    if (!out.isEmpty()) out += ", ";
    out += e.first + "=" + e.second;
  }
  return out;
}

}  // namespace basq
