#include "strx/ShadowPathMapper.h"

#include <algorithm>

namespace strx {

using basq::String;
using WindowsPath = CShadowPathMapper::WindowsPath;

namespace {

// A root given with its trailing separator keeps it: a device root
// without one names the device, not its files.
WindowsPath absoluteNormalized(const String& text) {
  WindowsPath path(text);
  if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(text)) path = path.toNormalized();
  path = path.toAbsolute();
  const String& t = path.toString();
  if (!text.isEmpty() && basq::CWindowsPathTraits::isSeparator(text.last()) && !t.isEmpty() &&
      !basq::CWindowsPathTraits::isSeparator(t.last()))
    path = WindowsPath::fromNormalizedText(t + u"\\");
  return path;
}

// Whether path is root or lies below it; letters compare regardless of case.
bool liesAtOrBelow(const String& path, const String& root) {
  if (path.isEmpty() || root.isEmpty() || path.length() < root.length()) return false;
  if (!path.left(root.length()).equalsNoCase(root)) return false;
  return path.length() == root.length() || basq::CWindowsPathTraits::isSeparator(root.last()) ||
         path[root.length()] == u'\\';
}

}  // namespace

CShadowPathMapper::CShadowPathMapper(const basq::TMap<String, String>& roots) {
  for (const auto& [original, shadow] : roots) {
    WindowsPath o = absoluteNormalized(original), s = absoluteNormalized(shadow);
    m_normalToShadowMappings.add(Mapping(o, s));
    m_shadowToNormalMappings.add(Mapping(s, o));
  }
  std::stable_sort(m_normalToShadowMappings.begin(), m_normalToShadowMappings.end(), mappingIsLess);
  std::stable_sort(m_shadowToNormalMappings.begin(), m_shadowToNormalMappings.end(), mappingIsLess);
}

bool CShadowPathMapper::mappingIsLess(const Mapping& a, const Mapping& b) {
  // Descending, so a root comes before every shorter root that is a prefix
  // of it; case-folded so that prefixes of any case stay behind.
  return b.first.toString().toLower().compare(a.first.toString().toLower()) < 0;
}

WindowsPath CShadowPathMapper::mapPath(const basq::TArray<Mapping>& mappings, const WindowsPath& path) {
  if (path.isEmpty()) return path;
  WindowsPath abs = path.toAbsolute();
  const String& text = abs.toString();
  for (const Mapping& m : mappings) {
    const String& root = m.first.toString();
    if (!liesAtOrBelow(text, root)) continue;
    String rest = text.substr(root.length());
    while (!rest.isEmpty() && rest[0] == u'\\') rest = rest.substr(1);
    if (rest.isEmpty()) return m.second;
    return WindowsPath(basq::CWindowsPathTraits::join(m.second.toString(), rest), true);
  }
  return abs;
}

WindowsPath CShadowPathMapper::getShadowPath(const WindowsPath& path) const {
  return mapPath(m_normalToShadowMappings, path);
}

WindowsPath CShadowPathMapper::getNormalPath(const WindowsPath& path) const {
  return mapPath(m_shadowToNormalMappings, path);
}

String CShadowPathMapper::getMappingsAsString() const {
  String out;
  for (const Mapping& m : m_normalToShadowMappings)
    out += u"'" + m.first.toString() + u"' -> '" + m.second.toString() + u"'\n";
  return out;
}

}  // namespace strx
