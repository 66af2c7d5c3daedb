#include "strx/ImageBackupFolderNames.h"

#include "basq/Error.h"

namespace strx {

using basq::String;

namespace {

// Reads `count` decimal digits at pos.
bool digits(const String& s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    value = value * 10 + (s[i] - u'0');
  }
  return true;
}

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

basq::CTime CImageBackupRevisionInfo::parseRevisionFolderName(const String& name) {
  int y, mo, d, h, mi, s;
  const bool shaped = name.size() == 19 && name[4] == u'-' && name[7] == u'-' && name[10] == u' ' &&
                      name[13] == u'-' && name[16] == u'-';
  if (!shaped || !digits(name, 0, 4, y) || !digits(name, 5, 2, mo) || !digits(name, 8, 2, d) ||
      !digits(name, 11, 2, h) || !digits(name, 14, 2, mi) || !digits(name, 17, 2, s) || mo < 1 || mo > 12 || d < 1 ||
      d > 31 || h > 23 || mi > 59 || s > 59)
    throw basq::CError("Not an image backup revision folder name: '" + name + "'");
  basq::CTimeFields fields;
  fields.kind = basq::CTimeFields::kindLocal;
  fields.setDate(y, mo, d);
  fields.setTime(h, mi, s);
  return fields.toTimeLocal();
}

bool CImageBackupRevisionVolumeInfo::tryParseFolderName(const String& name, String& first, String& second) {
  static const String kPrefix("Disk ");
  static const String kSeparator(" -- ");
  if (!name.startsWith(kPrefix)) return false;
  const size_t at = name.find(kSeparator, kPrefix.size());
  if (at == String::npos) return false;
  String decoded;
  for (size_t i = at + kSeparator.size(); i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u'=') {
      decoded += u':';
    } else if (c == u'!') {
      decoded += u'/';
    } else if (c == u')') {
      decoded += u'\\';
    } else if (c == u'#') {
      if (i + 2 >= name.size() || hexValue(name[i + 1]) < 0 || hexValue(name[i + 2]) < 0) return false;
      decoded += static_cast<char16_t>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  first = name.substr(kPrefix.size(), at - kPrefix.size());
  second = decoded;
  return true;
}

}  // namespace strx
