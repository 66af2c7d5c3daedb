#pragma once
// CNetHeaders: an ordered list of HTTP header fields. Names keep the case in
// which they were added; a name may occur several times and nothing is
// merged. No lock: use from one thread at a time.

#include <list>
#include <utility>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"

namespace netloom {

class CNetHeaders : public basq::CBase {
 public:
  using Entry = std::pair<basq::String, basq::String>;
  using List = std::list<Entry>;

  // Walks a list without keeping it alive; the list must outlive it and
  // stay unchanged meanwhile. A new or reset iterator stands before the
  // first entry.
  class CIterator : public basq::CBase {
   public:
    explicit CIterator(const List& list);
    CIterator(const CIterator& o);
    CIterator(CIterator&& o) noexcept;

    bool next();
    void reset();
    // Valid only after next() answered true.
    const basq::String& getName() const { return m_current->first; }
    const basq::String& getValue() const { return m_current->second; }

   private:
    const List& m_list;
    List::const_iterator m_current;
    List::const_iterator m_next;
  };

  CNetHeaders() = default;
  CNetHeaders(const CNetHeaders&) = delete;
  CNetHeaders& operator=(const CNetHeaders& o);

  // Appends the name and value, each trimmed.
  void add(const basq::String& name, const basq::String& value);
  void clear() { m_entries.clear(); }
  // Compares names in lower case; the given name is not trimmed.
  bool hasHeader(const basq::String& name) const;
  const List& getList() const { return m_entries; }
  basq::P<CIterator> createIterator() const;
  // Adds every entry under its lower-case name; a name already in the map
  // gets "," and the value appended. The map is not emptied first.
  void fillMap(basq::TMap<basq::String, basq::String>& map) const;
  // Splits a raw "Name: value" line at its first colon; both parts trimmed.
  // Throws basq::CInvalidArgError without a colon or with an empty name.
  static void splitEntry(const basq::String& entry, basq::String& name, basq::String& value);

 private:
  List m_entries;
};

}  // namespace netloom
