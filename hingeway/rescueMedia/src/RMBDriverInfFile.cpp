#include "hgwy/RMBDriverInfFile.h"

#include <cstdio>
#include <string>
#include <tuple>

#include "hgwy/RMBBatchRunner.h"

namespace RescueMediaBuilderLibrary {

void DriverInfFile::load(const basq::String& path) { m_ini = basq::CINIContent::parseFile(path, true); }

basq::String DriverInfFile::getInfValue(const basq::String& key, const basq::String& fallback) const {
  if (!m_ini) return fallback;
  const size_t slash = key.find(u'/');
  const basq::String section = slash == basq::String::npos ? basq::String() : key.left(slash).toLower();
  const basq::String name = slash == basq::String::npos ? key.toLower() : key.substr(slash + 1).toLower();
  if (!m_ini->hasKey(section, name)) return fallback;
  return m_ini->getValue(section, name);
}

basq::String DriverInfFile::getExpandedInfValue(const basq::String& key, const basq::String& fallback) const {
  basq::String v = getInfValue(key, fallback);
  size_t p = 0;
  while (!v.isEmpty() && p < v.size()) {
    const size_t first = v.find(u'%', p);
    if (first == basq::String::npos) break;
    const size_t second = v.find(u'%', first + 1);
    if (second == basq::String::npos) break;
    const basq::String token = v.substr(first + 1, second - first - 1);
    const basq::String r = getInfValue("strings/" + token, "%" + token + "%");
    v = v.left(first) + r + v.substr(second + 1);
    p = first + r.size();
  }
  return v;
}

std::pair<basq::String, basq::String> DriverInfFile::splitDriverVer() const {
  const basq::String v = getExpandedInfValue("Version/DriverVer", basq::String());
  const size_t comma = v.find(u',');
  if (comma == basq::String::npos) return {basq::String(), v};
  return {v.left(comma).trim(), v.substr(comma + 1).trim()};
}

basq::String DriverInfFile::getDriverDate() const {
  const basq::String d = splitDriverVer().first;
  if (d.isEmpty()) return basq::String();
  // month/day/year, as written in DriverVer.
  std::vector<basq::String> parts = d.split(u'/');
  int month = 0, day = 0, year = 0;
  bool ok = parts.size() == 3;
  if (ok) {
    month = basq::parseInt(parts[0], true);
    day = basq::parseInt(parts[1], true);
    year = basq::parseInt(parts[2], true);
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    ok = year >= 1000 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= (month == 2 && !leap ? 28 : days[month - 1]) && parts[2].size() == 4;
  }
  if (!ok) {
    logErrorText("Error parsing driver date: " + d);
    return basq::String();
  }
  char buf[40];  // room for any int the compiler cannot bound
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return basq::String(buf);
}

DriverVersion DriverInfFile::getDriverVersion() const {
  const basq::String v = getDriverVersionText();
  DriverVersion version;
  if (v.isEmpty()) return version;
  std::vector<basq::String> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    const size_t dot = v.find(u'.', start);
    if (dot == basq::String::npos) break;
    parts.push_back(v.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(v.substr(start));
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    try {
      // A number at the start of the part counts ("4.5" gives 4), as the
      // standard parser reads it.
      version.parts[3 - i] = static_cast<int32_t>(std::stoll(parts[i].toUTF8()));
    } catch (const std::exception&) {
      logErrorText("Error parsing driver version: " + v);
    }
  }
  return version;
}

basq::String joinWithCommas(const basq::String& first, std::set<basq::String>::const_iterator begin,
                            std::set<basq::String>::const_iterator end) {
  basq::String out = first;
  for (auto it = begin; it != end; ++it) out += ", " + *it;
  return out;
}

}  // namespace RescueMediaBuilderLibrary
