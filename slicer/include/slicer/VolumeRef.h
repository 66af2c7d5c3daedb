#pragma once
// Names a volume of the machine by its Windows volume name
// ("\\?\Volume{...}\"); the empty reference names none.

#include "basq/String.h"

namespace slicer {

class CVolumeRef {
 public:
  CVolumeRef() = default;
  explicit CVolumeRef(const basq::String& volumeName) : m_name(volumeName) {}

  bool isValid() const { return !m_name.isEmpty(); }
  const basq::String& getVolumeName() const { return m_name; }
  basq::String toString() const { return m_name; }
  bool operator==(const CVolumeRef& o) const { return m_name.equalsNoCase(o.m_name); }

 private:
  basq::String m_name;
};

}  // namespace slicer
