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
  CProps& addAll(const CProps& other) { return merge(other); }
  // The same as set; reads well where properties are built up in order.
  CProps& add(const String& key, const String& value) { return set(key, value); }
  // Sets the key only when the condition holds.
  CProps& addCond(const String& key, const String& value, bool condition) {
    return condition ? set(key, value) : *this;
  }

  size_t size() const { return m_entries.size(); }
  bool isEmpty() const { return m_entries.empty(); }
  const std::vector<Entry>& entries() const { return m_entries; }
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

  bool operator==(const CProps& o) const { return m_entries == o.m_entries; }
  // The text form "key1=value1&key2=value2", in entry order, with "%", "&"
  // and "=" inside keys and values written as %25, %26 and %3D. It is
  // readable in logs and fromString gives the same properties back.
  String toString() const;
  // Reads the text form; throws CParseError for an entry without "=" or an
  // escape other than the three above. The empty text gives no entries.
  static CProps fromString(const String& text);

 private:
  std::vector<Entry> m_entries;
};

}  // namespace basq
