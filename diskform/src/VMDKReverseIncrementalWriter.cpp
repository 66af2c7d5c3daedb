/*
 * Copy construction and assignment of the writer, which carry over the same members and so must be
 * extended together. The constructor also passes the source to the basq::CBase part, while
 * assignment leaves the target's base part as it is.
 */
#include "diskform/VMDKReverseIncrementalWriter.h"

namespace diskform {

CVMDKReverseIncrementalWriter::CVMDKReverseIncrementalWriter(const CVMDKReverseIncrementalWriter& o)
    : basq::CBase(o),
      m_firstPath(o.m_firstPath),
      m_secondPath(o.m_secondPath),
      m_object(o.m_object),
      m_postponedGrains(o.m_postponedGrains),
      m_lastValue(o.m_lastValue) {}

CVMDKReverseIncrementalWriter& CVMDKReverseIncrementalWriter::operator=(const CVMDKReverseIncrementalWriter& o) {
  if (this == &o) return *this;
  m_firstPath = o.m_firstPath;
  m_secondPath = o.m_secondPath;
  m_object = o.m_object;
  m_postponedGrains = o.m_postponedGrains;  // element by element: existing ones are overwritten in place
  m_lastValue = o.m_lastValue;
  return *this;
}

}  // namespace diskform
