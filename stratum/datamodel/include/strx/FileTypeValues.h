/*
 * Holds five signed 64-bit numbers as one plain value that is copied, combined, compared, stored
 * and exported as a whole. A caller either sets a counter directly or lets add pick it from the
 * kind of an entry. The total is worked out at each call and not kept, so no setter has to update
 * it. There is no lock, so threads that share an object must take turns.
 */
#pragma once
// One counter per kind of file-system entry.

#include <cstdint>

#include "basq/Arithmetic.h"
#include "basq/Base.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/XMLElement.h"

namespace strx {

class CFileTypeValues : public basq::CBase {
 public:
  CFileTypeValues() = default;
  CFileTypeValues(const CFileTypeValues& o) = default;
  CFileTypeValues(CFileTypeValues&& o) = default;
  CFileTypeValues& operator=(const CFileTypeValues& o) = default;
  CFileTypeValues& operator=(CFileTypeValues&& o) = default;

  int64_t getFileValue() const { return m_file; }
  void setFileValue(int64_t v) { m_file = v; }
  int64_t getFolderValue() const { return m_folder; }
  void setFolderValue(int64_t v) { m_folder = v; }
  int64_t getSymLinkValue() const { return m_symLink; }
  void setSymLinkValue(int64_t v) { m_symLink = v; }
  int64_t getSpecialValue() const { return m_special; }
  void setSpecialValue(int64_t v) { m_special = v; }
  int64_t getUnknownValue() const { return m_unknown; }
  void setUnknownValue(int64_t v) { m_unknown = v; }

  // kind is a basq::IFileInfoBase::Type; values outside it count as unknown.
  void add(int kind, int64_t value);
  // Each step saturates, because plain signed overflow is undefined. With counters of mixed sign
  // the order then matters: a file counter at the maximum plus 1 folder stays at the maximum, and
  // -1 symbolic links then give the maximum less 1.
  int64_t getTotalValue() const {
    using basq::saturatingAdd;
    return saturatingAdd(saturatingAdd(saturatingAdd(saturatingAdd(m_file, m_folder), m_symLink), m_special),
                         m_unknown);
  }

  CFileTypeValues& operator+=(const CFileTypeValues& o);
  CFileTypeValues& operator-=(const CFileTypeValues& o);
  bool operator==(const CFileTypeValues& o) const;
  bool operator!=(const CFileTypeValues& o) const { return !(*this == o); }

  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;
  basq::P<basq::CXMLElement> toXMLElement(const basq::String& name) const;
  basq::CProps toAnalyticsValueMapElement(const basq::String& prefix) const;

 private:
  // Zero is a start value and not a lower limit, since the setters also take negative numbers.
  int64_t m_file = 0;
  int64_t m_folder = 0;
  int64_t m_symLink = 0;
  int64_t m_special = 0;
  int64_t m_unknown = 0;
};

}  // namespace strx
