#pragma once
// A set of names in one buffer: a restore keeps the names of every folder
// it walked, for the checks of folders it reaches later, and a node and an
// allocation per name would cost more than the names themselves. Names are
// added, then looked up; the first lookup after an add sorts them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basq/String.h"

namespace strx {

class CRestoreNameSet {
 public:
  void add(const basq::String& name);
  bool contains(const basq::String& name) const;
  bool isEmpty() const { return m_spans.empty(); }
  // Sorts the names and lets go of spare room: for a set added to no more.
  void compact();
  void clear();

 private:
  struct Span {
    uint32_t start;
    uint32_t length;
  };
  std::u16string_view viewOf(const Span& span) const { return {m_chars.data() + span.start, span.length}; }
  void sort() const;

  std::u16string m_chars;
  mutable std::vector<Span> m_spans;
  mutable bool m_sorted = true;
};

}  // namespace strx
