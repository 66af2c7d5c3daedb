#pragma once
// A rule of a plan's selection: a file set with an include-or-exclude flag
// and up to two identifiers by which engine-made rules are found again.

#include "basq/Base.h"
#include "basq/String.h"
#include "strx/FileSet.h"

namespace strx {

class CRule : public basq::CBase {
 public:
  // A reference is added to a non-null file set.
  CRule(CFileSet* fileSet, bool including, const basq::String& id1 = basq::String(),
        const basq::String& id2 = basq::String())
      : m_id1(id1), m_id2(id2), m_fileSet(fileSet), m_including(including) {}
  // Copies share the file set with their source.
  CRule(const CRule&) = default;
  CRule& operator=(const CRule&) = default;
  ~CRule() override = default;

  basq::P<CRule> clone() const { return basq::makeP<CRule>(*this); }

  basq::String getID1() const { return m_id1; }
  void setID1(const basq::String& id) { m_id1 = id; }
  basq::String getID2() const { return m_id2; }
  void setID2(const basq::String& id) { m_id2 = id; }
  basq::P<CFileSet> getFileSet() { return m_fileSet; }
  basq::PC<CFileSet> getFileSet() const { return m_fileSet; }
  bool isIncluding() const { return m_including; }

  // The first ID, or a non-empty second ID, equals id.
  bool hasID(const basq::String& id) const { return id == m_id1 || (!m_id2.empty() && id == m_id2); }
  bool hasAnyID(const basq::String& id1, const basq::String& id2) const {
    return hasID(id1) || (!id2.empty() && hasID(id2));
  }
  // Which ID begins with prefix lands in matchedID (may be null); empty when none.
  bool idStartsWith(const basq::String& prefix, basq::String* matchedID) const;

  // Rules match by any shared ID, the flag and equal file sets; both rules
  // must carry a file set.
  bool operator==(const CRule& o) const {
    return o.hasAnyID(m_id1, m_id2) && m_including == o.m_including && *m_fileSet == *o.m_fileSet;
  }
  bool operator!=(const CRule& o) const { return !(*this == o); }

 private:
  basq::String m_id1;
  basq::String m_id2;
  basq::P<CFileSet> m_fileSet;
  bool m_including;
};

inline bool CRule::idStartsWith(const basq::String& prefix, basq::String* matchedID) const {
  const basq::String* found = nullptr;
  if (m_id1.startsWith(prefix))
    found = &m_id1;
  else if (!m_id2.empty() && m_id2.startsWith(prefix))
    found = &m_id2;
  if (matchedID) *matchedID = found ? *found : basq::String();
  return found != nullptr;
}

}  // namespace strx
