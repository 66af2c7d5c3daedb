#pragma once
// The engine hands paths in Windows form ("C:\ProgramData\...") where the
// product would on Windows; POSIX calls need the host form. Host paths
// (and relative ones) pass through unchanged.

#include <string>

#include "basq/Error.h"
#include "basq/Path.h"

namespace basq::detail {

inline bool looksLikeWindowsPath(const String& p) {
  bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  return drive || p.startsWith("\\\\");
}

inline std::string hostPathOf(const String& path) {
  if (path.contains(u'\0')) throw CBadPathError("A path component holds a NUL character", path);
  if (!looksLikeWindowsPath(path)) return path.toUTF8();
  return toHostPath(TPathImpl<CWindowsPathTraits>(path, true));
}

}  // namespace basq::detail
