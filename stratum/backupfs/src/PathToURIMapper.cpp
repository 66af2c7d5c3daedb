/*
 * Translates backup paths into URIs using registered prefix mappings, and falls back to the native
 * file path when no prefix matches. A path that has neither a mapping nor an absolute native form
 * is refused with a CBadPathError.
 */
#include "strx/PathToURIMapper.h"

#include "basq/Error.h"
#include "basq/Path.h"

namespace strx {

void CPathToURIMapper::addMapping(const CBackupPath& prefix, const basq::CURI& target) {
  if (prefix.getPath().contains(u'\0') || target.toString(true).contains(u'\0'))
    throw basq::CBadPathError("A path component holds a NUL character", prefix.getPath());
  m_mappings.emplace_back(prefix, target);
}

basq::CURI CPathToURIMapper::mapPathToURI(const CBackupPath& path) const {
  // The file system would end the name at the NUL and reach another file.
  if (path.getPath().contains(u'\0'))
    throw basq::CBadPathError("A path component holds a NUL character", path.getPath());
  const std::pair<CBackupPath, basq::CURI>* best = nullptr;
  // The longest matching prefix wins, and with >= the later of two equally long ones. With
  // mappings for /a and /a/b, the path /a/b/c uses /a/b.
  for (const auto& m : m_mappings)
    if (m.first.isAncestorOf(path) && (!best || m.first.getPath().length() >= best->first.getPath().length()))
      best = &m;
  if (best) {
    CUniversalPath rest = CUniversalPath(path).cloneCutOffAncestor(best->first);
    basq::CURI uri = best->second;
    // The rest is appended name by name, so no name can climb out of the
    // target.
    CUniversalPath walk = rest;
    std::vector<basq::String> names;
    // Walking up yields the last name first, so the names are appended in reverse below. For
    // target path /t and rest x/y, names holds y, x and the result is /t/x/y.
    while (!walk.isEmpty()) {
      names.push_back(walk.getOriginalName());
      walk = walk.getParent();
    }
    basq::String p = uri.getPath();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (*it == u"." || *it == u".." || it->contains(u'/') || it->contains(u'\\'))
        throw basq::CBadPathError("A path component must name one entry inside its folder", path.getPath());
      // Adds a separator only where one is missing, so a target ending in a slash gets no double
      // one.
      if (!p.endsWith(u"/")) p += u'/';
      p += *it;
    }
    uri.setPath(p);
    return uri;
  }
  if (path.isNative() && path.isAbsolute()) return basq::CURI(path.getNativeFilePath(), false);
  throw basq::CBadPathError("The backup path has no place on the file system", path.getPath());
}

}  // namespace strx
