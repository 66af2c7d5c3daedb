#include "strx/ImageBackupFolderNames.h"

#include <cstdio>

#include "basq/Error.h"
#include "basq/Path.h"

namespace strx {

using basq::String;

namespace {

const String kPrefix = u"Disk ";
const String kSeparator = u" -- ";

void replaceRepeatedly(String& s, const String& from, const String& to) {
  while (s.contains(from)) s.replace(from, to);
}

bool isHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

String CImageBackupFolderNames::makeRevisionFolderName(basq::CTime time) {
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(time);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d-%02d", f.year, f.month, f.day, f.hour, f.minute,
                f.second);
  return String(text);
}

basq::CTime CImageBackupFolderNames::parseRevisionFolderName(const String& name) {
  String text = name;
  const size_t blank = text.find(u' ');
  if (blank != String::npos)
    for (size_t i = blank + 1; i < text.length(); ++i)
      if (text[i] == u'-') text[i] = u':';
  basq::CTimeFields fields = basq::CTimeFields::parseISODateTime(text);
  // The name shows local wall-clock time. Reading it in the time zone's
  // rules (not with the offset found at the same numbers read as UTC)
  // keeps the hour before a clock change right.
  fields.kind = basq::CTimeFields::kindLocal;
  return fields.toTimeLocal();
}

String CImageBackupFolderNames::makeVolumeFolderName(const String& volumeName, const String& volumeID) {
  const String& unsafe = basq::CPathTraitsBase::getUnsafeComponentChars();

  String name = volumeName;
  replaceRepeatedly(name, kSeparator, u"_");
  // A name ending in " --" would join the separator into one that ends
  // early, and the ID would read back with the name's tail in front.
  while (name.endsWith(u" --")) name = name.left(name.length() - 3) + u"_";
  for (auto& c : name.u16())
    if (unsafe.contains(c)) c = u'_';
  replaceRepeatedly(name, u"__", u"_");
  // At most 32 characters, head and tail kept: stored folders are found by these names.
  if (name.length() > 32) name = name.left(20) + u"__" + name.right(10);

  String escapeSet;
  for (char16_t c : unsafe)
    if (c != u':' && c != u'/' && c != u'\\') escapeSet += c;
  escapeSet += u"#=!)";
  String id;
  for (char16_t c : volumeID) {
    if (escapeSet.contains(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(c));
      id += u"#" + String(hex);
    } else {
      id += c;
    }
  }
  id.replace(u":", u"=");
  id.replace(u"/", u"!");
  id.replace(u"\\", u")");

  const String result = kPrefix + name + kSeparator + id;
  if (result.findFirstOf(unsafe) != String::npos)
    throw basq::CError("Unsafe character found in generated image backup revision volume name: '" + result + "'.");
  return result;
}

bool CImageBackupFolderNames::tryParseVolumeFolderName(const String& folderName, String& volumeName,
                                                        String& volumeID) {
  volumeName.clear();
  volumeID.clear();
  const String prefix = kPrefix;
  if (!folderName.startsWith(prefix)) return false;
  const size_t sep = folderName.find(kSeparator, prefix.length());
  if (sep == String::npos) return false;
  String name = folderName.substr(prefix.length(), sep - prefix.length());
  String id = folderName.substr(sep + kSeparator.length());
  id.replace(u"=", u":");
  id.replace(u"!", u"/");
  id.replace(u")", u"\\");
  size_t from = 0;
  while (from < id.length()) {
    const size_t hash = id.find(u'#', from);
    if (hash == String::npos) break;
    if (hash + 2 >= id.length() || !isHexDigit(id[hash + 1]) || !isHexDigit(id[hash + 2])) return false;
    const char16_t c = static_cast<char16_t>(basq::parseHexInt(id.substr(hash + 1, 2)));
    id = id.left(hash) + String(1, c) + id.substr(hash + 3);
    from = hash + 1;
  }
  if (id.isEmpty()) return false;
  volumeName = name;
  volumeID = id;
  return true;
}

}  // namespace strx
