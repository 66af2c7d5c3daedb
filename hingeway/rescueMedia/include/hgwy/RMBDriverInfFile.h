#pragma once
// One driver's INF file: its class, provider, date and version, with the
// %token% references resolved from its [Strings] section. Bad dates and
// version numbers are logged and read as empty or 0; nothing is thrown
// but the INI reader's own errors from load.

#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "basq/INIContent.h"

namespace RescueMediaBuilderLibrary {

struct DriverVersion {
  // Revision, build, minor, major, in this order.
  std::array<int32_t, 4> parts{0, 0, 0, 0};
  int32_t major() const { return parts[3]; }
  int32_t minor() const { return parts[2]; }
  int32_t build() const { return parts[1]; }
  int32_t revision() const { return parts[0]; }
  // By major, then minor, build, revision.
  auto key() const { return std::make_tuple(major(), minor(), build(), revision()); }
  bool operator<(const DriverVersion& o) const { return key() < o.key(); }
  bool operator==(const DriverVersion& o) const { return key() == o.key(); }
};

class DriverInfFile {
 public:
  void load(const basq::String& path);
  // "section/key", both matched in lower case; a key without "/" is looked
  // up in the section "".
  basq::String getInfValue(const basq::String& key, const basq::String& fallback) const;
  basq::String getExpandedInfValue(const basq::String& key, const basq::String& fallback) const;
  basq::String getDriverClass() const { return getExpandedInfValue("Version/Class", basq::String()); }
  basq::String getDriverProvider() const { return getExpandedInfValue("Version/Provider", basq::String()); }
  std::pair<basq::String, basq::String> splitDriverVer() const;
  basq::String getDriverVersionText() const { return splitDriverVer().second; }
  // YYYY-MM-DD, or empty.
  basq::String getDriverDate() const;
  DriverVersion getDriverVersion() const;

 private:
  basq::P<basq::CINIContent> m_ini;
};

// first, then ", " and each text of [begin, end).
basq::String joinWithCommas(const basq::String& first, std::set<basq::String>::const_iterator begin,
                            std::set<basq::String>::const_iterator end);

}  // namespace RescueMediaBuilderLibrary
