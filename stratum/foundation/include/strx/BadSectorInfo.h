#pragma once
// The bad sectors found on a volume, counted three ways.

#include <cstdint>

#include "basq/Base.h"

namespace strx {

class CBadSectorInfo : public basq::CBase {
 public:
  CBadSectorInfo() = default;
  CBadSectorInfo(int64_t known, int64_t unknown, int64_t undetermined)
      : m_known(known), m_unknown(unknown), m_undetermined(undetermined) {}
  CBadSectorInfo(const CBadSectorInfo& o) = default;
  CBadSectorInfo& operator=(const CBadSectorInfo& o) = default;

  int64_t getKnownCount() const { return m_known; }
  int64_t getUnknownCount() const { return m_unknown; }
  int64_t getUndeterminedCount() const { return m_undetermined; }
  void setKnownCount(int64_t v) { m_known = v; }
  void setUnknownCount(int64_t v) { m_unknown = v; }
  void setUndeterminedCount(int64_t v) { m_undetermined = v; }

 private:
  int64_t m_known = 0;
  int64_t m_unknown = 0;
  int64_t m_undetermined = 0;
};

}  // namespace strx
