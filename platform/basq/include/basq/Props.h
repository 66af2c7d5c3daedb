#pragma once
// CProps: text properties of errors and messages. Keys keep the order in
// which they were first set, since error texts and stored forms list them
// in that order.

#include <utility>
#include <vector>

#include "basq/String.h"

namespace basq {

class CProps {
 public:
  using Entry = std::pair<String, String>;

  CProps() = default;
  CProps(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }

  // Setting an existing key changes its value in place.
  CProps& set(const String& key, const String& value);
  // The value, or empty text when the key is absent.
  String get(const String& key) const;
  String get(const String& key, const String& fallback) const;
  bool has(const String& key) const { return find(key) != nullptr; }
  const String* find(const String& key) const;
  bool remove(const String& key);
  void clear() { m_entries.clear(); }
  // Adds every entry of other, overriding keys already present.
  CProps& merge(const CProps& other);

  size_t size() const { return m_entries.size(); }
  bool isEmpty() const { return m_entries.empty(); }
  const std::vector<Entry>& entries() const { return m_entries; }
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

  bool operator==(const CProps& o) const { return m_entries == o.m_entries; }
  // "key1=value1, key2=value2" for logs.
  String toString() const;

 private:
  std::vector<Entry> m_entries;
};

}  // namespace basq
