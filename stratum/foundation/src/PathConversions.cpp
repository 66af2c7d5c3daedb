#include "strx/PathConversions.h"

#include <vector>

#include "basq/Path.h"
#include "wirekit/NetPaths.h"

namespace strx {

using basq::String;

namespace {
bool isAllDots(const String& text) {
  if (text.isEmpty()) return false;
  for (char16_t c : text)
    if (c != u'.') return false;
  return true;
}
}  // namespace

String convertAnyPathToNativePath(const String& path) {
  bool drive = path.length() >= 2 && path[1] == u':' &&
               ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
  if (drive || (!path.isEmpty() && path[0] == u'\\')) return path;
  if (!path.isEmpty() && path[0] == u'/') {
    // Below the stand-in root a ".." must not climb out of it.
    String rest;
    if (path != u"/")
      for (const String& component : path.substr(1).split(u'/'))
        rest += u"\\" + (isAllDots(component) ? anyStringToNativePathComponent(component) : component);
    return u"c:\\__posixpath__" + rest;
  }
  return path.replaced(u"/", u"\\");
}

String condensePathToSingleComponent(const String& path, int maxLength) {
  String out = basq::CPathTraitsBase::makeSafeComponent(path, u'_');
  while (out.contains(u"__")) out.replace(u"__", u"_");
  if (maxLength < 0) maxLength = 0;
  const size_t max = static_cast<size_t>(maxLength);
  if (out.length() > max) {
    const String dots = u"...";
    // A fifth of the length less the marker first, the rest from the end: the end names the item.
    // Stored names are made so, so this never changes.
    const size_t head = max / 5 - 3, tail = max - max / 5;
    // Below 15 the head would get a negative share: keep a tail alone, with
    // as much of the marker as fits.
    if (maxLength >= 15) out = out.left(head) + dots + out.right(tail);
    else if (max <= dots.length()) out = dots.left(max);
    else out = dots + out.right(max - dots.length());
  }
  // "." and ".." would name the folder itself or its parent.
  if (out == u"." || out == u"..") out = String(out.length(), u'_');
  return out;
}

String anyStringToNativePathComponent(const String& text) {
  const String& bad = basq::CWindowsPathTraits::getDefaultFSInvalidComponentChars();
  String out = text;
  // "." and ".." would name the folder itself or climb out of it once the
  // component stands in a path below another root.
  const bool dots = isAllDots(out);
  for (auto& c : out.u16())
    if (dots || bad.contains(c)) c = u'_';
  return out;
}

String fixBadLabelString(const String& label) {
  String out = label;
  auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (size_t i = 0; i < out.length(); ++i) {
    char16_t c = out[i];
    if (high(c) && i + 1 < out.length() && low(out[i + 1])) {
      ++i;  // a valid pair stays whole
      continue;
    }
    bool bad = (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0x80 && c <= 0x9F) ||
               (c >= 0xFFF9 && c != 0xFFFD) || high(c) || low(c);
    if (bad) out[i] = u'?';
  }
  return out;
}

basq::P<basq::ITEnum<String>> filterOutWindowsUNCNetPathsFromNativePaths(basq::ITEnum<String>* paths) {
  std::vector<String> kept;
  String text;
  while (paths && paths->next(text)) {
    String p = text;
    if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(p)) {
      try {
        p = basq::CWindowsPathTraits::normalize(p);
      } catch (const basq::CError&) {
        // a path that cannot be normalised is tested as written
      }
    }
    if (!wirekit::isWindowsUNCNetPath(basq::TPathImpl<basq::CWindowsPathTraits>(p))) kept.push_back(text);
  }
  return basq::P<basq::ITEnum<String>>(new basq::TEnum<String>(std::move(kept)));
}

}  // namespace strx
